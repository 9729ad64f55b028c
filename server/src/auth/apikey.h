// The project's publishable key: public, identifies the project, required on every API call.
#pragma once

#include <string>
#include <string_view>

namespace korvana::apikey {

// The fixed prefix that marks a publishable key (15 characters).
inline constexpr std::string_view prefix = "sb_publishable_";

// A new key: the prefix and 31 random letters, digits and underscores (46 characters).
std::string generate();

// Whether `presented` is the project's key (constant time).
bool matches(std::string_view presented, std::string_view key);

}  // namespace korvana::apikey
