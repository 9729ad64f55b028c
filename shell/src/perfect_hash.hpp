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

// 64-bit FNV-1a over the key, started from a seed-dependent basis and finished with a
// mixing step so that nearby seeds give unrelated slots.
constexpr std::uint64_t perfect_hash(std::string_view key, std::uint32_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (std::uint64_t{seed} * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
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
  const auto bucket = perfect_hash(key, 0) % seeds.size();
  const auto slot = perfect_hash(key, seeds[bucket]) % slots.size();
  return slots[slot];
}

// Builds the tables for distinct keys; throws std::invalid_argument on a duplicate.
PerfectHashTables build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace korvana::shell
