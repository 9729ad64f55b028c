// HS256 JSON Web Tokens: the access tokens of /auth/v1, checked by REST and realtime.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::jwt {

enum class Error { invalid, expired };

// "JWT expired" / "invalid JWT" style text for error messages.
const char* describe(Error e);

std::string sign(const nlohmann::json& claims, std::string_view secret);

// Checks the header (alg HS256), the signature and `exp` against now_unix (when present;
// tokens without `exp` are refused). Returns the claims or the reason of the refusal.
std::variant<nlohmann::json, Error> verify(std::string_view token, std::string_view secret,
                                           int64_t now_unix);

int64_t now_unix();

}  // namespace korvana::jwt
