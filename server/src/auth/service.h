// /auth/v1: accounts, password sign-in, sessions with rotating refresh tokens, password
// recovery by mailed link, in the wire format of the pages' backend library.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/client_address.h"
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

    // Whether the request hashes a password (sign-up, password sign-in, password change).
    static bool hashes_password(const http::Request& req, std::string_view route);

    // The client's address (through a trusted proxy's X-Forwarded-For) as per-address limits
    // key it: IPv6 by its /64.
    std::string client(const http::Request& req) const { return address_key(client_address(req, trusted_)); }

    // Limits of refused procedure calls (per address and per account): seconds the key is
    // still closed, and counting one more refusal under each of the keys.
    int call_refused_for(const std::string& key);
    void count_refused_call(const std::vector<std::string>& keys);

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
    // Counts an attempt of key against limit per window (seconds); false when over it.
    bool rate_limited(const std::string& key, int limit, int window, int* retry_after);

    const Config& config_;
    db::Pool& pool_;
    mail::Mailer& mailer_;
    TrustedProxies trusted_;
    GrowingDelay sign_in_delay_;
    RefusalCache refused_calls_;
    std::string refresh_key_;  // derives a rotated refresh token's successor
    std::string dummy_hash_;
};

}  // namespace korvana::auth
