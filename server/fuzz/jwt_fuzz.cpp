// Access tokens: arbitrary token text, and tokens correctly signed over arbitrary header and
// payload bytes (so that the claims parser is reached), as the REST layer and a realtime
// channel verify them.
#include "auth/jwt.h"
#include "fuzz_input.h"
#include "realtime/channels.h"
#include "util/crypto.h"

using namespace korvana;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string secret = "fuzz-secret-fuzz-secret-fuzz-secret";
    auto text = fuzz::as_text(data, size);
    (void)jwt::verify(text, secret, 1'800'000'000);

    auto parts = fuzz::split(text, 2);
    if (parts.size() == 2) {
        std::string input = crypto::base64url_encode(parts[0]) + "." + crypto::base64url_encode(parts[1]);
        std::string token = input + "." + crypto::base64url_encode(crypto::hmac_sha256(secret, input));
        (void)jwt::verify(token, secret, 1'800'000'000);
        (void)realtime::identify(token, {"sb_publishable_fuzz", secret}, 1'800'000'000);
    }
    return 0;
}
