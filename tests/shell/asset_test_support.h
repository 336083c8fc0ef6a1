/*
 * Compresses chosen files with Brotli and arranges them by perfect hash into an in-memory table
 * that the lookup and serving functions accept. The fixture copies keys and streams into its own
 * storage, lays out the assets, then lays out a second map, under the same hash key, for the
 * single page `/index.html`. The finished table holds views, so the fixture must outlive whatever
 * reads through it.
 */
#pragma once
// Builds small asset tables in memory, the way the build step does, so the
// lookup and serving rules can be tested on chosen content.

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "shell/asset_hash.h"
#include "shell/embedded_assets.h"

namespace kelvra::shell::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

inline std::string brotli(const std::string& plain) {
    // The encoder takes `size` as the capacity of the buffer and overwrites it with the length of
    // the stream, so `out` starts at the upper bound and is cut down afterwards.
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// Owns the storage the table's views point into.
class TableFixture {
  public:
    TableFixture(const std::vector<std::pair<std::string, std::string>>& files,
                 std::vector<CspHash> global = {}, std::vector<CspHash> index_hashes = {})
        : global_(std::move(global)), index_hashes_(std::move(index_hashes)) {
        std::vector<std::string> keys;
        for (const auto& [key, plain] : files) keys.push_back(key);
        auto layout = build_perfect_hash(keys, 42);
        layout_ = *layout;
        entries_.resize(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            keys_.push_back(files[i].first);
            stored_.push_back(brotli(files[i].second));
        }
        // File i goes to slot `slot_of_key[i]`, not to position i. This runs after the loop above
        // so that the views are taken of strings already in their final place.
        for (std::size_t i = 0; i < files.size(); ++i) {
            entries_[layout_.slot_of_key[i]] = AssetEntry{keys_[i], stored_[i]};
        }
        table_.assets.hash_key = layout_.hash_key;
        table_.assets.displacements = layout_.displacements;
        table_.assets.entries = entries_;
        table_.global_hashes = global_;
        page_layout_ = *build_perfect_hash_with_key({"/index.html"}, layout_.hash_key);
        pages_.push_back(PageHashEntry{"/index.html", index_hashes_});
        table_.pages.hash_key = layout_.hash_key;
        table_.pages.displacements = page_layout_.displacements;
        table_.pages.entries = pages_;
    }
    const EmbeddedAssetTable& table() const { return table_; }
    // Replaces a stored stream (to model a corrupted table).
    void corrupt(const std::string& key, std::string stored) {
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] == key) stored_[i] = std::move(stored);
        }
        // Assigning a new string can change both its address and its length, so the entry's view
        // has to be taken again.
        for (auto& entry : entries_) {
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (entry.key == keys_[i]) entry.stored = stored_[i];
            }
        }
    }

  private:
    std::deque<std::string> keys_;
    std::deque<std::string> stored_;
    std::vector<AssetEntry> entries_;
    std::vector<CspHash> global_;
    std::vector<CspHash> index_hashes_;
    std::vector<PageHashEntry> pages_;
    PerfectHashLayout layout_;
    PerfectHashLayout page_layout_;
    EmbeddedAssetTable table_;
};

}  // namespace kelvra::shell::testing
