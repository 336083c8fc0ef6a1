/*
 * Answers page requests from a table of brotli-compressed files held in memory. serve_asset turns
 * the request path into a table key, tries fallback keys until one decodes, picks a content type
 * and, for HTML, merges the page's hashes into the content security policy. Nothing is cached:
 * each lookup decodes the stored bytes again. Failures come back as an empty optional or an error
 * text, not as partial data.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "protocol/text.h"

namespace kelvra::shell {
namespace {

// Size of both the input slices and the output buffer in decode_brotli.
constexpr std::size_t kPiece = 4096;
// Nothing we ship comes near this; it only stops a corrupted stream from
// growing without end.
constexpr std::size_t kMaxDecoded = 64u << 20;

// The length test must come first, since the subtraction would wrap around for a text shorter than
// the tail.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Looks only at the last path segment, so a dot in a directory name does not count: "v1.2/app"
// gives nothing, "fonts/A.WOFF2" gives "woff2". A trailing dot gives nothing too.
std::string extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    return ascii_lower(name.substr(dot + 1));
}

// Returns -1 for a character that is no hex digit; callers must test before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The result is a view into the given text and lives no longer than it.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Feeds the input in slices and drains the output after each; the decoder state carries over
// between them. An input of 10000 bytes goes in as 4096, 4096 and 1808. Truncated, corrupt,
// oversized or empty input yields nothing.
std::optional<std::string> decode_brotli(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(stored.size());
    std::size_t consumed = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        std::size_t piece = std::min(kPiece, stored.size() - consumed);
        const auto* next_in = reinterpret_cast<const uint8_t*>(stored.data() + consumed);
        std::size_t avail_in = piece;
        // One slice can expand to far more than the buffer holds, so the decoder is called again
        // until it stops asking for room.
        do {
            std::array<uint8_t, kPiece> buffer;
            uint8_t* next_out = buffer.data();
            std::size_t avail_out = buffer.size();
            result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                   &next_out, nullptr);
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
            // Checked after each append, so the text can pass the limit by at most one buffer
            // before decoding stops.
            if (out.size() > kMaxDecoded) return std::nullopt;
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // Counts only what the decoder took; on success, unread bytes left in the slice thus show
        // up as a mismatch below.
        consumed += piece - avail_in;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean it is not what we stored.
            if (consumed != stored.size()) return std::nullopt;
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (consumed >= stored.size()) return std::nullopt;  // ended early
    }
}

// A missing key and a stream that fails to decode look the same to the caller.
std::optional<std::string> lookup_asset(const EmbeddedAssetTable& table, std::string_view key) {
    const AssetEntry* entry = table.assets.find(key);
    if (!entry) return std::nullopt;
    return decode_brotli(entry->stored);
}

// The views point into the table and the values are still compressed.
std::vector<std::pair<std::string_view, std::string_view>> list_assets(
    const EmbeddedAssetTable& table) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const auto& entry : table.assets.entries) out.emplace_back(entry.key, entry.stored);
    return out;
}

// Hashes common to all pages come first, then those of this page. Duplicates may remain; they are
// dropped when the policy is built.
std::vector<CspHash> page_csp_hashes(const EmbeddedAssetTable& table, std::string_view page_key) {
    std::vector<CspHash> out(table.global_hashes.begin(), table.global_hashes.end());
    if (const PageHashEntry* page = table.pages.find(page_key)) {
        out.insert(out.end(), page->hashes.begin(), page->hashes.end());
    }
    return out;
}

// Splits the policy into directives, adds each hash to script-src or style-src, and joins them
// again in their order. With a script hash H, "default-src 'self'; img-src *" becomes "default-src
// 'self'; img-src *; script-src 'self' H".
std::string content_security_policy_with_hashes(std::string_view policy,
                                                std::span<const CspHash> hashes) {
    struct Directive {
        std::string name;
        std::string value;
    };
    std::vector<Directive> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = trim_ascii(policy.substr(start, end - start));
        if (!part.empty()) {
            auto space = part.find_first_of(" \t");
            Directive d;
            // Directive names are case-insensitive in a policy, so they are lowered for the
            // comparisons below.
            d.name = ascii_lower(part.substr(0, space));
            if (space != std::string_view::npos)
                d.value = std::string(trim_ascii(part.substr(space)));
            directives.push_back(std::move(d));
        }
        start = end + 1;
    }
    auto add = [&](const std::string& name, std::string_view source) {
        auto found = std::find_if(directives.begin(), directives.end(),
                                  [&](const Directive& d) { return d.name == name; });
        if (found == directives.end()) {
            auto fallback =
                std::find_if(directives.begin(), directives.end(),
                             [](const Directive& d) { return d.name == "default-src"; });
            // Once script-src or style-src exists, browsers no longer apply default-src to that
            // kind, so its sources are copied in; otherwise adding a hash would revoke what
            // default-src allowed.
            directives.push_back({name, fallback == directives.end() ? "" : fallback->value});
            // The insertion may have moved the vector's storage, so the iterator is taken afresh.
            found = directives.end() - 1;
        }
        if (found->value.find(source) != std::string::npos) return;
        if (!found->value.empty()) found->value += ' ';
        found->value += source;
    };
    for (const auto& hash : hashes) {
        add(hash.kind == CspHashKind::Script ? "script-src" : "style-src", hash.source);
    }
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        if (!d.value.empty()) out += ' ' + d.value;
    }
    return out;
}

// Content outranks the extension: PNG bytes under "logo.jpg" are still image/png. SVG is settled
// by name first because it is text without a fixed signature. What nothing matches is text/html.
std::string asset_content_type(std::string_view path, std::string_view content) {
    if (ends_with(ascii_lower(path), ".svg")) return "image/svg+xml";
    struct Signature {
        std::string_view magic;
        const char* type;
    };
    // Signatures containing zero bytes carry an explicit length, as a plain literal would end at
    // the first zero. The "asm" literal is split because the hex escape would otherwise swallow
    // the "a".
    static constexpr Signature kSignatures[] = {
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"%PDF-", "application/pdf"},
        {std::string_view("\x00"
                          "asm",
                          4),
         "application/wasm"},
    };
    for (const auto& sig : kSignatures) {
        if (content.substr(0, sig.magic.size()) == sig.magic) return sig.type;
    }
    // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped. The length test
    // keeps the second substr within range.
    if (content.size() >= 12 && content.substr(0, 4) == "RIFF" && content.substr(8, 4) == "WEBP") {
        return "image/webp";
    }
    static constexpr std::pair<std::string_view, const char*> kExtensions[] = {
        {"css", "text/css"},          {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"json", "application/json"},
        {"map", "application/json"},  {"html", "text/html"},
        {"htm", "text/html"},         {"ico", "image/vnd.microsoft.icon"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},       {"woff", "font/woff"},
        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},          {"txt", "text/plain"},
        {"wasm", "application/wasm"}, {"xml", "application/xml"},
        {"pdf", "application/pdf"},   {"csv", "text/csv"},
    };
    std::string ext = extension_of(path);
    for (const auto& [name, type] : kExtensions) {
        if (ext == name) return type;
    }
    return "text/html";
}

// Decodes once only: "a%20b" becomes "a b" and "%2541" becomes "%41". An incomplete or non-hex
// escape such as "%4" or "%zz" stays as written. UTF-8 is repaired after decoding, since one
// character may span several escapes.
std::string percent_decode_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size()) {
            int hi = hex_value(path[i + 1]);
            int lo = hex_value(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return to_valid_utf8(out);
}

// For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html", and
// the first that decodes wins. An error comes back only when the root page fails as well.
std::expected<ServedAsset, std::string> serve_asset(const EmbeddedAssetTable& table,
                                                    std::string_view request_path,
                                                    std::string_view policy) {
    std::string_view trimmed = request_path;
    // Removed before decoding, so "/" becomes empty and selects index.html, while an escaped slash
    // at the end is kept.
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = percent_decode_path(trimmed);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    std::string key = "/" + path;
    std::optional<std::string> bytes = lookup_asset(table, key);
    if (!bytes) {
        g_debug("Asset `%s` not found; fallback to %s.html", path.c_str(), path.c_str());
        key = "/" + path + ".html";
        bytes = lookup_asset(table, key);
    }
    if (!bytes) {
        g_debug("Asset `%s` not found; fallback to %s/index.html", path.c_str(), path.c_str());
        key = "/" + path + "/index.html";
        bytes = lookup_asset(table, key);
    }
    if (!bytes) {
        g_debug("Asset `%s` not found; fallback to index.html", path.c_str());
        key = "/index.html";
        bytes = lookup_asset(table, key);
    }
    if (!bytes) return std::unexpected("asset not found: " + path);

    ServedAsset served;
    // Judged by the requested path, not the key found: "settings" served from "/settings.html" has
    // no extension and, without a known signature, falls through to text/html.
    served.content_type = asset_content_type(path, *bytes);
    // Tests the key, because a fallback may have turned an extensionless path into a page; the
    // same key selects that page's hashes. An empty policy leaves the header value unset.
    if (ends_with(key, ".html") && !policy.empty()) {
        auto hashes = page_csp_hashes(table, key);
        served.csp = content_security_policy_with_hashes(policy, hashes);
    }
    served.key = std::move(key);
    served.bytes = std::move(*bytes);
    return served;
}

}  // namespace kelvra::shell
