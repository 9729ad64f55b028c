// Checks of account input: e-mail addresses, password length, redirect targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::auth {

// Trimmed and case-folded (Unicode) address, or nullopt when it is not a plausible address.
std::optional<std::string> normalize_email(std::string_view email);

// Length in characters (UTF-8 code points).
size_t char_count(std::string_view text);

inline constexpr size_t min_password_chars = 6;
inline constexpr size_t max_password_chars = 1024;

// The origin (scheme://host[:port], lower case) of an absolute http(s) URL, or nullopt.
std::optional<std::string> url_origin(std::string_view url);

// Whether url may be a redirect target: its origin is the site's own or an allowed one.
bool redirect_allowed(std::string_view url, std::string_view own_origin,
                      const std::vector<std::string>& allowed_origins);

// url without its fragment, with "#<fragment>" appended.
std::string with_fragment(std::string_view url, std::string_view fragment);

}  // namespace korvana::auth
