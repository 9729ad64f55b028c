/*
 * Follows an asset from its key to its bytes: the perfect hash picks a slot, the entry found there
 * locates a Brotli stream, and read returns it decompressed or nothing. The hash and Brotli tests
 * call those functions directly. A TestStore fixture then joins them in a small store with one
 * damaged stream, and the last tests run over the table built into the program. Those need the web
 * folder named by KORVANA_WEB_DIR to match the one the table was generated from.
 */
#include "asset_store.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "perfect_hash.hpp"
#include "test_store.hpp"

namespace korvana::shell {
namespace {

using testing::compress;

TEST(PerfectHash, EveryGeneratedKeyFindsItsOwnEntry) {
    const AssetStore store(builtin_asset_table());
    ASSERT_FALSE(store.entries().empty());
    for (const AssetEntry& entry : store.entries()) {
        // Addresses are compared, so find must return the element inside the store's own entries;
        // the loop variable has to stay a reference, as a copy would have another address.
        EXPECT_EQ(store.find(entry.key), &entry) << entry.key;
    }
}

TEST(PerfectHash, MissesFindNothing) {
    const AssetStore store(builtin_asset_table());
    // A perfect hash gives some slot even for an unknown string, so a miss shows only when the
    // keys are compared. These differ from real keys by case, a lost letter or an extra slash.
    for (const char* miss : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/",
                             "/assets", "/assets/", "/nope.js", "//index.html"}) {
        EXPECT_EQ(store.find(miss), nullptr) << miss;
    }
}

TEST(PerfectHash, LargeKeySetsGetOneSlotPerKey) {
    for (std::size_t n : {1u, 2u, 3u, 17u, 5000u}) {
        std::vector<std::string> keys;
        // The running number keeps the keys distinct, as the build requires: i = 8 gives
        // /dir1/file-8.js.
        for (std::size_t i = 0; i < n; ++i)
            keys.push_back("/dir" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".js");
        const auto t = build_perfect_hash(keys);
        std::set<std::uint32_t> seen;
        for (std::uint32_t i = 0; i < n; ++i) {
            // A slot is the key's index in the input list, so entries must be stored in the order
            // in which their keys were passed.
            EXPECT_EQ(perfect_hash_slot(t.seeds, t.slots, keys[i]), i);
            seen.insert(i);
        }
        EXPECT_EQ(seen.size(), n);
    }
}

TEST(PerfectHash, DuplicateKeysAreRefused) {
    EXPECT_THROW(build_perfect_hash({"/a", "/b", "/a"}), std::invalid_argument);
    EXPECT_TRUE(build_perfect_hash({}).slots.empty());
}

// The fixed seed repeats the same bytes on each run. Every third byte is random and the rest come
// from a word, so the data compresses only in part.
std::string sample_bytes(std::size_t n) {
    std::mt19937 rng(7);
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(i % 3 == 0 ? static_cast<char>(rng()) : "korvana"[i % 7]);
    return s;
}

TEST(Brotli, RoundTripsAcrossBufferBoundaries) {
    // Covers empty input, one byte, and one byte either side of 4096; 300000 spans about 73 blocks
    // of that size.
    for (std::size_t n : {0u, 1u, 4095u, 4096u, 4097u, 300000u}) {
        const std::string data = sample_bytes(n);
        const auto out = brotli_decompress(compress(data));
        ASSERT_TRUE(out.has_value()) << n;
        EXPECT_EQ(std::string(out->begin(), out->end()), data) << n;
    }
}

TEST(Brotli, DamagedStreamsAreReportedNotReturned) {
    const auto good = compress(sample_bytes(20000));
    auto bad_header = good;
    bad_header[0] = bad_header[1] = bad_header[2] = 0xFF;
    const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
    auto trailing = good;
    // Even a complete stream is refused when a byte follows it.
    trailing.push_back(0);
    const std::vector<std::uint8_t> garbage{'n', 'o', 't', ' ', 'b', 'r'};
    for (const auto& stream :
         std::vector<std::vector<std::uint8_t>>{bad_header, truncated, trailing, garbage}) {
        EXPECT_FALSE(brotli_decompress(stream).has_value());
    }
}

TEST(AssetStore, ReadsDecompressAndCorruptEntriesCountAsMissing) {
    // The store points into the fixture's blob, so the fixture must outlive it.
    const testing::TestStore fixture({{"/a.txt", "alpha"}, {"/b.txt", "beta"}}, {"/b.txt"});
    const AssetStore store = fixture.store();
    const auto a = store.read("/a.txt");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::string(a->begin(), a->end()), "alpha");
    // find consults only the table, so the damaged entry is still found; read fails on its stream
    // and answers as it does for the unknown /c.txt.
    EXPECT_NE(store.find("/b.txt"), nullptr);
    EXPECT_FALSE(store.read("/b.txt").has_value());
    EXPECT_FALSE(store.read("/c.txt").has_value());
}

std::string sha256_digest(const std::vector<std::uint8_t>& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    // 32 digest bytes become 44 Base64 characters plus a terminating zero, which fits in 64.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(BuiltinStore, EveryEntryDecompressesAndScriptsCarryTheirDigest) {
    const AssetStore store(builtin_asset_table());
    for (const AssetEntry& entry : store.entries()) {
        ASSERT_EQ(entry.key.front(), '/') << entry.key;
        const auto bytes = store.read(entry.key);
        ASSERT_TRUE(bytes.has_value()) << entry.key;
        if (entry.key.ends_with(".js")) {
            // The digest covers the decompressed script, not the stored stream, and includes the
            // single quotes.
            EXPECT_EQ(entry.script_digest, sha256_digest(*bytes)) << entry.key;
        } else {
            EXPECT_TRUE(entry.script_digest.empty()) << entry.key;
        }
    }
}

TEST(BuiltinStore, HoldsTheWebIconsByteForByte) {
    const AssetStore store(builtin_asset_table());
    for (const char* key : {"/assets/favicon-32.png", "/assets/apple-touch-icon.png",
                            "/assets/icon-192.png", "/assets/icon-512.png"}) {
        std::ifstream in(std::string(KORVANA_WEB_DIR) + key, std::ios::binary);
        const std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(in),
                                                std::istreambuf_iterator<char>()};
        const auto stored = store.read(key);
        ASSERT_TRUE(stored.has_value()) << key;
        EXPECT_EQ(*stored, on_disk) << key;
    }
}

}  // namespace
}  // namespace korvana::shell
