#include "app.h"

#include <algorithm>
#include <thread>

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

namespace {

size_t hashing_threads(const Config& config) {
    if (config.hash_threads > 0) return static_cast<size_t>(config.hash_threads);
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

App::App(const Config& config, auth::Service& auth, rest::Service& rest, site::Site& site)
    : config_(config), auth_(auth), rest_(rest), site_(site), hashing_(hashing_threads(config)) {}

boost::asio::thread_pool* App::own_pool(const http::Request& req) const {
    std::string_view route;
    if (area_of(req.path, &route) != Area::auth) return nullptr;
    return auth::Service::hashes_password(req, route) ? &hashing_ : nullptr;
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

// A procedure that keeps refusing one client address (wrong pilot codes, say) is closed to
// that address for a while, however many accounts it signs up: the counts are in the
// database, so every server sees them.
http::Response App::call_rest(const http::Request& req, std::string_view route) {
    if (req.method != "POST" || route.rfind("/rpc/", 0) != 0 || !config_.rate_limits.enabled) {
        return rest_.handle(req, route);
    }
    // Procedure names are at most 63 bytes; a longer path names none and needs no key of its own.
    std::string key = "refused-call:" + auth_.client(req) + ":" + std::string(route.substr(5, 64));
    if (int wait = auth_.call_refused_for(key); wait > 0) {
        auto r = http::Response::json(429, {{"code", "over_request_rate_limit"},
                                            {"message", "Túl sok sikertelen próbálkozás. Próbáld újra később."},
                                            {"details", nullptr},
                                            {"hint", nullptr}});
        r.set("Retry-After", std::to_string(wait));
        return r;
    }
    http::Response res = rest_.handle(req, route);
    if (res.status >= 400 && res.status < 500 && res.status != 429) auth_.count_refused_call(key);
    return res;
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
            res = is_auth ? auth_.handle(req, route) : call_rest(req, route);
        }
    }
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Expose-Headers", "Content-Range, Content-Location, X-Supabase-Api-Version, Retry-After");
    return res;
}

}  // namespace korvana
