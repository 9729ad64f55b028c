// Password hashes: argon2id through libsodium, in its self-describing text form.
#pragma once

#include <string>
#include <string_view>

#include "config.h"

namespace korvana::password {

// Slow by design (about 180 ms at interactive cost): call it off the I/O threads.
std::string hash(std::string_view password, PasswordHashing cost);
bool verify(const std::string& hash, std::string_view password);

}  // namespace korvana::password
