// The nesting bound on outside JSON, and the parsers that apply it.
#include <gtest/gtest.h>

#include <string>

#include "auth/jwt.h"
#include "realtime/change.h"
#include "realtime/protocol.h"
#include "util/crypto.h"
#include "util/json.h"

using namespace korvana;

namespace {
std::string nested(size_t levels, const std::string& inner = "1") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}
}  // namespace

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
    struct Case {
        std::string text;
        size_t limit;
        bool too_deep;
    } cases[] = {
        {"", 2, false},
        {"1", 0, false},
        {"[]", 1, false},
        {"[]", 0, true},
        {nested(3), 3, false},
        {nested(4), 3, true},
        {R"({"a":{"b":[1]}})", 3, false},
        {R"({"a":{"b":[1]}})", 2, true},
        {R"(["[[[[", "{{{{"])", 1, false},             // brackets in strings
        {R"(["\"[[[[", 1])", 1, false},                 // an escaped quote does not end the string
        {R"(["\\", [[1]]])", 2, true},                  // an escaped backslash does
        {"]]]]" + nested(2), 2, false},                 // stray closers do not lower the count
        {nested(200000), 256, true},
    };
    for (const auto& c : cases) EXPECT_EQ(util::json_too_deep(c.text, c.limit), c.too_deep) << c.text.substr(0, 40);
}

TEST(JsonDepth, ParsersRefuseDeepInput) {
    auto deep = nested(100000);
    EXPECT_TRUE(util::parse_json(deep).is_discarded());
    EXPECT_FALSE(util::parse_json(nested(util::max_json_depth)).is_discarded());
    EXPECT_FALSE(realtime::parse_message("[null,null,\"t\",\"e\",{\"x\":" + deep + "}]").message);
    EXPECT_FALSE(realtime::parse_notification(R"({"schema":"public","table":"t","type":"UPDATE","key":{"id":)" +
                                              deep + "}}"));

    // A correctly signed token whose payload nests deeply is refused, not parsed.
    const std::string secret(32, 's');
    auto head = crypto::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    auto body = crypto::base64url_encode(R"({"exp":9999999999,"x":)" + deep + "}");
    auto signing_input = head + "." + body;
    auto token = signing_input + "." + crypto::base64url_encode(crypto::hmac_sha256(secret, signing_input));
    auto r = jwt::verify(token, secret, 0);
    ASSERT_TRUE(std::holds_alternative<jwt::Error>(r));
}
