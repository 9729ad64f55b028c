/*
 * Searches for one seed per bucket so that the keys of all buckets land in distinct slots. Keys
 * are hashed once and grouped by bucket, then the buckets are placed one after another against the
 * slots already taken. The hash, bucket and slot functions are the ones the lookup uses, so
 * changing any of them invalidates tables built earlier.
 */
#include "perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace korvana::shell {

PerfectHashTables build_perfect_hash(const std::vector<std::string>& keys) {
    PerfectHashTables t;
    const std::size_t n = keys.size();
    if (n == 0) return t;
    // About two keys per bucket and a quarter of the slots spare keep the seed search short.
    const std::size_t bucket_count = (n + 1) / 2;
    // For 8 keys this gives 4 buckets and 8 + 2 + 1 = 11 slots; the final 1 keeps a spare slot
    // even for tiny sets.
    const std::size_t slot_count = n + n / 4 + 1;
    t.seeds.assign(bucket_count, 0);
    t.slots.assign(slot_count, kEmptySlot);

    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
    for (std::uint32_t i = 0; i < n; ++i) {
        hashes[i] = key_hash(keys[i]);
        buckets[bucket_of(hashes[i], bucket_count)].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    // Fullest buckets first, while most slots are still free.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    std::vector<std::size_t> wanted;
    for (std::size_t b : order) {
        const auto& members = buckets[b];
        // The order is by falling size, so all remaining buckets are empty too. They keep seed 0,
        // and a lookup that falls into one may still reach another key's slot, which the caller's
        // comparison rejects.
        if (members.empty()) break;
        // Keys with equal hashes collide under every seed: refuse them up front.
        for (std::size_t x = 0; x < members.size(); ++x)
            for (std::size_t y = x + 1; y < members.size(); ++y)
                if (hashes[members[x]] == hashes[members[y]]) {
                    if (keys[members[x]] == keys[members[y]])
                        throw std::invalid_argument("perfect hash: duplicate key " +
                                                    keys[members[x]]);
                    throw std::runtime_error("perfect hash: 64-bit hash collision between " +
                                             keys[members[x]] + " and " + keys[members[y]]);
                }
        // Seeds start at 1, so reaching 0 means the 32-bit counter has wrapped and every seed was
        // tried.
        for (std::uint32_t seed = 1;; ++seed) {
            if (seed == 0) throw std::runtime_error("perfect hash: no seed found");
            wanted.clear();
            bool fits = true;
            for (std::uint32_t i : members) {
                const std::size_t slot = slot_of(hashes[i], seed, slot_count);
                if (t.slots[slot] != kEmptySlot ||
                    std::find(wanted.begin(), wanted.end(), slot) != wanted.end()) {
                    fits = false;
                    break;
                }
                wanted.push_back(slot);
            }
            if (!fits) continue;
            // Slots are written only once the whole bucket fits, so a rejected seed leaves nothing
            // to undo.
            for (std::size_t k = 0; k < members.size(); ++k) t.slots[wanted[k]] = members[k];
            t.seeds[b] = seed;
            break;
        }
    }
    return t;
}

}  // namespace korvana::shell
