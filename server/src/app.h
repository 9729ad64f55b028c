// Routes requests: /auth/v1 and /rest/v1 behind the publishable key and CORS, everything
// else to the site.
#pragma once

#include "auth/service.h"
#include "config.h"
#include "http/server.h"
#include "rest/service.h"
#include "site/site.h"

namespace korvana {

class App : public http::Handler {
public:
    App(const Config& config, auth::Service& auth, rest::Service& rest, site::Site& site)
        : config_(config), auth_(auth), rest_(rest), site_(site) {}

    bool blocking(const http::Request& req) const override;
    http::Response handle(const http::Request& req) override;

private:
    http::Response api(const http::Request& req, bool is_auth, std::string_view route);

    const Config& config_;
    auth::Service& auth_;
    rest::Service& rest_;
    site::Site& site_;
};

// Which API a path belongs to: sets route to the part after the prefix.
enum class Area { site, auth, rest, realtime };
Area area_of(std::string_view path, std::string_view* route);

}  // namespace korvana
