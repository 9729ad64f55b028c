// Who a request speaks for: the publishable key check and the bearer token's claims.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "db/pg.h"
#include "http/message.h"

namespace korvana::auth {

// The request's key: the `apikey` header, else the `apikey` query parameter.
std::string presented_key(const http::Request& req);

struct Identity {
    db::Claims claims;                // anon unless a valid user token came
    std::optional<jwt::Error> error;  // set when a bearer token other than the key was refused
    std::string token;                // the bearer token when it is a JWT
};

// "Authorization: Bearer <publishable key>" (or none) is anonymous; a JWT must verify and
// carry one of the roles anon, authenticated or service_role.
Identity identify(const http::Request& req, std::string_view publishable_key, std::string_view jwt_secret);

}  // namespace korvana::auth
