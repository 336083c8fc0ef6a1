#pragma once
// Small text helpers shared by both programs.

#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD; never fails.
std::string to_valid_utf8(std::string_view bytes);

// Removes Unicode white space (the White_Space property) from both ends.
// Input that is not valid UTF-8 is trimmed of ASCII white space only at the
// ill-formed end.
std::string trim_unicode(std::string_view text);
// The same, as a view into `text` (no copy).
std::string_view trim_unicode_view(std::string_view text);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::string_view bytes);

// True when the text is exactly `length` characters of 0-9a-f.
bool is_lower_hex(std::string_view text, size_t length);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

// The system's text for an errno value.
std::string system_error_text(int error_number);

// Whether a call failed because the process (EMFILE) or the system (ENFILE)
// had no file descriptor left: a failure of the caller itself, which says
// nothing of the file it meant to open.
bool is_out_of_descriptors(int error_number);

// The non-empty components of a slash-separated path ("/a//b/" gives "a" and
// "b"); with `skip_dot`, "." components are left out too.
std::vector<std::string_view> path_components(std::string_view path, bool skip_dot = false);

}  // namespace kelvra
