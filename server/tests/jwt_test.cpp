/*
 * Tests JWT signing and verification, and the base64url coding underneath. jwt::sign makes the
 * good token, while forge assembles tokens from any header, claims and key, so that single parts
 * can be wrong. jwt::verify returns a variant of claims or Error and takes the current time as an
 * argument, which lets expiry be tested without waiting.
 */
#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "util/crypto.h"

using namespace korvana;

namespace {
const std::string secret = "0123456789abcdef0123456789abcdef";

// Signs whatever text it gets, even claims that are not JSON. With the right key, a refusal must
// therefore come from the content and not from the signature.
std::string forge(const std::string& header, const std::string& claims, const std::string& key) {
    std::string input = crypto::base64url_encode(header) + "." + crypto::base64url_encode(claims);
    return input + "." + crypto::base64url_encode(crypto::hmac_sha256(key, input));
}
}  // namespace

TEST(Jwt, SignedTokenVerifiesWithItsClaims) {
    nlohmann::json claims = {{"sub", "u-1"}, {"role", "authenticated"}, {"exp", 2000}};
    auto token = jwt::sign(claims, secret);
    // The last second before exp; the table in the next test expects the same exp to be expired at
    // 2000.
    auto result = jwt::verify(token, secret, 1999);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(result));
    EXPECT_EQ(std::get<nlohmann::json>(result), claims);
}

TEST(Jwt, RefusesTamperedForeignExpiredAndMalformedTokens) {
    auto token = jwt::sign({{"sub", "u-1"}, {"role", "authenticated"}, {"exp", 2000}}, secret);
    auto elevated = forge(R"({"alg":"HS256"})", R"({"sub":"u-1","role":"service_role","exp":2000})", "wrong-key");
    // Keeps the header and the signature with their dots and replaces only the payload, so the
    // signature no longer matches.
    std::string swapped_payload =
        token.substr(0, token.find('.') + 1) +
        crypto::base64url_encode(R"({"sub":"u-2","role":"authenticated","exp":2000})") +
        token.substr(token.rfind('.'));
    struct Case {
        std::string name, token;
        int64_t now;
        jwt::Error expected;
    } cases[] = {
        {"expired", token, 2000, jwt::Error::expired},
        {"other key", elevated, 0, jwt::Error::invalid},
        {"payload swapped", swapped_payload, 0, jwt::Error::invalid},
        {"alg none", forge(R"({"alg":"none"})", R"({"exp":2000})", secret), 0, jwt::Error::invalid},
        {"no exp", forge(R"({"alg":"HS256"})", R"({"sub":"x"})", secret), 0, jwt::Error::invalid},
        {"two parts", "abc.def", 0, jwt::Error::invalid},
        {"four parts", token + ".x", 0, jwt::Error::invalid},
        {"bad base64", "a*b.c.d", 0, jwt::Error::invalid},
        {"payload not json", forge(R"({"alg":"HS256"})", "not json", secret), 0, jwt::Error::invalid},
        {"empty", "", 0, jwt::Error::invalid},
    };
    for (const auto& c : cases) {
        auto result = jwt::verify(c.token, secret, c.now);
        // Must stop the test on failure, because std::get would throw on the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<jwt::Error>(result)) << c.name;
        EXPECT_EQ(std::get<jwt::Error>(result), c.expected) << c.name;
    }
}

TEST(Base64Url, RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 39 cover all three remainders modulo 3, and the multiplier brings in bytes
    // above 127 from i = 4 (148) on.
    for (int i = 0; i < 40; ++i) {
        auto decoded = crypto::base64url_decode(crypto::base64url_encode(bytes));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, bytes);
        bytes += static_cast<char>(i * 37);
    }
    // A lone character is refused by its length; "ab=c" has a valid length, so there it is the '='
    // that is refused.
    EXPECT_FALSE(crypto::base64url_decode("a").has_value());
    EXPECT_FALSE(crypto::base64url_decode("ab=c").has_value());
}
