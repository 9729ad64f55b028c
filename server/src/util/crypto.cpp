/*
 * Wraps OpenSSL so that callers pass and receive plain strings holding raw bytes or text.
 * RAND_bytes is the source of randomness: random_string filters its bytes into an alphabet, and
 * uuid_v4 prints them through hex. Digests and MACs come back as raw bytes, which hex or one of
 * the base64 encoders turns into text. The functions keep no state between calls, so they need no
 * order.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace korvana::crypto {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success only as 1, so both 0 and -1 must end in the exception and not in
    // a string of zero bytes.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("the system random generator failed");
    }
    return out;
}

// The alphabet must hold 1 to 256 characters: its size is a divisor, and above 256 the limit
// becomes 0 and no byte is accepted.
std::string random_string(size_t n, std::string_view alphabet) {
    std::string out;
    out.reserve(n);
    // Rejection sampling keeps every character equally likely.
    const unsigned limit = 256 - (256 % alphabet.size());
    while (out.size() < n) {
        // With 62 characters the limit is 248: bytes 248 to 255 are dropped, since they would give
        // the first eight characters a fifth chance where the others have four. Dropped bytes
        // leave gaps, so another round may be needed; the size check discards any surplus.
        for (unsigned char c : random_bytes(n)) {
            if (c < limit && out.size() < n) out += alphabet[c % alphabet.size()];
        }
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // The buffer fits the largest digest OpenSSL has; HMAC reports the real length in len, and the
    // resize cuts the rest.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()), &len);
    out.resize(len);
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Goes through unsigned char so that a byte above 0x7f does not sign-extend over its
    // neighbours in v.
    auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, so 19, 22, 5,
        // 46, which gives "TWFu".
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    // One leftover byte gives two characters and two give three, without '=' padding: "M" becomes
    // "TQ".
    if (i + 1 == bytes.size()) {
        unsigned v = at(i) << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
    } else if (i + 2 == bytes.size()) {
        unsigned v = at(i) << 16 | at(i + 1) << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // A remainder of one character carries only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '-') {
            v = 62;
        } else if (c == '_') {
            v = 63;
        } else {
            return std::nullopt;
        }
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // bits counts the bits not yet written, at most 12 here. For "TQ" acc is 0x4D0 with 12
        // bits; shifting by 4 yields 0x4D, "M". Bits left over at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs equal lengths. Only the contents are compared in constant time; a
    // difference in length returns at once.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid_v4() {
    std::string b = random_bytes(16);
    // Sets the version digit to 4, and the next line sets the variant bits to 10, so the fourth
    // group starts with 8, 9, a or b.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    std::string h = hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

}  // namespace korvana::crypto

namespace korvana::crypto {
std::string base64_encode(std::string_view bytes) {
    // The extra byte is for the NUL that EVP_EncodeBlock appends; n does not count it, so the
    // resize removes it.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
}  // namespace korvana::crypto
