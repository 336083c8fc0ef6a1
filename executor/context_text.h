#pragma once
// Text rules of the workspace search: line splitting, full Unicode
// lower-casing and the match preview. All inputs are valid UTF-8 (the search
// skips files that are not).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

inline constexpr std::size_t kSearchPreviewCodePoints = 240;

// Lines end at LF; a CR right before the LF belongs to the line end; a CR
// anywhere else is text. A final LF adds no empty line; an empty text has no
// lines. The views point into `text`.
std::vector<std::string_view> split_search_lines(std::string_view text);
// The same into `lines` (cleared first), whose storage is reused between files.
void split_search_lines(std::string_view text, std::vector<std::string_view>& lines);

// The full Unicode lower-case mapping of the root locale (one code point may
// become several, "İ" -> "i̇"). Ill-formed input is mapped as ICU reads it,
// with U+FFFD for the bad bytes.
std::string unicode_lower(std::string_view utf8);

// The first `limit` code points of a valid UTF-8 line, unchanged.
std::string_view utf8_prefix(std::string_view utf8, std::size_t limit);

// Whether the lower-cased `line` contains `lowered_query` (itself already
// lower-cased). `scratch` is reused between calls to spare allocations.
bool line_contains_lowered(std::string_view line, std::string_view lowered_query,
                           std::string& scratch);

// Appends to `out` the 0-based numbers of the lines (`lines`, split from
// `text` by split_search_lines) that line_contains_lowered would accept,
// in order, until `out` holds `max_matches`. All-ASCII text is lowered and
// searched as a whole; other text line by line.
void find_matching_lines(std::string_view text, const std::vector<std::string_view>& lines,
                         std::string_view lowered_query, std::size_t max_matches,
                         std::string& scratch, std::vector<std::size_t>& out);

}  // namespace kelvra
