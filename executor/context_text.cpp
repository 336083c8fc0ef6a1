#include "executor/context_text.h"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace kelvra {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
}

void unicode_lower_into(std::string_view utf8, std::string& out) {
    // For ASCII the full mapping is the ASCII one; other code points (the
    // Kelvin sign, dotted capital I) can lower to ASCII, so only all-ASCII
    // text takes the short road.
    if (is_ascii(utf8)) {
        ascii_lower_into(utf8, out);
        return;
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    out.clear();
    text.toUTF8String(out);
}

}  // namespace

std::vector<std::string_view> split_search_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

std::string unicode_lower(std::string_view utf8) {
    std::string out;
    unicode_lower_into(utf8, out);
    return out;
}

std::string_view utf8_prefix(std::string_view utf8, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Continuation bytes (10xxxxxx) belong to the code point before them.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        if (count == limit) return utf8.substr(0, i);
        ++count;
    }
    return utf8;
}

bool line_contains_lowered(std::string_view line, std::string_view lowered_query,
                           std::string& scratch) {
    unicode_lower_into(line, scratch);
    // Byte search is code point search on well-formed UTF-8: a match cannot
    // start inside a sequence, since lead and continuation bytes differ.
    return std::string_view(scratch).find(lowered_query) != std::string_view::npos;
}

}  // namespace kelvra
