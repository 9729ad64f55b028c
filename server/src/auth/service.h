// /auth/v1: accounts, password sign-in, sessions with rotating refresh tokens, password
// recovery by mailed link, in the wire format of the pages' backend library.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/rate_limit.h"
#include "config.h"
#include "db/pg.h"
#include "http/message.h"
#include "mail/mailer.h"

namespace korvana::auth {

class Service {
public:
    Service(const Config& config, db::Pool& pool, mail::Mailer& mailer);

    // route: the path after /auth/v1 (e.g. "/token"). Blocking: run on a worker thread.
    http::Response handle(const http::Request& req, std::string_view route);

private:
    http::Response signup(const http::Request& req);
    http::Response token(const http::Request& req);
    http::Response password_grant(const http::Request& req, const nlohmann::json& body);
    http::Response refresh_grant(const nlohmann::json& body);
    http::Response get_user(const http::Request& req);
    http::Response update_user(const http::Request& req);
    http::Response logout(const http::Request& req);
    http::Response recover(const http::Request& req);
    http::Response verify(const http::Request& req);

    nlohmann::json session_json(const nlohmann::json& user, const std::string& session_id,
                                const std::string& refresh_token);
    std::string redirect_target(const http::Request& req) const;
    void send_link_mail(const std::string& email, const std::string& type, const std::string& token,
                        const std::string& redirect_to);
    bool rate_limited(RateLimiter& limiter, const std::string& key, int* retry_after);

    const Config& config_;
    db::Pool& pool_;
    mail::Mailer& mailer_;
    RateLimiter sign_in_address_, sign_in_email_, sign_up_address_, recover_address_, recover_email_;
    std::string dummy_hash_;
};

}  // namespace korvana::auth
