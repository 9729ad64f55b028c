/*
 * Builds a random key behind the fixed prefix and checks presented keys; an empty configured key
 * matches nothing, not even itself.
 */
#include "auth/apikey.h"

#include "util/crypto.h"

namespace korvana::apikey {

std::string generate() {
    return std::string(prefix) +
           crypto::random_string(31, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_");
}

bool matches(std::string_view presented, std::string_view key) {
    return !key.empty() && crypto::constant_time_equal(presented, key);
}

}  // namespace korvana::apikey
