// Content types of app-scheme answers: a recognised file signature first, then the
// extension of the requested path.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvana::shell {

// The type that the bytes' signature gives (images, fonts, archives, documents, media,
// HTML, XML), or an empty view when nothing is recognised.
std::string_view sniff_content_type(std::span<const std::uint8_t> bytes) noexcept;

// The type for the text after the last "." of `path` (case-insensitive); "text/html"
// for any extension not in the table, and for a path without a dot.
std::string_view content_type_for_extension(std::string_view path) noexcept;

// Sniffing (skipped for ".svg" paths; "text/plain" counts as not recognised), then the
// extension table.
std::string_view content_type_for(std::string_view path,
                                  std::span<const std::uint8_t> bytes) noexcept;

}  // namespace korvana::shell
