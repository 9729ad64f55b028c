/*
 * Turns passwords into argon2id strings and checks them, initialising libsodium on first use. The
 * string carries its own salt and cost, so verify needs no cost setting and still accepts hashes
 * made under another one.
 */
#include "auth/password.h"

#include <sodium.h>

#include <stdexcept>

namespace korvana::password {
namespace {

void init_sodium() {
    // The static runs sodium_init once, even with concurrent callers; it returns 1 when already
    // initialised, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

std::string hash(std::string_view password, PasswordHashing cost) {
    init_sodium();
    char out[crypto_pwhash_STRBYTES];
    unsigned long long ops = cost == PasswordHashing::fast ? crypto_pwhash_OPSLIMIT_MIN
                                                           : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t mem = cost == PasswordHashing::fast ? crypto_pwhash_MEMLIMIT_MIN
                                               : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("out of memory while hashing a password");
    }
    // The buffer is zero-terminated, so the returned string ends there.
    return out;
}

bool verify(const std::string& hash, std::string_view password) {
    init_sodium();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace korvana::password
