// Perfect hashing for the asset store: the key set is known when the program is built,
// so the generator chooses per-bucket seeds under which every key lands in a slot of
// its own. A lookup hashes the key twice and compares one candidate: its cost does not
// depend on how many keys there are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::shell {

inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFFu;

// One pass over the key, eight bytes at a time, then a finishing mix: every bit of the
// key reaches every bit of the result.
constexpr std::uint64_t mix64(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

constexpr std::uint64_t key_hash(std::string_view key) noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (key.size() * 0xcbf29ce484222325ull);
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t chunk = 0;
        for (std::size_t k = 0; k < 8; ++k)
            chunk |= std::uint64_t{static_cast<unsigned char>(key[i + k])} << (8 * k);
        h = (h ^ chunk) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i + k < key.size(); ++k)
        tail |= std::uint64_t{static_cast<unsigned char>(key[i + k])} << (8 * k);
    return mix64(h ^ tail);
}

// Maps the high half of a hash onto [0, n) without a division.
constexpr std::uint32_t reduce(std::uint64_t h, std::size_t n) noexcept {
    return static_cast<std::uint32_t>(((h >> 32) * static_cast<std::uint64_t>(n)) >> 32);
}

constexpr std::uint32_t bucket_of(std::uint64_t hash, std::size_t bucket_count) noexcept {
    return reduce(hash, bucket_count);
}

constexpr std::uint32_t slot_of(std::uint64_t hash, std::uint32_t seed,
                                std::size_t slot_count) noexcept {
    return reduce(mix64(hash ^ (std::uint64_t{seed} * 0x9E3779B97F4A7C15ull)), slot_count);
}

// Tables of one perfect-hash map: `seeds` has one seed per bucket, `slots` maps a slot
// to the index of its key (or kEmptySlot).
struct PerfectHashTables {
    std::vector<std::uint32_t> seeds;
    std::vector<std::uint32_t> slots;
};

// The slot that `key` would occupy; the caller compares the key stored there.
constexpr std::uint32_t perfect_hash_slot(std::span<const std::uint32_t> seeds,
                                          std::span<const std::uint32_t> slots,
                                          std::string_view key) noexcept {
    if (seeds.empty() || slots.empty()) return kEmptySlot;
    const std::uint64_t h = key_hash(key);
    return slots[slot_of(h, seeds[bucket_of(h, seeds.size())], slots.size())];
}

// Builds the tables for distinct keys (at most 2^32 - 1); throws std::invalid_argument on
// a duplicate.
PerfectHashTables build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace korvana::shell
