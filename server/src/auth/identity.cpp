#include "auth/identity.h"

#include "auth/apikey.h"

namespace korvana::auth {

std::string presented_key(const http::Request& req) {
    auto h = req.header("apikey");
    if (!h.empty()) return std::string(h);
    return http::query_param(req.query, "apikey").value_or("");
}

Identity identify(const http::Request& req, std::string_view publishable_key, std::string_view jwt_secret) {
    Identity id;
    std::string_view auth = req.header("authorization");
    if (auth.empty()) return id;
    constexpr std::string_view bearer = "bearer ";
    if (auth.size() < bearer.size() ||
        !std::equal(bearer.begin(), bearer.end(), auth.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        id.error = jwt::Error::invalid;
        return id;
    }
    std::string_view token = auth.substr(bearer.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (apikey::matches(token, publishable_key)) return id;
    auto verified = jwt::verify(token, jwt_secret, jwt::now_unix());
    if (auto* err = std::get_if<jwt::Error>(&verified)) {
        id.error = *err;
        return id;
    }
    auto& claims = std::get<nlohmann::json>(verified);
    std::string role = claims.value("role", "");
    if (role != "anon" && role != "authenticated" && role != "service_role") {
        id.error = jwt::Error::invalid;
        return id;
    }
    id.claims.role = role;
    id.claims.jwt = std::move(claims);
    id.token = std::string(token);
    return id;
}

}  // namespace korvana::auth
