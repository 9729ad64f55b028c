// Asset lookup against the number of entries: the shell's perfect-hash lookup in a store
// the size of the web folder and in one a thousand times larger, with std::map (whose cost
// grows with the size) as the yardstick measured in the same run. Both stores are asked
// for the same 64 keys, so that the working set (and the cache) is alike and only the
// lookup itself differs. Prints nanoseconds per lookup and the ratios large / small.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "asset_store.hpp"
#include "perfect_hash.hpp"

namespace {

using korvana::shell::AssetEntry;
using korvana::shell::AssetStore;
using korvana::shell::AssetTable;

struct Fixture {
    std::vector<std::string> keys;
    std::vector<AssetEntry> entries;
    korvana::shell::PerfectHashTables tables;
    std::map<std::string, std::size_t, std::less<>> ordered;

    explicit Fixture(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            keys.push_back("/vendor/lib" + std::to_string(i % 97) + "/file-" + std::to_string(i) +
                           ".js");
        for (std::size_t i = 0; i < n; ++i) {
            entries.push_back(AssetEntry{keys[i], 0, 0, 0, {}});
            ordered.emplace(keys[i], i);
        }
        tables = korvana::shell::build_perfect_hash(keys);
    }
};

template <typename Lookup>
double ns_per_lookup(const Fixture& f, Lookup lookup) {
    constexpr std::size_t kLookups = 4'000'000;
    std::size_t found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kLookups; ++i) found += lookup(f.keys[(i * 7919) % 64]);
    const auto end = std::chrono::steady_clock::now();
    if (found != kLookups) std::fprintf(stderr, "lookup failed\n");
    return std::chrono::duration<double, std::nano>(end - start).count() / kLookups;
}

}  // namespace

int main() {
    const Fixture small(64), large(64'000);
    auto perfect = [](const Fixture& f) {
        const AssetStore store(AssetTable{nullptr, f.entries, f.tables.seeds, f.tables.slots});
        return ns_per_lookup(
            f, [&](const std::string& k) { return store.find(k) != nullptr ? 1 : 0; });
    };
    auto ordered = [](const Fixture& f) {
        return ns_per_lookup(f,
                             [&](const std::string& k) { return f.ordered.count(k) != 0 ? 1 : 0; });
    };
    const double p_small = perfect(small), p_large = perfect(large);
    const double m_small = ordered(small), m_large = ordered(large);
    std::printf(
        "asset lookup, perfect hash: %.1f ns (64 entries), %.1f ns (64000 entries), ratio %.2f\n",
        p_small, p_large, p_large / p_small);
    std::printf("asset lookup, std::map yardstick: %.1f ns, %.1f ns, ratio %.2f\n", m_small,
                m_large, m_large / m_small);
    return 0;
}
