// Small wrappers over OpenSSL for tokens and keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvana::crypto {

std::string random_bytes(size_t n);
// n characters drawn uniformly from alphabet.
std::string random_string(size_t n, std::string_view alphabet);
std::string hex(std::string_view bytes);
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string base64url_encode(std::string_view bytes);
// Accepts unpadded base64url only; nullopt on any other character.
std::optional<std::string> base64url_decode(std::string_view text);
bool constant_time_equal(std::string_view a, std::string_view b);
// A random version 4 UUID in its canonical text form.
std::string uuid_v4();

}  // namespace korvana::crypto

namespace korvana::crypto {
// Standard padded base64 (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
}  // namespace korvana::crypto
