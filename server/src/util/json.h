// JSON from outside the server (request bodies, WebSocket messages, tokens, notifications)
// is parsed only after its nesting depth is checked: the parser itself copes with any depth,
// but copying, printing and freeing a parsed value recurse once per level, and a body nested
// tens of thousands of levels deep would overflow a thread's stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korvana::util {

// Deeper than any document the pages write, shallow enough for every recursive walk.
inline constexpr size_t max_json_depth = 256;

// Whether arrays and objects in `text` nest deeper than `max_depth` (brackets inside strings
// do not count). One pass, no recursion; says nothing about whether the text is valid JSON.
bool json_too_deep(std::string_view text, size_t max_depth = max_json_depth);

// Parses without exceptions: a discarded value when the text is not JSON or nests deeper than
// `max_depth`.
nlohmann::json parse_json(std::string_view text, size_t max_depth = max_json_depth);

}  // namespace korvana::util
