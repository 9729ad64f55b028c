// An asset store made at test time from (key, content) pairs, compressed like the
// generator does, so that tests can shape the store (no landing page, a corrupt entry).
#pragma once

#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "asset_store.hpp"
#include "perfect_hash.hpp"

namespace korvana::shell::testing {

inline std::vector<std::uint8_t> compress(std::string_view data) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                          reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
    out.resize(size);
    return out;
}

class TestStore {
public:
    // `corrupt` lists keys whose stored stream is damaged after compression.
    explicit TestStore(const std::map<std::string, std::string>& files,
                       const std::vector<std::string>& corrupt = {}) {
        for (const auto& [key, content] : files) {
            keys_.push_back(key);
            auto stored = compress(content);
            for (const auto& c : corrupt)
                if (c == key) stored.pop_back();  // a truncated stream
            entries_.push_back(AssetEntry{{},
                                          static_cast<std::uint32_t>(blob_.size()),
                                          static_cast<std::uint32_t>(stored.size()),
                                          static_cast<std::uint32_t>(content.size()),
                                          {}});
            blob_.insert(blob_.end(), stored.begin(), stored.end());
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) entries_[i].key = keys_[i];
        tables_ = build_perfect_hash(keys_);
    }
    AssetStore store() const {
        return AssetStore(AssetTable{blob_.data(), entries_, tables_.seeds, tables_.slots});
    }

private:
    std::vector<std::string> keys_;
    std::vector<AssetEntry> entries_;
    std::vector<std::uint8_t> blob_;
    PerfectHashTables tables_;
};

}  // namespace korvana::shell::testing
