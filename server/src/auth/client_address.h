// Who is asking: the peer's address, or behind a trusted reverse proxy the address that
// proxy put into X-Forwarded-For. Rate limits are keyed on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace korvana::auth {

// Addresses and networks ("10.0.0.5", "10.0.0.0/8", "::1", "fd00::/8") of the proxies whose
// X-Forwarded-For is believed.
class TrustedProxies {
public:
    // nullopt when an entry is not an address or network.
    static std::optional<TrustedProxies> parse(const std::vector<std::string>& entries);

    bool empty() const { return nets_.empty(); }
    bool contains(std::string_view address) const;

private:
    struct Net {
        std::vector<unsigned char> bytes;  // 4 or 16
        int prefix = 0;
    };
    std::vector<Net> nets_;
};

// The client's address. Unless the peer is a trusted proxy it is the peer. Behind one,
// X-Forwarded-For is read from its right end (the part the proxies appended), skipping
// trusted proxies; the first other entry is the client. A client may write anything at the
// left end, so nothing past that entry is believed. Falls back to the peer when the
// header holds no usable entry.
std::string client_address(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted);
std::string client_address(const http::Request& req, const TrustedProxies& trusted);

// What per-address limits count a client under: an IPv4 address as it is, an IPv6 address
// by its /64 network ("2001:db8:1:2::/64"), because one subscriber line is given a whole /64
// and may take a new address of it for every request. Text that is no address stays as it is.
std::string address_key(std::string_view address);

}  // namespace korvana::auth
