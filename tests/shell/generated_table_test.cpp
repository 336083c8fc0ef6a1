// The table the build made from the front-end folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "shell/application_context.h"
#include "shell/embedded_assets.h"

namespace kelvra::shell {
namespace {

std::string csp_hash_of(std::string text) {
    std::string normalized;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized += text[i];
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(normalized.data(), normalized.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(GeneratedTable, HoldsThePageAndEveryEntryDecodes) {
    EmbeddedAssetTable table = embedded_asset_table();
    ASSERT_TRUE(lookup_asset(table, "/index.html"));
    auto listed = list_assets(table);
    ASSERT_FALSE(listed.empty());
    for (const auto& [key, stored] : listed) {
        ASSERT_TRUE(key.starts_with("/")) << key;
        EXPECT_FALSE(key.starts_with("/tests/")) << key;
        EXPECT_EQ(key.find("node_modules"), std::string_view::npos) << key;
        auto content = lookup_asset(table, key);
        ASSERT_TRUE(content) << key;
        EXPECT_LE(stored.size(), content->size() + 16) << key;
    }
}

TEST(GeneratedTable, ListsOneScriptHashForEveryScriptFile) {
    EmbeddedAssetTable table = embedded_asset_table();
    std::size_t scripts = 0;
    for (const auto& [key, stored] : list_assets(table)) {
        if (!key.ends_with(".js") && !key.ends_with(".mjs")) continue;
        ++scripts;
        std::string expected = csp_hash_of(*lookup_asset(table, key));
        EXPECT_EQ(expected.size(), 53u);
        auto hashes = page_csp_hashes(table, "/index.html");
        EXPECT_TRUE(std::any_of(hashes.begin(), hashes.end(), [&](const CspHash& h) {
            return h.source == expected;
        })) << key;
    }
    EXPECT_EQ(table.global_hashes.size(), scripts);
    auto served = serve_asset(table, "/", kContentSecurityPolicy);
    ASSERT_TRUE(served && served->csp);
    for (const auto& hash : table.global_hashes) {
        EXPECT_NE(served->csp->find(std::string(hash.source)), std::string::npos);
    }
}

TEST(GeneratedTable, PageHashMapSharesTheAssetMapKey) {
    EmbeddedAssetTable table = embedded_asset_table();
    EXPECT_EQ(table.pages.hash_key, table.assets.hash_key);
    EXPECT_EQ(table.assets.displacements.size(), (table.assets.entries.size() + 4) / 5);
}

}  // namespace
}  // namespace kelvra::shell
