/*
 * Turns address text into 4 or 16 raw bytes and matches networks on those, so that different
 * spellings of one address are equal. A parsed list of proxy networks decides whether the peer's
 * forwarded list is read; if so, the list is walked from its right end until an entry outside
 * those networks turns up. The overload that takes a request gathers the header lines and hands
 * them to the other one. Rate-limit keys are derived separately, from an address already chosen.
 */
#include "auth/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvana::auth {
namespace {

// The address's bytes (IPv4-mapped IPv6 addresses as IPv4), or empty when it is none.
std::vector<unsigned char> address_bytes(std::string_view text) {
    std::string s(text);
    // An IPv6 address may come in brackets: "[::1]" is read as "::1".
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return {buf, buf + 4};
    if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(buf, mapped, 12) == 0) return {buf + 12, buf + 16};
        return {buf, buf + 16};
    }
    return {};
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The canonical text of an address, or "" when it is none.
std::string canonical(std::string_view text) {
    auto bytes = address_bytes(trim(text));
    if (bytes.empty()) return "";
    char out[INET6_ADDRSTRLEN];
    inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), out, sizeof out);
    return out;
}

}  // namespace

std::optional<TrustedProxies> TrustedProxies::parse(const std::vector<std::string>& entries) {
    TrustedProxies t;
    for (const auto& entry : entries) {
        std::string_view e = trim(entry);
        auto slash = e.find('/');
        Net net;
        net.bytes = address_bytes(e.substr(0, slash));
        if (net.bytes.empty()) return std::nullopt;
        int max_prefix = static_cast<int>(net.bytes.size()) * 8;
        net.prefix = max_prefix;
        if (slash != std::string_view::npos) {
            auto digits = e.substr(slash + 1);
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), net.prefix);
            if (ec != std::errc() || p != digits.data() + digits.size() || net.prefix < 0 || net.prefix > max_prefix) {
                return std::nullopt;
            }
        }
        t.nets_.push_back(std::move(net));
    }
    return t;
}

bool TrustedProxies::contains(std::string_view address) const {
    auto bytes = address_bytes(trim(address));
    if (bytes.empty()) return false;
    return std::any_of(nets_.begin(), nets_.end(), [&](const Net& n) {
        if (n.bytes.size() != bytes.size()) return false;
        int full = n.prefix / 8, rest = n.prefix % 8;
        if (std::memcmp(n.bytes.data(), bytes.data(), static_cast<size_t>(full)) != 0) return false;
        // For a /20, two whole bytes are compared above and four more bits below, under mask 0xf0.
        // Whole-byte prefixes must stop here: at /32 the next index would be past the last byte.
        if (rest == 0) return true;
        auto mask = static_cast<unsigned char>(0xff << (8 - rest));
        return (n.bytes[static_cast<size_t>(full)] & mask) == (bytes[static_cast<size_t>(full)] & mask);
    });
}

std::string client_address(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted) {
    std::string fallback(peer);
    if (trusted.empty() || !trusted.contains(peer)) return fallback;
    // Several header lines form one list, in order.
    for (auto line = forwarded_for.rbegin(); line != forwarded_for.rend(); ++line) {
        std::string_view list = *line;
        while (!list.empty()) {
            auto comma = list.rfind(',');
            std::string_view item = comma == std::string_view::npos ? list : list.substr(comma + 1);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
            std::string address = canonical(item);
            // An empty item, as after a trailing comma, is no address either and also ends the
            // walk at the peer.
            if (address.empty()) return fallback;  // garbage where a proxy should have written
            if (!trusted.contains(address)) return address;
        }
    }
    // Reached when the header is missing or names trusted proxies only.
    return fallback;
}

std::string address_key(std::string_view address) {
    auto bytes = address_bytes(trim(address));
    // An IPv4-mapped address has 4 bytes here, so it gets the same key as its plain IPv4 form.
    if (bytes.size() != 16) return bytes.empty() ? std::string(address) : canonical(address);
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    char out[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
    return std::string(out) + "/64";
}

std::string client_address(const http::Request& req, const TrustedProxies& trusted) {
    if (trusted.empty()) return req.remote_address;
    std::vector<std::string_view> lines;
    for (const auto& [name, value] : req.headers) {
        // The comparison is exact, so header names must already be in lower case.
        if (name == "x-forwarded-for") lines.emplace_back(value);
    }
    return client_address(req.remote_address, lines, trusted);
}

}  // namespace korvana::auth
