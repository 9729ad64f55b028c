// Percent-decoding, query strings, site paths and redirect targets.
#include "fuzz_input.h"
#include "http/message.h"
#include "site/site.h"

using namespace korvana;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)http::percent_decode(text, false);
    (void)http::percent_decode(text, true);
    for (const auto& [k, v] : http::parse_query(text)) (void)k.size();
    (void)site::resolve_path(text);
    if (auto url = http::redirect_url(text)) {
        // A rebuilt target can always go into a header.
        if (!http::header_text_safe(*url)) __builtin_trap();
    }
    (void)http::percent_encode(text);
    return 0;
}
