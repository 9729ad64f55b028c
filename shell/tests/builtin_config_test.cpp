// The built-in copy of the pages carries the config.js that the build configured for the
// program's backend, not the web folder's placeholder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "asset_store.hpp"

namespace korvana::shell {
namespace {

TEST(BuiltinStore, CarriesTheConfiguredClientConfiguration) {
    std::ifstream in(KORVANA_CONFIG_JS, std::ios::binary);
    ASSERT_TRUE(in) << KORVANA_CONFIG_JS;
    const std::string configured{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const AssetStore store(builtin_asset_table());
    const auto stored = store.read("/config.js");
    ASSERT_TRUE(stored.has_value());
    const std::string text(stored->begin(), stored->end());
    EXPECT_EQ(text, configured);
    EXPECT_EQ(text.find("YOUR-PROJECT-REF"), std::string::npos);
    EXPECT_NE(text.find("window.ZEVEVE_CONFIG"), std::string::npos);
}

}  // namespace
}  // namespace korvana::shell
