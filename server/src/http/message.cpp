/*
 * Text helpers for URLs and headers: decoding and encoding percent escapes, splitting query
 * strings, testing header text and normalizing redirect targets. They share no state. query_param
 * searches the pairs from parse_query, which decodes each name and value with percent_decode.
 * Malformed input is reported through an empty optional, except in parse_query, which keeps the
 * raw text.
 */
#include "http/message.h"

#include <cctype>

namespace korvana::http {
namespace {

// Gives -1 for a character that is no hex digit, which percent_decode takes as a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// One bad escape rejects the whole text: "%4" and "%4G" give nullopt, while "%41" gives 4 * 16 + 1
// = 65, "A". The result may hold any byte, including NUL and line breaks. With form set, "+" means
// a space.
std::optional<std::string> percent_decode(std::string_view text, bool form) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && form) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    // An empty query or a trailing "&" yields an empty part, which is skipped. After the last part
    // pos is size + 1, which ends the loop.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view part = query.substr(pos, amp - pos);
        if (!part.empty()) {
            // Only the first "=" separates, so "a=b=c" gives the value "b=c". A part without one
            // gets an empty value.
            size_t eq = part.find('=');
            std::string_view k = part.substr(0, eq);
            std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            auto dk = percent_decode(k, true);
            auto dv = percent_decode(v, true);
            // Name and value fall back separately: "a%20b=50%" gives the name "a b" and the raw
            // value "50%".
            out.emplace_back(dk ? *dk : std::string(k), dv ? *dv : std::string(v));
        }
        pos = amp + 1;
    }
    return out;
}

// The first of several equal names wins, compared after decoding. A name present without a value
// gives an empty string, not nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    for (auto& [k, v] : parse_query(query)) {
        if (k == name) return v;
    }
    return std::nullopt;
}

std::string percent_encode(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would be invalid for isalnum and would index
    // before the start of digits. Byte 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

bool header_text_safe(std::string_view text) {
    // The explicit length keeps the NUL in the set; without it the view would end after the line
    // feed.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> redirect_url(std::string_view url) {
    // Control characters refuse the URL outright, so the encoding loop at the end never meets one.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    // The fragment goes before the authority is cut out, so a "#" right after the host ends the
    // host too.
    rest = rest.substr(0, rest.find('#'));
    auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
        // Only the characters between the brackets are checked, not whether they form a valid
        // address.
        for (char c : host.substr(1, host.size() - 2)) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        }
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        for (char c : host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
        }
    }
    if (host.empty() || host.size() > 255 || port.size() > 5) return std::nullopt;
    if (authority.find(':') != std::string_view::npos && port.empty()) return std::nullopt;
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }

    std::string out = scheme + "://";
    // Only scheme and host are lowercased; the path and query keep their case, which can matter to
    // the target.
    for (char c : host) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!port.empty()) out += ":" + std::string(port);
    // RFC 3986 path and query characters stay; everything else (space, quotes, angle brackets,
    // bytes of other scripts) is percent-encoded. '%' stays: the target is already encoded.
    static const std::string_view keep = "-._~!$&'()*+,;=:@/?%";
    static const char* digits = "0123456789ABCDEF";
    for (unsigned char c : tail) {
        if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace korvana::http
