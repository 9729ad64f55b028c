// Publishes the web folder at /: content types, ETag revalidation, index.html for folders,
// no listings, and /config.js generated for this server.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "http/message.h"

namespace korvana::site {

enum class PathError { bad_request, not_found };

// Maps a URL path (percent-encoded, without query) to a path relative to the web folder.
// Refuses NUL bytes, bad escapes and ".." (bad_request) and hidden names (not_found);
// a path ending in "/" gets "index.html".
std::variant<std::string, PathError> resolve_path(std::string_view url_path);

// The Content-Type for a file name, by extension.
std::string_view content_type(std::string_view filename);

// The text of the generated /config.js.
std::string config_js(const std::string& public_url, const std::string& publishable_key);

class Site {
public:
    // config_js_file: serve this file as /config.js; empty: serve generated_config_js.
    Site(std::string web_dir, std::string config_js_file, std::string generated_config_js);

    http::Response serve(const http::Request& req);

private:
    struct Entry {
        int64_t mtime_ns = 0;
        int64_t size = 0;
        std::string etag;
        std::shared_ptr<const std::string> content;
    };
    // `contain`: the file must lie within the web folder once links are resolved.
    http::Response serve_file(const http::Request& req, const std::string& full_path, std::string_view name,
                              bool contain);

    std::string web_dir_, config_js_file_;
    std::string web_root_;  // the web folder's real path, ending in "/"; empty: unknown
    std::shared_ptr<const std::string> generated_config_js_;
    std::string generated_etag_;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> cache_;
};

}  // namespace korvana::site
