/*
 * Pins down how a request URL becomes a response: the reduction of the URL to a lookup path, the
 * search for an asset under that path, the headers, and the choice of content type. The path and
 * type functions are tested directly with tables of cases, while the response tests run against a
 * small store built in memory. The tables use EXPECT checks, so one failing case does not hide the
 * rest, and each message names its input.
 */
#include "app_scheme.hpp"

#include <gtest/gtest.h>

#include "content_type.hpp"
#include "test_store.hpp"

namespace korvana::shell {
namespace {

TEST(RequestPath, ReducesUrlsToLookupPaths) {
    struct Case {
        const char* url;
        const char* path;
    };
    // One leading and one trailing slash are dropped, so "/shared//" keeps a slash. Escapes are
    // decoded after that, which is why "/%2F" yields "/" and not the landing page. Bytes that are
    // not valid UTF-8 each become U+FFFD (EF BF BD), giving three for the encoded surrogate, and
    // malformed escapes stay as written. A URL outside the exact origin reduces to index.html,
    // even when its host merely starts with the right name.
    const Case cases[] = {
        {"korvana://localhost", "index.html"},
        {"korvana://localhost/", "index.html"},
        {"", "index.html"},
        {"korvana://localhost/login", "login"},
        {"korvana://localhost/shared/", "shared"},
        {"korvana://localhost/shared//", "shared/"},
        {"korvana://localhost/login.html?next=/app.html#type=recovery", "login.html"},
        {"korvana://localhost/login.html#frag?not-a-query", "login.html"},
        {"korvana://localhost/?q=1", "index.html"},
        {"korvana://localhost/login%2Ehtml", "login.html"},
        {"korvana://localhost/login%2ehtml", "login.html"},
        {"korvana://localhost/a%20b/%C3%A1r.txt", "a b/\xC3\xA1r.txt"},
        {"korvana://localhost/bad%FF%C3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"korvana://localhost/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"korvana://localhost/100%", "100%"},
        {"korvana://localhost/%zz%4", "%zz%4"},
        {"korvana://localhost/%2F", "/"},
        {"https://example.com/login.html", "index.html"},
        {"korvana://localhostevil/login.html", "index.html"},
        {"korvana://other/login.html", "index.html"},
    };
    for (const Case& c : cases) EXPECT_EQ(request_path(c.url), c.path) << c.url;
}

// The explicit length of 16 is needed because the data holds zero bytes; built from the bare
// literal, the string would end after the 8-byte signature.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class Scheme : public ::testing::Test {
protected:
    testing::TestStore fixture_{
        {
            {"/index.html", "<!DOCTYPE html><title>landing</title>"},
            {"/login.html", "<!DOCTYPE html>\n<html lang=\"hu\"><title>login</title>"},
            {"/docs/index.html", "<!doctype html><p>docs"},
            {"/config.js", "window.ZEVEVE_CONFIG = {};"},
            {"/manifest.json", "{\"name\":\"Korvana\"}"},
            {"/assets/icon-512.png", kPng},
            {"/broken.html", "<!DOCTYPE html>broken"},
        },
        {"/broken.html"}};
    // Must stay declared after fixture_: members are initialized in declaration order, and this
    // one is obtained from it.
    AssetStore store_ = fixture_.store();

    std::string body(const SchemeResponse& r) { return {r.body.begin(), r.body.end()}; }
};

TEST_F(Scheme, LookupOrderAndFallbacks) {
    struct Case {
        const char* url;
        const char* body_contains;
        const char* type;
    };
    // "login" is found as /login.html and "docs" as /docs/index.html; what matches nothing gets
    // the landing page with status 200, even a missing stylesheet, which is then typed text/html.
    // The word expected in each body tells which asset was really served.
    const Case cases[] = {
        {"korvana://localhost/", "landing", "text/html"},
        {"korvana://localhost", "landing", "text/html"},
        {"korvana://localhost/login", "login", "text/html"},
        {"korvana://localhost/login.html?x=1#y", "login", "text/html"},
        {"korvana://localhost/login%2Ehtml", "login", "text/html"},
        {"korvana://localhost/docs", "docs", "text/html"},
        {"korvana://localhost/docs/", "docs", "text/html"},
        {"korvana://localhost/shared/", "landing", "text/html"},
        {"korvana://localhost/missing.css", "landing", "text/html"},
        {"korvana://localhost/broken", "landing", "text/html"},  // corrupt entry counts as missing
        {"korvana://localhost/config.js", "ZEVEVE_CONFIG", "text/javascript"},
        {"korvana://localhost/manifest.json", "Korvana", "application/json"},
        {"korvana://localhost/assets/icon-512.png", "PNG", "image/png"},
    };
    for (const Case& c : cases) {
        const SchemeResponse r = respond(store_, c.url);
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_NE(body(r).find(c.body_contains), std::string::npos) << c.url;
        EXPECT_EQ(r.content_type, c.type) << c.url;
    }
}

TEST_F(Scheme, EveryAnswerCarriesTheOriginAndNoPolicy) {
    for (const char* url :
         {"korvana://localhost/login", "korvana://localhost/assets/icon-512.png"}) {
        const SchemeResponse r = respond(store_, url);
        // The whole list is compared, order included, so any additional header, such as a content
        // security policy, makes this fail.
        const std::vector<std::pair<std::string, std::string>> expected{
            {"Content-Type", r.content_type},
            {"Access-Control-Allow-Origin", "korvana://localhost"}};
        EXPECT_EQ(r.headers, expected) << url;
    }
}

TEST(SchemeWithoutLandingPage, AnswersAssetNotFound) {
    // There is no /index.html here, so the last fallback has nothing to serve. Existing pages must
    // still answer 200; only the unmatched path turns into an error.
    const testing::TestStore fixture(
        std::map<std::string, std::string>{{"/login.html", "<!DOCTYPE html>login"}});
    const AssetStore store = fixture.store();
    EXPECT_EQ(respond(store, "korvana://localhost/login").status, 200);
    const SchemeResponse r = respond(store, "korvana://localhost/nope/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    // The message carries the reduced path, so "/nope/" is reported as "nope".
    EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "asset not found: nope");
    // The error answer keeps the origin header too, and keeps it last.
    EXPECT_EQ(r.headers.back().second, "korvana://localhost");
}

TEST(ContentType, SignatureFirstThenExtension) {
    // The length is given because of the zero bytes inside, as with the icon data in the table
    // below.
    const std::string zlib_stream("\x78\xDA\x63\x60\x00\x00\x00\x02\x00\x01", 10);
    const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    };
    // Recognized content decides first, so HTML behind leading spaces beats a .json name.
    // Otherwise the extension decides, regardless of case, and an unknown or absent one gives
    // text/html. The last two rows fix where tag sniffing stops: "<a" counts as HTML only when the
    // tag name ends there, so "<array.length" remains a script.
    const Case cases[] = {
        {"assets/icon.png", kPng, "image/png"},
        {"assets/icon.bin", kPng, "image/png"},  // the signature wins over the extension
        {"login", "<!DOCTYPE html><html>", "text/html"},
        {"page.json", "  <html lang=\"hu\">", "text/html"},
        {"manifest.json", "{\"a\":1}", "application/json"},
        {"config.js", "window.x = 1;", "text/javascript"},
        {"lib.MJS", "export {}", "text/javascript"},
        {"style.css", "body{}", "text/css"},
        {"icon.svg", svg, "image/svg+xml"},  // not sniffed as XML
        {"feed.xml", svg, "text/xml"},
        {"Korvana.dmg", zlib_stream, "text/html"},  // no type for a bare zlib stream
        {"data.bin", zlib_stream, "application/octet-stream"},
        {"notes.txt", "plain words", "text/plain"},
        {"archive.weird", "plain words", "text/html"},
        {"README", "plain words", "text/html"},
        {"font.woff2", "wOF2\x00\x01", "font/woff2"},
        {"file.pdf", "%PDF-1.7", "application/pdf"},
        {"data.csv", "a,b", "text/csv"},
        {"favicon.ico", std::string("\0\0\1\0\1\0", 6), "image/vnd.microsoft.icon"},
        {"script.js", "<array.length", "text/javascript"},
        {"odd.js", "<a href=x>", "text/html"},
    };
    for (const Case& c : cases) {
        // The span only views the string's bytes, which live in the table for the whole loop.
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(content_type_for(c.path, bytes), c.type) << c.path;
    }
}

}  // namespace
}  // namespace korvana::shell
