#include "app.h"

#include "auth/apikey.h"
#include "auth/identity.h"

namespace korvana {

Area area_of(std::string_view path, std::string_view* route) {
    auto under = [&](std::string_view prefix) {
        if (path.rfind(prefix, 0) != 0) return false;
        std::string_view rest = path.substr(prefix.size());
        if (!rest.empty() && rest.front() != '/') return false;
        if (route) *route = rest;
        return true;
    };
    if (under("/auth/v1")) return Area::auth;
    if (under("/rest/v1")) return Area::rest;
    if (under("/realtime/v1")) return Area::realtime;
    return Area::site;
}

bool App::blocking(const http::Request& req) const {
    Area a = area_of(req.path, nullptr);
    return (a == Area::auth || a == Area::rest) && req.method != "OPTIONS";
}

http::Response App::handle(const http::Request& req) {
    std::string_view route;
    switch (area_of(req.path, &route)) {
        case Area::auth: return api(req, true, route);
        case Area::rest: return api(req, false, route);
        case Area::realtime: {
            auto r = http::Response::json(426, {{"message", "Expected a WebSocket upgrade at /realtime/v1/websocket"}});
            r.set("Access-Control-Allow-Origin", "*");
            return r;
        }
        case Area::site: break;
    }
    return site_.serve(req);
}

http::Response App::api(const http::Request& req, bool is_auth, std::string_view route) {
    http::Response res;
    if (req.method == "OPTIONS") {
        // CORS preflight: any origin, the methods and headers the backend library sends.
        res = http::Response::empty(204);
        std::string_view asked = req.header("access-control-request-headers");
        res.set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
        res.set("Access-Control-Allow-Headers",
                asked.empty() ? "apikey, authorization, content-type, x-client-info, x-supabase-api-version, "
                                "accept-profile, content-profile, prefer, range, x-retry-count"
                              : std::string(asked));
        res.set("Access-Control-Max-Age", "86400");
    } else if (is_auth && route == "/verify" && req.method == "GET") {
        res = auth_.handle(req, route);  // a mailed link, opened without a key
    } else {
        std::string key = auth::presented_key(req);
        if (key.empty()) {
            res = http::Response::json(401, {{"message", "No API key found in request"},
                                             {"hint", "No `apikey` request header or url param was found."}});
        } else if (!apikey::matches(key, config_.publishable_key)) {
            res = http::Response::json(401, {{"message", "Invalid API key"},
                                             {"hint", "Double check the project's publishable key."}});
        } else {
            res = is_auth ? auth_.handle(req, route) : rest_.handle(req, route);
        }
    }
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Expose-Headers", "Content-Range, Content-Location, X-Supabase-Api-Version, Retry-After");
    return res;
}

}  // namespace korvana
