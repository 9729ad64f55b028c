/*
 * Scans the text for bracket depth before the nlohmann parser sees it. Too much depth and bad
 * syntax both reach the caller as the same discarded value, so one is_discarded() check covers
 * them.
 */
#include "util/json.h"

namespace korvana::util {

bool json_too_deep(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // With a limit of 2, "[[" passes and a third opener returns at once, leaving the
                // rest unread.
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                // Without the guard a stray closer would wrap the unsigned count and spoil the
                // depth of what follows.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

nlohmann::json parse_json(std::string_view text, size_t max_depth) {
    if (json_too_deep(text, max_depth)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace korvana::util
