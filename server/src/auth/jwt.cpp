/*
 * Builds and checks three-part HS256 tokens. sign joins the encoded header and claims with a dot
 * and appends an HMAC over that text; verify recomputes the HMAC with the same secret before it
 * parses either part, then checks the algorithm and the expiry. The caller passes in the time,
 * usually from now_unix, so expiry is judged in whole Unix seconds.
 */
#include "auth/jwt.h"

#include <chrono>

#include "util/crypto.h"
#include "util/json.h"

namespace korvana::jwt {

const char* describe(Error e) { return e == Error::expired ? "JWT expired" : "Invalid JWT"; }

int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string sign(const nlohmann::json& claims, std::string_view secret) {
    static const std::string header = crypto::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    std::string input = header + "." + crypto::base64url_encode(claims.dump());
    return input + "." + crypto::base64url_encode(crypto::hmac_sha256(secret, input));
}

std::variant<nlohmann::json, Error> verify(std::string_view token, std::string_view secret,
                                           int64_t now) {
    auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return Error::invalid;
    auto dot2 = token.find('.', dot1 + 1);
    // Exactly two dots are accepted: "a.b" and "a.b.c.d" are both invalid.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
        return Error::invalid;
    }
    auto signature = crypto::base64url_decode(token.substr(dot2 + 1));
    if (!signature) return Error::invalid;
    // The MAC covers the text as received, so re-encoding the parsed JSON here could break valid
    // tokens.
    std::string expected = crypto::hmac_sha256(secret, token.substr(0, dot2));
    if (!crypto::constant_time_equal(*signature, expected)) return Error::invalid;

    auto header_text = crypto::base64url_decode(token.substr(0, dot1));
    auto claims_text = crypto::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!header_text || !claims_text) return Error::invalid;
    auto header = util::parse_json(*header_text);
    auto claims = util::parse_json(*claims_text);
    if (!header.is_object() || !claims.is_object()) return Error::invalid;
    auto alg = header.find("alg");
    if (alg == header.end() || *alg != "HS256") return Error::invalid;
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) return Error::invalid;
    // A token lapses in the second it names: exp 1000 passes at 999 and is expired at 1000.
    if (exp->get<double>() <= static_cast<double>(now)) return Error::expired;
    return claims;
}

}  // namespace korvana::jwt
