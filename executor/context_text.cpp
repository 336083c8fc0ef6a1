#include "executor/context_text.h"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

namespace kelvra {

namespace {

void icu_lower_into(std::string_view utf8, std::string& out) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    out.clear();
    text.toUTF8String(out);
}

// Lowers all-ASCII text into `out`; false at the first byte that is not
// ASCII, `out` then holding a part.
bool ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    std::size_t i = 0;
    // Eight bytes at a time: with no high bit set, adding 0x3F to a byte
    // sets its high bit from 'A' on and adding 0x25 from 'Z' + 1 on, with
    // no carry into the next byte; the difference marks the capitals.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; text.size() - i >= 8; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & kHigh) != 0) return false;
        const std::uint64_t from_a = (word + 0x3F3F3F3F3F3F3F3FULL) & kHigh;
        const std::uint64_t past_z = (word + 0x2525252525252525ULL) & kHigh;
        word |= (from_a & ~past_z) >> 2;
        std::memcpy(out.data() + i, &word, sizeof word);
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return true;
}

void unicode_lower_into(std::string_view utf8, std::string& out) {
    // For ASCII the full mapping is the ASCII one; other code points (the
    // Kelvin sign, dotted capital I) can lower to ASCII, so only all-ASCII
    // text takes the short road, found out while it is being lowered.
    if (!ascii_lower_into(utf8, out)) icu_lower_into(utf8, out);
}

}  // namespace

std::vector<std::string_view> split_search_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    split_search_lines(text, lines);
    return lines;
}

void split_search_lines(std::string_view text, std::vector<std::string_view>& lines) {
    lines.clear();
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

void find_matching_lines(std::string_view text, const std::vector<std::string_view>& lines,
                         std::string_view lowered_query, std::size_t max_matches,
                         std::string& scratch, std::vector<std::size_t>& out) {
    if (out.size() >= max_matches) return;
    if (lowered_query.empty() || !ascii_lower_into(text, scratch)) {
        for (std::size_t i = 0; i < lines.size() && out.size() < max_matches; ++i) {
            if (line_contains_lowered(lines[i], lowered_query, scratch)) out.push_back(i);
        }
        return;
    }
    // Lowering ASCII keeps every byte in place, so a hit in the lowered
    // text is a hit in the line that holds it whole; one that runs over a
    // line end belongs to no line.
    const std::string_view lowered(scratch);
    const auto start_of = [&](std::size_t i) {
        return static_cast<std::size_t>(lines[i].data() - text.data());
    };
    std::size_t line = 0;
    std::size_t from = 0;
    while (line < lines.size() && out.size() < max_matches) {
        const std::size_t hit = lowered.find(lowered_query, from);
        if (hit == std::string_view::npos) break;
        const std::size_t hit_end = hit + lowered_query.size();
        while (line < lines.size() && start_of(line) + lines[line].size() < hit_end) ++line;
        if (line == lines.size()) break;
        if (start_of(line) > hit) {
            // Began before this line: look again one byte on.
            from = hit + 1;
            continue;
        }
        out.push_back(line);
        from = start_of(line) + lines[line].size();
        ++line;
    }
}

}  // namespace kelvra
