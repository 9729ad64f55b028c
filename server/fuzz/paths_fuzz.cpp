// Percent-decoding, query strings, site paths, procedure names of REST paths, client address
// keys and redirect targets.
#include "auth/client_address.h"
#include "fuzz_input.h"
#include "http/message.h"
#include "rest/service.h"
#include "site/site.h"

using namespace korvana;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::as_text(data, size);
    (void)http::percent_decode(text, false);
    (void)http::percent_decode(text, true);
    for (const auto& [k, v] : http::parse_query(text)) (void)k.size();
    (void)site::resolve_path(text);
    if (auto name = rest::procedure_of(text)) {
        // A procedure name is one decoded path segment.
        if (name->empty() || name->find('/') != std::string::npos || name->find('\0') != std::string::npos)
            __builtin_trap();
    }
    (void)auth::address_key(text);
    if (auto url = http::redirect_url(text)) {
        // A rebuilt target can always go into a header.
        if (!http::header_text_safe(*url)) __builtin_trap();
    }
    (void)http::percent_encode(text);
    return 0;
}
