/*
 * Answers a page's request for an app-scheme URL with bytes from the asset store. respond reduces
 * the URL with request_path, which decodes it through percent_decode_utf8, then tries up to four
 * store keys and labels the first hit with a content type. Nothing is kept between calls, so
 * several threads can answer requests at once.
 */
#include "app_scheme.hpp"

#include <array>

#include "content_type.hpp"

namespace korvana::shell {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The well-formed UTF-8 sequences (Unicode, table 3-7): the range of the lead byte, the
// sequence length and the range of the second byte; later bytes are 80..BF. This leaves
// out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
    unsigned char lead_lo, lead_hi;
    std::size_t length;
    unsigned char second_lo, second_hi;
};
constexpr Utf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (byte(0) < 0x80) return 1;
    // The lead ranges do not overlap, so the first matching row decides. Bytes in no row, such as
    // 80..C1 and F5..FF, cannot start a sequence and give 0.
    for (const Utf8Lead& lead : kUtf8Leads) {
        if (byte(0) < lead.lead_lo || byte(0) > lead.lead_hi) continue;
        // Must precede the reads of the later bytes, which have no bounds check of their own.
        if (i + lead.length > s.size()) return 0;
        if (byte(1) < lead.second_lo || byte(1) > lead.second_hi) return 0;
        for (std::size_t k = 2; k < lead.length; ++k)
            if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
        return lead.length;
    }
    return 0;
}

}  // namespace

std::string percent_decode_utf8(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // Escapes are undone in a pass of their own because one character can span several: "%C3%A9"
    // must become two bytes before they can be checked as one sequence. The result is not decoded
    // again, so "%2541" ends as "%41".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        // Only one byte is skipped, so each bad byte gets its own U+FFFD: ED A0 80, an encoded
        // surrogate, yields three.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

std::string request_path(std::string_view url, std::string_view origin) {
    url = url.substr(0, url.find_first_of("?#"));
    std::string_view path;
    if (url.substr(0, origin.size()) == origin &&
        (url.size() == origin.size() || url[origin.size()] == '/')) {
        path = url.substr(origin.size());
    }
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Decoding comes after the cuts above, so an escaped "%3F" or a final "%2F" stays part of the
    // path.
    std::string decoded = percent_decode_utf8(path);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

SchemeResponse respond(const AssetStore& store, std::string_view url, std::string_view origin) {
    const std::string path = request_path(url, origin);
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html",
                                                "/" + path + "/index.html", "/index.html"};

    SchemeResponse r;
    for (const std::string& key : candidates) {
        // read also gives nothing for an entry that fails to decompress; the search then moves on
        // to the next key.
        if (auto bytes = store.read(key)) {
            r.body = std::move(*bytes);
            // The requested path, not the matching key, supplies the extension when sniffing the
            // body finds nothing.
            r.content_type = content_type_for(path, r.body);
            break;
        }
    }
    // content_type_for never returns an empty view, so an empty type here means that no key was
    // found.
    if (r.content_type.empty()) {
        r.status = 500;
        r.content_type = "text/plain";
        const std::string message = "asset not found: " + path;
        r.body.assign(message.begin(), message.end());
    }
    r.headers = {{"Content-Type", r.content_type},
                 {"Access-Control-Allow-Origin", std::string(origin)}};
    return r;
}

}  // namespace korvana::shell
