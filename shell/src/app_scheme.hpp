// Answers of the app scheme ("korvana://localhost/…") from the asset store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_store.hpp"

namespace korvana::shell {

inline constexpr std::string_view kAppScheme = "korvana";
inline constexpr std::string_view kAppOrigin = "korvana://localhost";

// Reduces a request URL to the path that is looked up: without query and fragment,
// without the origin (a URL of another origin gives the empty path), without one
// trailing "/", percent-decoded (invalid UTF-8 becomes U+FFFD), and finally "index.html"
// for an empty path or the path without its leading "/".
std::string request_path(std::string_view url, std::string_view origin = kAppOrigin);

// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is) and replaces
// every invalid UTF-8 sequence of the result with U+FFFD.
std::string percent_decode_utf8(std::string_view text);

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
};

// The asset for `url`: the path itself, then with ".html", then with "/index.html", then
// "/index.html"; 500 "asset not found: <path>" only when even that is missing.
SchemeResponse respond(const AssetStore& store, std::string_view url,
                       std::string_view origin = kAppOrigin);

}  // namespace korvana::shell
