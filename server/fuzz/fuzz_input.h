// Helpers for the fuzz targets: split one input into parts at a separator byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvana::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The parts of `text` between '\xff' bytes (a byte no UTF-8 text holds), at most `most`.
inline std::vector<std::string_view> split(std::string_view text, size_t most) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < most) {
        auto at = text.find('\xff');
        if (at == std::string_view::npos) break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.push_back(text);
    return parts;
}

}  // namespace korvana::fuzz
