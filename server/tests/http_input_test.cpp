// Redirect targets and header values: what reaches the wire is never a control character.
#include <gtest/gtest.h>

#include "http/message.h"

#include <string_view>

using namespace korvana;

// The accepted cases show the rebuilding: scheme and host in lower case, the fragment dropped,
// unsuitable bytes percent-encoded. An existing escape such as %41 stays as it is and is not
// encoded twice. Control characters, user names, broken ports and schemes other than http and
// https are refused.
TEST(RedirectUrl, RebuildsFromPartsOrRefuses) {
    struct Case {
        // A view and not a C string, because one case contains a NUL; its explicit length of 21
        // keeps the "b" behind it.
        std::string_view url;
        const char* rebuilt;  // nullptr: refused
    } cases[] = {
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"HTTPS://Korvana.Example/app.html?x=1#old", "https://korvana.example/app.html?x=1"},
        {"https://korvana.example", "https://korvana.example"},
        {"http://[::1]:8080/a", "http://[::1]:8080/a"},
        {"https://k.example/a b\"<c>", "https://k.example/a%20b%22%3Cc%3E"},
        {"https://k.example/caf\xC3\xA9?q=%41", "https://k.example/caf%C3%A9?q=%41"},
        {"https://k.example/\r\nSet-Cookie: a=b", nullptr},
        {"https://k.example/a\nb", nullptr},
        {std::string_view("https://k.example/a\0b", 21), nullptr},
        {"https://k.example/\x7f", nullptr},
        {"https://k.example:80x/", nullptr},
        {"https://k.example:/", nullptr},
        {"https://user@k.example/", nullptr},
        {"https://k.example\\@evil.example/", nullptr},
        {"javascript://k.example/%0aalert(1)", nullptr},
        {"//k.example/", nullptr},
        {"http://[::1/", nullptr},
    };
    for (const auto& c : cases) {
        auto r = http::redirect_url(c.url);
        if (c.rebuilt) {
            // ASSERT and not EXPECT, since the next line dereferences r.
            ASSERT_TRUE(r) << c.url;
            EXPECT_EQ(*r, c.rebuilt);
        } else {
            EXPECT_FALSE(r) << c.url << " -> " << r.value_or("");
        }
    }
}

TEST(HeaderText, RefusesLineBreaksAndNul) {
    EXPECT_TRUE(http::header_text_safe("https://k.example/#a=b c\t"));
    EXPECT_FALSE(http::header_text_safe("a\r\nSet-Cookie: x=y"));
    EXPECT_FALSE(http::header_text_safe("a\nb"));
    // The length of 3 is needed: converted from a plain literal, the view would end at the NUL and
    // hold just "a".
    EXPECT_FALSE(http::header_text_safe(std::string_view("a\0b", 3)));
}
