// Build step: compresses the front end's files with Brotli and writes the C++
// source of the embedded asset table, with the content-security-policy hashes
// of its scripts. Usage: kelvra-asset-generator <front-end folder> <output.cpp>
//
// Every regular file under the folder joins the table, except the folders
// "tests" at the top and "node_modules" anywhere (test tools, not the page),
// and names starting with ".". The output is reproducible: files are sorted,
// and the hash key comes from a fixed sequence.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.h"

namespace fs = std::filesystem;
using kelvra::shell::build_perfect_hash;
using kelvra::shell::build_perfect_hash_with_key;
using kelvra::shell::PerfectHashLayout;

namespace {

struct Asset {
    std::string key;
    std::string plain;
    std::string stored;
};

std::string lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string base64(const unsigned char* data, std::size_t size) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        unsigned value = data[i] << 16;
        if (i + 1 < size) value |= data[i + 1] << 8;
        if (i + 2 < size) value |= data[i + 2];
        out += kAlphabet[(value >> 18) & 63];
        out += kAlphabet[(value >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(value >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[value & 63] : '=';
    }
    return out;
}

// The hash-source form: 'sha256-<base64 of the digest>' over the text with
// every CR LF turned into LF.
std::string csp_sha256(const std::string& text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalized += text[i];
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(normalized.data(), normalized.size(), digest, &length, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, length) + "'";
}

std::string compress(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

// Bodies of <script> elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string attributes = low.substr(pos + 7, tag_end - pos - 7);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = false;
        for (std::size_t at = attributes.find("src"); at != std::string::npos;
             at = attributes.find("src", at + 1)) {
            bool starts = at == 0 || attributes[at - 1] == ' ' || attributes[at - 1] == '\t' ||
                          attributes[at - 1] == '\n';
            std::size_t after = at + 3;
            while (after < attributes.size() && attributes[after] == ' ') ++after;
            if (starts && (after >= attributes.size() || attributes[after] == '=')) has_src = true;
        }
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 1;
    }
    return out;
}

std::string bytes_literal(const std::string& bytes) {
    std::ostringstream out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n    ";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    return out.str();
}

std::string string_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool skipped(const fs::path& relative) {
    auto first = relative.begin();
    if (first != relative.end() && *first == "tests") return true;
    for (const auto& part : relative) {
        std::string name = part.string();
        if (name == "node_modules" || (!name.empty() && name[0] == '.')) return true;
    }
    return false;
}

// The page reads the publication origin from one meta element; the build's
// setting replaces the value written in the source, so the page and the
// shell's readiness report always name the same endpoint.
std::string with_publication_origin(std::string html, const std::string& origin) {
    static const std::string kMarker = "name=\"kelvra-publication-origin\" content=\"";
    const auto start = html.find(kMarker);
    if (start == std::string::npos) return html;
    const auto value = start + kMarker.size();
    const auto end = html.find('"', value);
    if (end == std::string::npos) return html;
    std::string escaped;
    for (char c : origin) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    html.replace(value, end - value, escaped);
    return html;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: kelvra-asset-generator <front-end folder> <output.cpp> [publication "
                     "origin]\n";
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<Asset> assets;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        fs::path relative = fs::relative(it->path(), root);
        if (skipped(relative)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        if (!in && !in.eof()) {
            std::cerr << "cannot read " << it->path() << "\n";
            return 1;
        }
        Asset asset;
        asset.key = "/" + relative.generic_string();
        asset.plain = content.str();
        if (argc == 4 && asset.key == "/index.html") {
            asset.plain = with_publication_origin(std::move(asset.plain), argv[3]);
        }
        asset.stored = compress(asset.plain);
        if (asset.stored.empty() && !asset.plain.empty()) {
            std::cerr << "cannot compress " << it->path() << "\n";
            return 1;
        }
        assets.push_back(std::move(asset));
    }
    if (error) {
        std::cerr << "cannot list " << root << ": " << error.message() << "\n";
        return 1;
    }
    std::sort(assets.begin(), assets.end(),
              [](const Asset& a, const Asset& b) { return a.key < b.key; });

    std::vector<std::string> keys;
    for (const auto& asset : assets) keys.push_back(asset.key);
    auto layout = build_perfect_hash(keys, 0x6b656c7672612d31ULL);
    if (!layout) {
        std::cerr << "cannot build the asset map\n";
        return 1;
    }

    std::vector<std::string> global_hashes;
    struct Page {
        std::string key;
        std::vector<std::string> hashes;
    };
    std::vector<Page> pages;
    for (const auto& asset : assets) {
        std::string low = lower(asset.key);
        if (ends_with(low, ".js") || ends_with(low, ".mjs"))
            global_hashes.push_back(csp_sha256(asset.plain));
        if (ends_with(asset.key, ".html")) {
            Page page{asset.key, {}};
            for (const auto& script : inline_scripts(asset.plain))
                page.hashes.push_back(csp_sha256(script));
            pages.push_back(std::move(page));
        }
    }
    std::vector<std::string> page_keys;
    for (const auto& page : pages) page_keys.push_back(page.key);
    auto page_layout = build_perfect_hash_with_key(page_keys, layout->hash_key);
    if (!page_layout) {
        std::cerr << "cannot build the page-hash map with the asset map's key\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by kelvra-asset-generator from the front-end folder. Do not edit.\n"
        << "#include \"shell/embedded_assets.h\"\n\nnamespace kelvra::shell {\nnamespace {\n\n";
    std::size_t total_plain = 0, total_stored = 0;
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "// " << assets[i].key << ": " << assets[i].plain.size() << " bytes, stored "
            << assets[i].stored.size() << "\n";
        out << "alignas(8) const unsigned char kAsset" << i << "[] = {"
            << bytes_literal(assets[i].stored) << (assets[i].stored.empty() ? "0" : "") << "\n};\n";
        total_plain += assets[i].plain.size();
        total_stored += assets[i].stored.size();
    }
    out << "\n// " << assets.size() << " assets: " << total_plain << " bytes, stored "
        << total_stored << "\n";

    auto write_displacements = [&](const char* name, const PerfectHashLayout& l) {
        out << "const Displacement " << name << "[] = {";
        for (const auto& d : l.displacements) out << "{" << d.d1 << "u, " << d.d2 << "u}, ";
        if (l.displacements.empty()) out << "{0u, 0u}";
        out << "};\n";
    };
    write_displacements("kAssetDisplacements", *layout);

    std::vector<std::size_t> asset_in_slot(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) asset_in_slot[layout->slot_of_key[i]] = i;
    out << "const AssetEntry kAssets[] = {\n";
    for (std::size_t slot = 0; slot < assets.size(); ++slot) {
        std::size_t i = asset_in_slot[slot];
        out << "    {" << string_literal(assets[i].key) << ", {reinterpret_cast<const char*>(kAsset"
            << i << "), " << assets[i].stored.size() << "u}},\n";
    }
    if (assets.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n";

    out << "const CspHash kGlobalHashes[] = {\n";
    for (const auto& hash : global_hashes)
        out << "    {CspHashKind::Script, " << string_literal(hash) << "},\n";
    if (global_hashes.empty()) out << "    {CspHashKind::Script, \"\"},\n";
    out << "};\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        out << "const CspHash kPageHashes" << p << "[] = {\n";
        for (const auto& hash : pages[p].hashes)
            out << "    {CspHashKind::Script, " << string_literal(hash) << "},\n";
        if (pages[p].hashes.empty()) out << "    {CspHashKind::Script, \"\"},\n";
        out << "};\n";
    }
    write_displacements("kPageDisplacements", *page_layout);
    std::vector<std::size_t> page_in_slot(pages.size());
    for (std::size_t p = 0; p < pages.size(); ++p) page_in_slot[page_layout->slot_of_key[p]] = p;
    out << "const PageHashEntry kPages[] = {\n";
    for (std::size_t slot = 0; slot < pages.size(); ++slot) {
        std::size_t p = page_in_slot[slot];
        out << "    {" << string_literal(pages[p].key) << ", {kPageHashes" << p << ", "
            << pages[p].hashes.size() << "u}},\n";
    }
    if (pages.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n}  // namespace\n\n";

    out << "EmbeddedAssetTable embedded_asset_table() {\n"
        << "    EmbeddedAssetTable table;\n"
        << "    table.assets.hash_key = " << layout->hash_key << "ull;\n"
        << "    table.assets.displacements = {kAssetDisplacements, " << layout->displacements.size()
        << "u};\n"
        << "    table.assets.entries = {kAssets, " << assets.size() << "u};\n"
        << "    table.global_hashes = {kGlobalHashes, " << global_hashes.size() << "u};\n"
        << "    table.pages.hash_key = " << page_layout->hash_key << "ull;\n"
        << "    table.pages.displacements = {kPageDisplacements, "
        << page_layout->displacements.size() << "u};\n"
        << "    table.pages.entries = {kPages, " << pages.size() << "u};\n"
        << "    return table;\n}\n\n}  // namespace kelvra::shell\n";

    std::string text = out.str();
    std::string temp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            std::cerr << "cannot write " << temp << "\n";
            return 1;
        }
    }
    fs::rename(temp, argv[2], error);
    if (error) {
        std::cerr << "cannot rename " << temp << ": " << error.message() << "\n";
        return 1;
    }
    return 0;
}
