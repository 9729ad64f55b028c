// Database errors as /rest/v1 answers them: an HTTP status chosen by SQLSTATE, and the
// body {code, message, details, hint} with the database's own message.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvana::rest {

// anonymous: the request had no user token (a missing privilege is then 401, else 403).
int status_for_sqlstate(const std::string& sqlstate, bool anonymous);

nlohmann::json error_body(const std::string& code, const std::string& message, const std::string& details,
                          const std::string& hint);

}  // namespace korvana::rest
