#include "app.h"

#include <algorithm>
#include <boost/asio/post.hpp>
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

void with_cors(http::Response& res) {
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Expose-Headers", "Content-Range, Content-Location, X-Supabase-Api-Version, Retry-After");
}

}  // namespace

App::App(const Config& config, auth::Service& auth, rest::Service& rest, site::Site& site,
         boost::asio::thread_pool& workers, AsyncPools pools)
    : config_(config),
      auth_(auth),
      rest_(rest),
      site_(site),
      workers_(workers),
      pools_(std::move(pools)),
      hashing_(hashing_threads(config)) {}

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

std::optional<http::Response> App::refuse_key(const http::Request& req) const {
    std::string key = auth::presented_key(req);
    if (key.empty()) {
        return http::Response::json(401, {{"message", "No API key found in request"},
                                          {"hint", "No `apikey` request header or url param was found."}});
    }
    if (!apikey::matches(key, config_.publishable_key)) {
        return http::Response::json(401, {{"message", "Invalid API key"},
                                          {"hint", "Double check the project's publishable key."}});
    }
    return std::nullopt;
}

// A procedure that keeps refusing one caller (wrong pilot codes, say) is closed to that
// caller for a while: to the client address (an IPv6 one by its /64), however many accounts
// it signs up, and to the account, from whatever address. The counts are in the database, so
// every server sees them. Keys name the procedure as it is resolved (however the path spells
// it), and only refusals by a procedure that ran are counted (see counts_as_refused), so an
// address has at most two keys per procedure of the database. None when no call counts.
std::vector<std::string> App::refused_call_keys(const http::Request& req, std::string_view route) const {
    if (req.method != "POST" || !config_.rate_limits.enabled) return {};
    auto name = rest::procedure_of(route);
    // Procedure names are at most 63 bytes: a longer one names none and is never counted.
    if (!name || name->size() > 63) return {};
    std::vector<std::string> keys{"refused-call:" + *name + ":" + auth_.client(req)};
    auto id = auth::identify(req, config_.publishable_key, config_.jwt_secret);
    if (!id.error && !id.claims.sub.empty()) keys.push_back("refused-call:" + *name + ":user:" + id.claims.sub);
    return keys;
}

std::optional<http::Response> App::too_many_refused(const std::vector<std::string>& keys) {
    int wait = 0;
    for (const auto& key : keys) wait = std::max(wait, auth_.call_refused_for(key));
    if (wait <= 0) return std::nullopt;
    auto r = http::Response::json(429, {{"code", "over_request_rate_limit"},
                                        {"message", "Túl sok sikertelen próbálkozás. Próbáld újra később."},
                                        {"details", nullptr},
                                        {"hint", nullptr}});
    r.set("Retry-After", std::to_string(wait));
    return r;
}

// A refusal by the procedure itself: it ran and answered with a client error. A call refused
// before it runs (no such procedure, no right to call it, a malformed body or token) guesses
// nothing and is not counted.
bool App::counts_as_refused(const http::Response& res, bool ran) {
    return ran && res.status >= 400 && res.status < 500 && res.status != 401 && res.status != 403 &&
           res.status != 429;
}

http::Response App::call_rest(const http::Request& req, std::string_view route) {
    auto keys = refused_call_keys(req, route);
    if (keys.empty()) return rest_.handle(req, route);
    if (auto r = too_many_refused(keys)) return std::move(*r);
    bool ran = false;
    http::Response res = rest_.handle(req, route, &ran);
    if (counts_as_refused(res, ran)) auth_.count_refused_call(keys);
    return res;
}

bool App::start(const http::Request& req, boost::asio::execution_context& context,
                std::function<void(http::Response)>& reply) {
    std::string_view route;
    if (area_of(req.path, &route) != Area::rest || req.method == "OPTIONS") return false;
    auto pool = pools_.find(&context);
    if (pool == pools_.end()) return false;
    auto answer = [&reply](http::Response res) {
        with_cors(res);
        reply(std::move(res));
    };
    if (auto refused = refuse_key(req)) {
        answer(std::move(*refused));
        return true;
    }
    auto keys = refused_call_keys(req, route);
    if (!keys.empty()) {
        if (auto r = too_many_refused(keys)) {
            answer(std::move(*r));
            return true;
        }
    }
    return rest_.start(req, route, *pool->second, auth_.client(req),
                       [this, keys = std::move(keys), reply](http::Response res, bool ran) mutable {
                           with_cors(res);
                           if (keys.empty() || !counts_as_refused(res, ran)) return reply(std::move(res));
                           // Counted before the answer goes out, as on the blocking path.
                           boost::asio::post(workers_, [this, keys = std::move(keys), reply = std::move(reply),
                                                        res = std::move(res)]() mutable {
                               auth_.count_refused_call(keys);
                               reply(std::move(res));
                           });
                       });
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
    } else if (auto refused = refuse_key(req)) {
        res = std::move(*refused);
    } else {
        res = is_auth ? auth_.handle(req, route) : call_rest(req, route);
    }
    with_cors(res);
    return res;
}

}  // namespace korvana
