// The built-in asset store: every file of the web folder, compiled into the program as
// Brotli streams and found by a perfect hash. Read-only and shared by all threads;
// every read decompresses anew (nothing is cached).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvana::shell {

struct AssetEntry {
    std::string_view key;            // absolute path inside the web folder, e.g. "/login.html"
    std::uint32_t offset;            // where the Brotli stream starts in the table's blob
    std::uint32_t stored_size;       // length of the Brotli stream
    std::uint32_t size;              // length of the file; Brotli has no checksum, so a
                                     // damaged stream that still decodes is caught here
    std::string_view script_digest;  // "'sha256-…'" for .js files, empty otherwise
};

struct AssetTable {
    const std::uint8_t* blob = nullptr;
    std::span<const AssetEntry> entries;
    std::span<const std::uint32_t> seeds;  // perfect-hash tables over the entries' keys
    std::span<const std::uint32_t> slots;
};

class AssetStore {
public:
    explicit AssetStore(AssetTable table) noexcept : table_(table) {}

    // The entry stored under exactly `key`, or nullptr.
    const AssetEntry* find(std::string_view key) const noexcept;

    // The decompressed bytes of `key`; nullopt when there is no such entry or its stream
    // does not decompress to the stored length.
    std::optional<std::vector<std::uint8_t>> read(std::string_view key) const;

    std::span<const std::uint8_t> stored_bytes(const AssetEntry& entry) const noexcept {
        return {table_.blob + entry.offset, entry.stored_size};
    }
    std::span<const AssetEntry> entries() const noexcept { return table_.entries; }

private:
    AssetTable table_;
};

// Decompresses a whole Brotli stream through 4096-byte buffers; nullopt when the
// stream is corrupt or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

// The tables generated from the web folder at build time.
const AssetTable& builtin_asset_table() noexcept;

}  // namespace korvana::shell
