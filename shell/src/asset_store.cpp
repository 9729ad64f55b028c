/*
 * Looks up assets by key and decompresses them on demand. read goes through find, unpacks the
 * entry's slice of the blob with brotli_decompress and accepts the result only at the recorded
 * length. No call changes the store, and each keeps its decoder and buffers to itself, so
 * concurrent reads need no lock.
 */
#include "asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "perfect_hash.hpp"

namespace korvana::shell {

const AssetEntry* AssetStore::find(std::string_view key) const noexcept {
    const std::uint32_t index = perfect_hash_slot(table_.seeds, table_.slots, key);
    if (index == kEmptySlot || index >= table_.entries.size()) return nullptr;
    const AssetEntry& entry = table_.entries[index];
    // A perfect hash is free of collisions only for the keys it was built from. An unknown key can
    // land on a real entry, so the key itself must be compared.
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetStore::read(std::string_view key) const {
    const AssetEntry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    auto bytes = brotli_decompress(stored_bytes(*entry));
    if (!bytes || bytes->size() != entry->size) return std::nullopt;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
    constexpr std::size_t kChunk = 4096;
    const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stored.size());
    std::array<std::uint8_t, kChunk> in_buf{};
    std::array<std::uint8_t, kChunk> out_buf{};
    std::size_t consumed = 0;  // bytes of `stored` moved into in_buf so far
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = in_buf.data();

    for (;;) {
        // Refill only when the decoder has used up in_buf: until then next_in still points at
        // unread bytes there.
        if (avail_in == 0 && consumed < stored.size()) {
            avail_in = std::min(kChunk, stored.size() - consumed);
            std::copy_n(stored.data() + consumed, avail_in, in_buf.data());
            consumed += avail_in;
            next_in = in_buf.data();
        }
        std::size_t avail_out = kChunk;
        std::uint8_t* next_out = out_buf.data();
        const BrotliDecoderResult r = BrotliDecoderDecompressStream(
            state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Done before the result is examined, since the last round can deliver bytes along with
        // SUCCESS.
        out.insert(out.end(), out_buf.data(), next_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the entry is not what was stored.
                if (avail_in != 0 || consumed != stored.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // An empty input ends here too, in the first round: 0 of 0 bytes consumed.
                if (consumed == stored.size()) return std::nullopt;  // truncated
                break;
            // in_buf may still hold input; the next round offers the decoder an empty out_buf.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

}  // namespace korvana::shell
