/*
 * Reads the API key of a request and works out from its Authorization header who it speaks for. No
 * header, or the publishable key as bearer token, gives the default identity without an error;
 * another token must pass jwt::verify and carry one of three roles. Claims that passed are cached
 * per thread, so a repeated token skips verification until it expires and the cache needs no lock.
 */
#include "auth/identity.h"

#include <unordered_map>

#include "auth/apikey.h"

namespace korvana::auth {
namespace {

// A page sends the same token with every request until it refreshes it: each thread keeps
// the claims of the tokens it has verified, until they expire.
struct Verified {
    // Compared on a cache hit, so that claims checked under one secret are not used under another.
    std::string secret;
    int64_t exp;
    db::Claims claims;
};
constexpr size_t max_verified = 1024;
thread_local std::unordered_map<std::string, Verified> verified_tokens;

}  // namespace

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
    // The length check comes first because std::equal reads as many characters of auth as bearer
    // has.
    if (auth.size() < bearer.size() ||
        !std::equal(bearer.begin(), bearer.end(), auth.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        id.error = jwt::Error::invalid;
        return id;
    }
    std::string_view token = auth.substr(bearer.size());
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    if (apikey::matches(token, publishable_key)) return id;
    const int64_t now = jwt::now_unix();
    if (auto it = verified_tokens.find(std::string(token)); it != verified_tokens.end()) {
        if (it->second.secret == jwt_secret && now < it->second.exp) {
            id.claims = it->second.claims;
            id.token = std::string(token);
            return id;
        }
        // Expired, or checked under another secret: dropped, then verified afresh below.
        verified_tokens.erase(it);
    }
    auto verified = jwt::verify(token, jwt_secret, now);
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
    // verify() refuses a token without a numeric exp.
    const int64_t exp = claims.value("exp", int64_t{0});
    // Moves the claims away, so role and exp have to be read before this.
    id.claims = db::Claims::make(std::move(role), std::move(claims));
    id.token = std::string(token);
    // A full cache is emptied whole; the cost is only verifying those tokens again.
    if (verified_tokens.size() >= max_verified) verified_tokens.clear();
    verified_tokens[id.token] = Verified{std::string(jwt_secret), exp, id.claims};
    return id;
}

}  // namespace korvana::auth
