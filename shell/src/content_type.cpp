/*
 * Chooses the content type of an asset from its bytes and, failing that, from its path.
 * content_type_for sniffs first: sniff_content_type tries the fixed signatures, then sniff_markup
 * looks for HTML or XML openings. An empty result or a ".svg" path leads to
 * content_type_for_extension, whose default makes sure that some type is returned. The returned
 * views point at string literals, so they outlive the arguments.
 */
#include "content_type.hpp"

#include <array>
#include <cctype>

namespace korvana::shell {
namespace {

// The size test comes first because the subtraction would wrap around for an s shorter than the
// suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A byte signature at `offset`; '?' in `magic` matches any byte.
struct Signature {
    // Non-zero for MP4, where the "ftyp" marker follows a 4-byte box size.
    std::size_t offset;
    std::string_view magic;
    std::string_view type;
};

// Fixed signatures. Deliberately absent: zlib (78 01/9C/DA) and other headerless
// compressed streams, whose first bytes prove nothing about the content.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n", "image/png"},
    Signature{0, "\xFF\xD8\xFF", "image/jpeg"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{0, "RIFF????WEBPVP", "image/webp"},
    Signature{0, "RIFF????WAVE", "audio/wav"},
    Signature{0, "RIFF????AVI ", "video/x-msvideo"},
    Signature{0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    Signature{0, "%PDF-", "application/pdf"},
    Signature{0, "PK\x03\x04", "application/zip"},
    Signature{0, "\x1F\x8B\x08", "application/gzip"},
    Signature{0, "BZh", "application/x-bzip2"},
    Signature{0,
              "\xFD"
              "7zXZ",
              "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C", "application/x-7z-compressed"},
    Signature{0, "wOFF", "font/woff"},
    Signature{0, "wOF2", "font/woff2"},
    Signature{0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    Signature{0, "OTTO", "font/otf"},
    Signature{4, "ftypisom", "video/mp4"},
    Signature{4, "ftypmp4", "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3", "video/webm"},
    Signature{0, "OggS", "audio/ogg"},
    Signature{0, "ID3", "audio/mpeg"},
    Signature{0, "fLaC", "audio/flac"},
    Signature{0, "\x00asm", "application/wasm"},
};

bool matches(std::span<const std::uint8_t> bytes, const Signature& sig) {
    // An input shorter than the whole signature is no match, which also keeps the loop in range:
    // "ftypisom" at offset 4 needs 12 bytes.
    if (bytes.size() < sig.offset + sig.magic.size()) return false;
    for (std::size_t i = 0; i < sig.magic.size(); ++i) {
        // The cast matters where char is signed: the signature byte 0x89 would be negative there
        // and never equal the input's 0x89.
        if (sig.magic[i] != '?' && bytes[sig.offset + i] != static_cast<std::uint8_t>(sig.magic[i]))
            return false;
    }
    return true;
}

// Markup openings after leading white space, case-insensitive, each to be followed by a
// space or ">" (the HTML sniffing rule of the WHATWG MIME Sniffing standard).
constexpr std::array<std::string_view, 17> kHtmlOpenings{"<!doctype html",
                                                         "<html",
                                                         "<head",
                                                         "<script",
                                                         "<iframe",
                                                         "<h1",
                                                         "<div",
                                                         "<font",
                                                         "<table",
                                                         "<a",
                                                         "<style",
                                                         "<title",
                                                         "<b",
                                                         "<body",
                                                         "<br",
                                                         "<p",
                                                         "<!--"};

std::string_view sniff_markup(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    // A UTF-8 byte order mark is stepped over, or no opening would match at i.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' ||
                                bytes[i] == '\r' || bytes[i] == '\f'))
        ++i;
    // Only the input is lowered, so the words passed in must be lower case. i never exceeds
    // bytes.size(), so the subtraction cannot wrap.
    auto starts_with_ci = [&](std::string_view word) {
        if (bytes.size() - i < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (std::tolower(bytes[i + k]) != word[k]) return false;
        return true;
    };
    for (std::string_view opening : kHtmlOpenings) {
        if (!starts_with_ci(opening) || bytes.size() - i == opening.size()) continue;
        // The following byte keeps short names apart from longer ones: "<body>" starts with "<b",
        // but the next byte is "o", so the loop goes on and matches at "<body".
        const std::uint8_t next = bytes[i + opening.size()];
        if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r' ||
            next == '\f')
            return "text/html";
    }
    // Unlike the HTML openings, this one needs no particular byte after it.
    if (starts_with_ci("<?xml")) return "text/xml";
    return {};
}

struct Extension {
    std::string_view ext;
    std::string_view type;
};

// Extensions must be written in lower case, since the lookup lowers only the path's side. None
// appears twice, so their order does not matter.
constexpr std::array kExtensions{
    Extension{"js", "text/javascript"},
    Extension{"mjs", "text/javascript"},
    Extension{"css", "text/css"},
    Extension{"less", "text/css"},
    Extension{"sass", "text/css"},
    Extension{"styl", "text/css"},
    Extension{"csv", "text/csv"},
    Extension{"html", "text/html"},
    Extension{"ico", "image/vnd.microsoft.icon"},
    Extension{"json", "application/json"},
    Extension{"jsonld", "application/ld+json"},
    Extension{"mp4", "video/mp4"},
    Extension{"bin", "application/octet-stream"},
    Extension{"rtf", "application/rtf"},
    Extension{"svg", "image/svg+xml"},
    Extension{"txt", "text/plain"},
};

}  // namespace

std::string_view sniff_content_type(std::span<const std::uint8_t> bytes) noexcept {
    for (const Signature& sig : kSignatures)
        if (matches(bytes, sig)) return sig.type;
    return sniff_markup(bytes);
}

std::string_view content_type_for_extension(std::string_view path) noexcept {
    const auto dot = path.rfind('.');
    // Without a dot the whole path is compared, so "login" finds no entry and gets the default. A
    // dot in a folder name counts too: "v1.2/page" gives "2/page".
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const Extension& e : kExtensions) {
        // Equal length is required, so that the loop below can index e.ext with i and "js" does
        // not match "json".
        if (e.ext.size() != ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(ext[i])) == e.ext[i];
        if (same) return e.type;
    }
    return "text/html";
}

std::string_view content_type_for(std::string_view path,
                                  std::span<const std::uint8_t> bytes) noexcept {
    // SVG is markup itself: a file that opens with "<?xml" would be sniffed as text/xml instead of
    // getting image/svg+xml from the table.
    if (!ends_with(path, ".svg")) {
        const std::string_view sniffed = sniff_content_type(bytes);
        if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
    }
    return content_type_for_extension(path);
}

}  // namespace korvana::shell
