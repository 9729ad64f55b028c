// Who a request comes from behind proxies, e-mail case folding, and the waits of
// repeated failures.
#include <gtest/gtest.h>

#include "auth/client_address.h"
#include "auth/rate_limit.h"
#include "auth/validate.h"
#include "config.h"

using namespace korvana;

// The cases expect the forwarded list to be read from its right end: trusted proxies are skipped
// and the first other address is the client. If there is none, or an unreadable entry comes first,
// the peer's own address is used.
TEST(ClientAddress, BelievesOnlyTrustedProxies) {
    auto trusted = auth::TrustedProxies::parse({"10.0.0.0/8", "192.168.1.5", "fd00::/8"});
    ASSERT_TRUE(trusted);
    struct Case {
        const char* peer;
        // One element per header line, and each line may itself hold a comma-separated list.
        std::vector<std::string_view> xff;
        const char* client;
    } cases[] = {
        {"203.0.113.9", {"1.2.3.4"}, "203.0.113.9"},                 // not a proxy: header ignored
        {"10.1.2.3", {"198.51.100.7"}, "198.51.100.7"},
        {"10.1.2.3", {"6.6.6.6, 198.51.100.7"}, "198.51.100.7"},    // the client's own prefix is not believed
        {"10.1.2.3", {"198.51.100.7, 10.9.9.9"}, "198.51.100.7"},   // a chain of trusted proxies
        {"10.1.2.3", {"6.6.6.6", "198.51.100.7, 192.168.1.5"}, "198.51.100.7"},  // several header lines
        {"10.1.2.3", {"nonsense, 198.51.100.7"}, "198.51.100.7"},
        {"10.1.2.3", {"198.51.100.7, nonsense"}, "10.1.2.3"},       // garbage where a proxy wrote
        {"10.1.2.3", {}, "10.1.2.3"},
        {"10.1.2.3", {"10.2.2.2"}, "10.1.2.3"},                      // only proxies
        {"::ffff:10.1.2.3", {" 2001:DB8::1 "}, "2001:db8::1"},       // mapped peer, canonical IPv6
        {"fd12::1", {"198.51.100.7"}, "198.51.100.7"},
        {"11.0.0.1", {"198.51.100.7"}, "11.0.0.1"},                  // just outside 10.0.0.0/8
    };
    for (const auto& c : cases) EXPECT_EQ(auth::client_address(c.peer, c.xff, *trusted), c.client) << c.peer;
    EXPECT_EQ(auth::client_address("10.1.2.3", {"198.51.100.7"}, auth::TrustedProxies()), "10.1.2.3");

    // Prefixes longer than 32 or 128 bits, a host name, and a missing or non-numeric length. The
    // first element names the vector type, which the other braced lists then take.
    for (std::vector<std::string> bad : {std::vector<std::string>{"10.0.0.0/33"}, {"proxy.example"}, {"::1/129"},
                                         {"10.0.0.1/"}, {"10.0.0.1/x"}}) {
        EXPECT_FALSE(auth::TrustedProxies::parse(bad)) << bad[0];
        // The command line must refuse the same values, so a bad list is caught when the
        // configuration is read.
        EXPECT_FALSE(parse_config({"--trusted-proxy", bad[0]}, {}).config) << bad[0];
    }
    // The argument wins over the environment variable, and a comma separates two entries.
    auto r = parse_config({"--trusted-proxy", "10.0.0.1,10.0.0.2"}, {"KORVANA_TRUSTED_PROXY=1.1.1.1"});
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// Addresses in the same /64 must share one key, or a client could escape a limit by changing the
// lower 64 bits. Text that is not an address, the empty string included, comes back unchanged.
TEST(ClientAddress, LimitsKeyIPv6ByItsSlash64) {
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
        {"[2001:db8::1]", "2001:db8::/64"},
        {"::1", "::/64"},
        {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4-mapped: the IPv4 address
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::address_key(c.address), c.key) << c.address;
}

// Besides folding case, normalize_email trims the ends and composes accents, so that different
// spellings of one address compare equal. An inner space or invalid UTF-8 is refused.
TEST(Email, FoldsCaseWithUnicodeRules) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"  Anna@Example.COM ", "anna@example.com"},
        {"ÁRVÍZTŰRŐ@Példa.HU", "árvíztűrő@példa.hu"},
        {"ΣΟΦΊΑ@example.gr", "σοφία@example.gr"},
        {"A\xCC\x81gi@example.com", "ági@example.com"},  // decomposed accent composed
        {"STRAßE@example.de", "straße@example.de"},      // simple folding: ß stays
        {"\xC3@example.com", nullptr},                    // not UTF-8
        {"a b@example.com", nullptr},
    };
    for (const auto& c : cases) {
        auto got = auth::normalize_email(c.in);
        if (c.out) {
            // value_or makes an unexpected refusal show up as a readable mismatch.
            EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
        } else {
            EXPECT_FALSE(got) << c.in;
        }
    }
}

TEST(GrowingDelay, DoublesAfterTheFreeFailuresUpToTheCap) {
    auth::GrowingDelay d{3, 900};
    std::vector<int> waits;
    // From the third failure on the wait is 2^(failures - 3): 12 gives 512, and 13 would give 1024
    // but is capped at 900. A million failures shows that the doubling does not overflow.
    for (int failures : {0, 2, 3, 4, 5, 12, 13, 1000000}) waits.push_back(d.wait_after(failures));
    EXPECT_EQ(waits, (std::vector<int>{0, 0, 1, 2, 4, 512, 900, 900}));
}

TEST(RefusalCache, RemembersUntilTheWindowEnds) {
    auth::RefusalCache cache;
    // The time is passed in with each call, so the test runs without sleeping.
    auto t0 = auth::RefusalCache::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(cache.refused_for("k", t0), 0);
    cache.refuse("k", 30, t0);
    cache.refuse("k", 5, t0);  // a shorter answer does not shorten it
    // 30 - 10 = 20 seconds remain; had the 5-second refusal replaced the first, this would be 0.
    EXPECT_EQ(cache.refused_for("k", t0 + std::chrono::seconds(10)), 20);
    EXPECT_EQ(cache.refused_for("other", t0), 0);
    // The end of the window is exclusive: after exactly 30 seconds the key is free again.
    EXPECT_EQ(cache.refused_for("k", t0 + std::chrono::seconds(30)), 0);
}
