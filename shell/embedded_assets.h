#pragma once
// The front end carried inside the program: Brotli streams in a perfect-hash
// table made at build time (shell/tools/generate_assets.cpp), plus the
// content-security-policy hashes of its scripts. The table is immutable and
// read by any thread without a lock; every lookup decodes afresh into a
// buffer of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_hash.h"

namespace kelvra::shell {

struct AssetEntry {
    std::string_view key;     // "/index.html"
    std::string_view stored;  // the Brotli stream
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string_view source;  // 'sha256-<base64>', quotes included (53 characters)
};

struct PageHashEntry {
    std::string_view key;  // an HTML page's asset key
    std::span<const CspHash> hashes;
};

template <class Entry>
struct PerfectHashMap {
    std::uint64_t hash_key = 0;
    std::span<const Displacement> displacements;
    std::span<const Entry> entries;

    const Entry* find(std::string_view key) const {
        auto slot = perfect_hash_slot(key, hash_key, displacements.data(), displacements.size(),
                                      entries.size());
        if (!slot) return nullptr;
        const Entry& entry = entries[*slot];
        return entry.key == key ? &entry : nullptr;
    }
};

struct EmbeddedAssetTable {
    PerfectHashMap<AssetEntry> assets;
    std::span<const CspHash> global_hashes;
    PerfectHashMap<PageHashEntry> pages;
};

// The table the build step generated from desktop/.
EmbeddedAssetTable embedded_asset_table();

// The decoded content of `key`, or nullopt when absent or undecodable.
std::optional<std::string> lookup_asset(const EmbeddedAssetTable& table, std::string_view key);

// Every entry as (key, stored bytes), in slot order.
std::vector<std::pair<std::string_view, std::string_view>> list_assets(
    const EmbeddedAssetTable& table);

// The global hashes followed by the page's own.
std::vector<CspHash> page_csp_hashes(const EmbeddedAssetTable& table, std::string_view page_key);

// Decodes one Brotli stream (pieces of 4 KiB in, growth of at most 4 KiB out).
std::optional<std::string> decode_brotli(std::string_view stored);

// The policy with the hashes added: script kinds to script-src, style kinds
// to style-src. A directive that is missing is added with default-src's
// sources in front of the hashes.
std::string content_security_policy_with_hashes(std::string_view policy,
                                                std::span<const CspHash> hashes);

// The content type of a served asset, from its content and the path.
std::string asset_content_type(std::string_view path, std::string_view content);

// "%2e" -> "."; a malformed escape stays as written; invalid UTF-8 becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

struct ServedAsset {
    std::string key;  // the key that was found
    std::string bytes;
    std::string content_type;
    std::optional<std::string> csp;  // only for HTML pages
};

// The request path as the web view gives it ("/", "/app.js", "/chat").
// Error: "asset not found: {path}".
[[nodiscard]] std::expected<ServedAsset, std::string> serve_asset(const EmbeddedAssetTable& table,
                                                                  std::string_view path,
                                                                  std::string_view policy);

}  // namespace kelvra::shell
