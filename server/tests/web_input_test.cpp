// Parsers of outside input besides REST: site paths, account fields, the command line.
#include <gtest/gtest.h>

#include "auth/validate.h"
#include "config.h"
#include "site/site.h"

using namespace korvana;

TEST(SitePath, ResolvesAndRefuses) {
    // The error field counts only where file is null. The accepted rows leave it at its default.
    struct Case {
        const char* url;
        const char* file;  // nullptr: refused
        site::PathError error;
    } cases[] = {
        {"/", "index.html", {}},
        {"/login.html", "login.html", {}},
        {"/shared/gate.js", "shared/gate.js", {}},
        {"/shared/", "shared/index.html", {}},
        {"//a//b", "a/b", {}},
        {"/./a", "a", {}},
        {"/caf%C3%A9.png", "caf\xC3\xA9.png", {}},
        {"/../etc/passwd", nullptr, site::PathError::bad_request},
        {"/a/../../b", nullptr, site::PathError::bad_request},
        {"/%2e%2e/b", nullptr, site::PathError::bad_request},
        {"/a%2f..%2f..%2fb", nullptr, site::PathError::bad_request},
        {"/a%00.html", nullptr, site::PathError::bad_request},
        {"/a%zz", nullptr, site::PathError::bad_request},
        {"/a%5c..%5cb", nullptr, site::PathError::bad_request},
        {"/.git/config", nullptr, site::PathError::not_found},
        {"/a/.env", nullptr, site::PathError::not_found},
    };
    for (const auto& c : cases) {
        // Empty and single-dot segments are dropped, and a trailing slash leads to index.html. An
        // escaped .. is refused like a plain one, so the check works on decoded text. An encoded
        // slash or backslash is refused outright, and names that start with a dot are answered as
        // not found and not as a bad request.
        auto r = site::resolve_path(c.url);
        if (c.file) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.url;
            EXPECT_EQ(std::get<std::string>(r), c.file) << c.url;
        } else {
            ASSERT_TRUE(std::holds_alternative<site::PathError>(r)) << c.url;
            EXPECT_EQ(std::get<site::PathError>(r), c.error) << c.url;
        }
    }
}

TEST(SitePath, ContentTypes) {
    // The extension is matched without regard to case.
    EXPECT_EQ(site::content_type("a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(site::content_type("x.woff2"), "font/woff2");
    // The dot belongs to the directory, so README has no extension and gets the general binary
    // type.
    EXPECT_EQ(site::content_type("dir.v2/README"), "application/octet-stream");
}

TEST(AccountInput, EmailAddresses) {
    // Blanks and line breaks at the ends are trimmed and the whole address is lowered, the part
    // before the @ included.
    EXPECT_EQ(auth::normalize_email("  Anna.Kiss@Example.COM \n"), "anna.kiss@example.com");
    // A line break is trimmed only at the ends. Inside an address, as in the Bcc case, it is
    // refused, since it would start a new header line in a mail.
    for (const char* bad : {"", "plain", "@example.com", "a@", "a@b", "a@@b.com", "a b@c.com", "a@b..com",
                            "a@.b.com", "a@b.com.", "a@b.com\r\nBcc: x@y.com", "<a@b.com>"}) {
        EXPECT_FALSE(auth::normalize_email(bad).has_value()) << bad;
    }
    // Characters are counted, not bytes: this word takes 7 bytes in UTF-8 because á and í take two
    // each.
    EXPECT_EQ(auth::char_count("árvíz"), 5u);
}

TEST(AccountInput, RedirectTargets) {
    std::vector<std::string> allowed = {"https://app.example.com"};
    const std::string own = "http://127.0.0.1:8080";
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"http://127.0.0.1:8080/login.html", true},
        {"HTTP://127.0.0.1:8080/login.html#x", true},
        {"https://app.example.com/login.html", true},
        {"http://127.0.0.1:8081/login.html", false},
        {"https://app.example.com.evil.test/", false},
        {"https://app.example.com@evil.test/", false},
        {"javascript:alert(1)", false},
        {"//evil.test/", false},
        {"/login.html", false},
    };
    // Scheme, host and port must all match an allowed origin, with the scheme in any case. A plain
    // prefix test would accept app.example.com.evil.test, and in the form with @ the real host is
    // what follows it. Targets without a scheme and host of their own are refused, even a path on
    // this site.
    for (const auto& c : cases) EXPECT_EQ(auth::redirect_allowed(c.url, own, allowed), c.ok) << c.url;
    // An existing fragment is replaced, since a URL can hold only one.
    EXPECT_EQ(auth::with_fragment("http://a/b#old", "x=1"), "http://a/b#x=1");
}

TEST(ConfigParsing, FlagsOverEnvironmentOverDefaults) {
    // The listen address is set in both places, so the port checked below shows which one wins.
    // The repeated flag is written once with a space and once with an equals sign, and both forms
    // must work.
    auto r = parse_config({"--listen", "0.0.0.0:9000", "--allowed-redirect", "https://a.test/", "--allowed-redirect=https://b.test"},
                          {"KORVANA_DATA_DIR=/srv/k", "KORVANA_LISTEN=127.0.0.1:1", "KORVANA_RATE_LIMITS=off",
                           "KORVANA_ALLOWED_REDIRECT=https://env.test"});
    ASSERT_TRUE(r.config.has_value()) << r.message;
    EXPECT_EQ(r.config->listen_port, 9000);
    EXPECT_EQ(r.config->data_dir, "/srv/k");
    EXPECT_FALSE(r.config->rate_limits.enabled);
    EXPECT_EQ(r.config->public_url, "http://127.0.0.1:9000");
    // Flags replace the list from the environment and are not added to it, so env.test is absent.
    // The trailing slash is removed.
    EXPECT_EQ(r.config->allowed_redirects, (std::vector<std::string>{"https://a.test", "https://b.test"}));

    // These cover a value without a port, a missing value, an unknown flag, values out of range or
    // not among the choices, and a stray argument.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {"--listen", "nohost"}, {"--listen"}, {"--unknown"}, {"--jwt-secret", "short"},
             {"--access-token-ttl", "0"}, {"--password-hashing", "slow"}, {"positional"}}) {
        auto e = parse_config(bad, {});
        EXPECT_FALSE(e.config.has_value()) << bad[0];
        EXPECT_EQ(e.exit_code, 2);
    }
    auto help = parse_config({"--help"}, {});
    // Help yields exit code 0 and puts its text in message, the same field that carries the error
    // text for bad input.
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.message.find("--data-dir"), std::string::npos);
}
