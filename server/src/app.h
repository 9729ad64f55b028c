// Routes requests: /auth/v1 and /rest/v1 behind the publishable key and CORS, everything
// else to the site.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "auth/service.h"
#include "config.h"
#include "http/server.h"
#include "rest/service.h"
#include "site/site.h"

namespace korvana {

class App : public http::Handler {
public:
    // The database pool of each I/O thread, by its io_context, for REST requests answered
    // without blocking; `workers` count refused procedure calls (a blocking write).
    using AsyncPools = std::unordered_map<const boost::asio::execution_context*, db::AsyncPool*>;
    App(const Config& config, auth::Service& auth, rest::Service& rest, site::Site& site,
        boost::asio::thread_pool& workers, AsyncPools pools);

    bool blocking(const http::Request& req) const override;
    // Requests that hash a password run on a pool of about one thread per core, so that
    // they queue among themselves and never take the workers that serve REST.
    boost::asio::thread_pool* own_pool(const http::Request& req) const override;
    http::Response handle(const http::Request& req) override;
    bool start(const http::Request& req, boost::asio::execution_context& context,
               std::function<void(http::Response)>& reply) override;

private:
    http::Response api(const http::Request& req, bool is_auth, std::string_view route);
    http::Response call_rest(const http::Request& req, std::string_view route);
    std::optional<http::Response> refuse_key(const http::Request& req) const;
    std::vector<std::string> refused_call_keys(const http::Request& req, std::string_view route) const;
    std::optional<http::Response> too_many_refused(const std::vector<std::string>& keys);
    static bool counts_as_refused(const http::Response& res, bool ran);

    const Config& config_;
    auth::Service& auth_;
    rest::Service& rest_;
    site::Site& site_;
    boost::asio::thread_pool& workers_;
    AsyncPools pools_;
    mutable boost::asio::thread_pool hashing_;
};

// Which API a path belongs to: sets route to the part after the prefix.
enum class Area { site, auth, rest, realtime };
Area area_of(std::string_view path, std::string_view* route);

}  // namespace korvana
