/*
 * Brings client-typed values into forms that can be compared and decides where a redirect may go.
 * Mail addresses are trimmed, screened byte by byte, case-folded and composed, and only then split
 * at the at sign, so the structural checks see the text that is returned. Redirect targets and
 * permitted origins go through the same origin parser, which leaves a plain string comparison as
 * the final test. No state is kept between calls, and input that fails a check gives nullopt or
 * false.
 */
#include "auth/validate.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

namespace korvana::auth {
namespace {

// Unicode simple case folding (one code point for one, so "ß" stays and "Ä" meets "ä"),
// then composed form, so that one address typed two ways is one account. nullopt for
// text that is not UTF-8.
std::optional<std::string> fold_case(const std::string& text) {
    std::u32string points;
    // U8_NEXT itself moves i past each sequence and yields a negative value for ill-formed bytes.
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
        if (c < 0) return std::nullopt;
        points.push_back(static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    }
    icu::UnicodeString folded = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(points.data()),
                                                               static_cast<int32_t>(points.size()));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString composed = nfc->normalize(folded, status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view email) {
    while (!email.empty() && std::isspace(static_cast<unsigned char>(email.front()))) email.remove_prefix(1);
    while (!email.empty() && std::isspace(static_cast<unsigned char>(email.back()))) email.remove_suffix(1);
    if (email.empty() || email.size() > 254) return std::nullopt;
    std::string out;
    for (char c : email) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
            c == '(' || c == ')' || c == '[' || c == ']' || c == '\\') {
            return std::nullopt;
        }
        out += c;
    }
    auto folded = fold_case(out);
    // Measured again because folding can lengthen the text: U+023A takes two bytes, its folded
    // form U+2C65 three.
    if (!folded || folded->size() > 254) return std::nullopt;
    out = std::move(*folded);
    auto at = out.find('@');
    // at is also the byte length of the part before the sign, so 64 bytes pass and 65 do not.
    if (at == std::string::npos || at == 0 || at > 64 || out.find('@', at + 1) != std::string::npos) {
        return std::nullopt;
    }
    std::string_view domain = std::string_view(out).substr(at + 1);
    auto dot = domain.find('.');
    // The empty test must come first, since front() and back() need at least one character.
    if (domain.empty() || dot == std::string_view::npos || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string_view::npos || domain.front() == '-') {
        return std::nullopt;
    }
    return out;
}

// Continuation bytes have the form 10xxxxxx and are skipped: "Ä" is C3 84, so only C3 counts and
// the result is 1. Ill-formed text is not detected here.
size_t char_count(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::optional<std::string> url_origin(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Userinfo ("a@b") would let "https://own.site@evil.example" pass a prefix check.
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos) {
        // Browsers read a backslash in such a URL as a slash, so they could see a shorter host
        // than this parser does.
        return std::nullopt;
    }
    std::string host(authority);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme + "://" + host;
}

bool redirect_allowed(std::string_view url, std::string_view own_origin,
                      const std::vector<std::string>& allowed_origins) {
    auto origin = url_origin(url);
    if (!origin) return false;
    auto same = [&](std::string_view candidate) {
        // A candidate without a valid http(s) origin matches nothing. Ports are compared as
        // written, so an explicit :443 differs from none.
        auto o = url_origin(std::string(candidate) + "/");
        return o && *o == *origin;
    };
    if (same(own_origin)) return true;
    return std::any_of(allowed_origins.begin(), allowed_origins.end(), same);
}

std::string with_fragment(std::string_view url, std::string_view fragment) {
    return std::string(url.substr(0, url.find('#'))) + "#" + std::string(fragment);
}

}  // namespace korvana::auth
