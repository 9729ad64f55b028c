// Requests and responses as the handlers see them, free of Boost.Beast types.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::http {

struct Request {
    std::string method;  // upper case: GET, POST, ...
    std::string path;    // the target up to '?', still percent-encoded
    std::string query;   // after '?', without it
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string remote_address;

    // The first value of a header (name in lower case), or "".
    std::string_view header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k == name) return v;
        }
        return {};
    }
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A cached file's bytes (instead of body), shared with the cache.
    std::shared_ptr<const std::string> shared_body;
    // A large file streamed from disk (instead of body).
    std::string file_path;

    Response& set(std::string name, std::string value) {
        for (auto& [k, v] : headers) {
            if (k == name) {
                v = std::move(value);
                return *this;
            }
        }
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    static Response json(int status, const nlohmann::json& body) {
        Response r;
        r.status = status;
        r.set("Content-Type", "application/json; charset=utf-8");
        r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return r;
    }
    static Response raw_json(int status, std::string body) {
        Response r;
        r.status = status;
        r.set("Content-Type", "application/json; charset=utf-8");
        r.body = std::move(body);
        return r;
    }
    static Response empty(int status) {
        Response r;
        r.status = status;
        return r;
    }
};

// Decodes %XX escapes (and '+' as space when form is true); nullopt on a bad escape.
std::optional<std::string> percent_decode(std::string_view text, bool form);

// Splits a query string into decoded name/value pairs (form encoding); bad escapes keep
// the raw text.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The value of the first query parameter with this name, or nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

std::string percent_encode(std::string_view text);

// Whether a header name or value can go on the wire as it is: no CR, LF or NUL, which would
// end the header early and let the rest be read as headers or body of the client's choosing.
bool header_text_safe(std::string_view text);

// An absolute http(s) URL rebuilt from its parts for use as a redirect target: scheme and
// host in lower case, the host a name or an address, the port digits, path and query with
// characters outside the URL syntax percent-encoded, and no fragment. nullopt when a part is
// malformed or anything holds a control character.
std::optional<std::string> redirect_url(std::string_view url);

}  // namespace korvana::http
