#pragma once
// The one strict JSON reader for outside input (wire requests, documents,
// status files). Unlike nlohmann's defaults it refuses a byte-order mark,
// duplicate object keys (when asked), and nesting deeper than a limit.
//
// Number classes: a non-negative integer written without fraction or
// exponent is stored as number_unsigned; `-0`, `-5` as number_integer;
// `1.0`, `1e3` and integers beyond 2^64-1 as number_float. So
// `is_unsigned_integer` below is the test for "a whole JSON number >= 0".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_error.h"

namespace kelvra {

// What becomes of a key that one object gives more than once.
enum class RepeatedKey {
    kRefused,  // the text is refused: "duplicate key \"k\""
    kKept,     // the last value stands, like for any other member
    kNoted,    // the last value stands and the key is listed in `noted_repeats`
};

// Where a repeated key stands.
struct JsonKeyPlace {
    std::size_t depth;  // 1 for the members of the outermost value
    // The key whose value the enclosing object is, when that object is a
    // member of an object; null for the outermost value and array elements.
    const std::string* parent_key;
};

struct StrictJsonOptions {
    // When false every repeated key is kept and nothing below is consulted.
    bool refuse_duplicate_keys = true;
    std::size_t max_depth = 64;  // nesting of arrays and objects
    // Follows the limit in the refusal: "nesting deeper than 64" + unit.
    std::string_view depth_unit = "";
    // When set, decides each repeated key by where it stands; without it
    // every repeat is refused. Documents that skip unknown members use it to
    // refuse a repeated known key while tolerating repeats elsewhere.
    std::function<RepeatedKey(const JsonKeyPlace& place, const std::string& key)> repeated_key;
    // Receives the keys the rule answered kNoted for, every occurrence after
    // the first in text order.
    std::vector<std::string>* noted_repeats = nullptr;
};

// "byte-order mark is not allowed" when `text` starts with one; every reader
// of outside JSON text refuses it first.
[[nodiscard]] TextResult<void> refuse_byte_order_mark(std::string_view text);

// Parses exactly one JSON value (surrounding white space allowed). The error
// text says what was wrong ("duplicate key \"x\"", "nesting deeper than 64",
// "byte-order mark is not allowed", or the parser's message).
[[nodiscard]] TextResult<nlohmann::json> parse_strict_json(std::string_view text,
                                                           const StrictJsonOptions& options = {});
[[nodiscard]] TextResult<nlohmann::ordered_json> parse_strict_ordered_json(
    std::string_view text, const StrictJsonOptions& options = {});

template <class Json>
bool is_unsigned_integer(const Json& value) {
    return value.is_number_unsigned();
}

// Compact JSON text that never throws: invalid UTF-8 in strings is written
// with replacement characters.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// Indented by two spaces, for documents written to files.
std::string dump_pretty(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string, exactly as `dump_compact` writes one.
void append_json_string(std::string& out, std::string_view text);

// Writes one compact JSON object straight into a text, for an answer that is
// built often: the text is the one `dump_compact` gives the same document,
// provided the keys come in ascending byte order, as a document keeps them;
// a key out of order throws std::logic_error. Keys are plain ASCII names
// that live as long as the writer (string literals).
class JsonObjectText {
  public:
    explicit JsonObjectText(std::string& out) : out_(out) { out_ += '{'; }
    JsonObjectText& string(std::string_view key, std::string_view value);
    JsonObjectText& number(std::string_view key, uint64_t value);
    JsonObjectText& boolean(std::string_view key, bool value);
    // A member whose value is already JSON text in the compact form.
    JsonObjectText& raw(std::string_view key, std::string_view json_text);
    // A member holding an array of strings.
    JsonObjectText& strings(std::string_view key, std::span<const std::string_view> values);
    void close() { out_ += '}'; }

  private:
    void key(std::string_view name);

    std::string& out_;
    std::string_view last_key_;
    bool first_ = true;
};

}  // namespace kelvra

// ---- typed reading of parsed values --------------------------------------
// Messages in one fixed pattern: the kind of problem, the value or key
// between backquotes, and what was expected ("invalid type: string \"x\",
// expected u64", "missing field `root`"). Every document reader shares it so
// every refusal reads alike.

namespace kelvra::json_read {

// How a found value is named inside a message: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map".
std::string describe_value(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view text, std::string_view expected);
// How the names of an enum's variants are listed: "one of `A`, `B`".
std::string one_of(std::span<const std::string_view> names);

// A whole JSON number >= 0 written without fraction or exponent that is at
// most `max`; `expected` names the width ("u32", "u64").
[[nodiscard]] TextResult<std::uint64_t> read_unsigned(const nlohmann::json& value,
                                                      std::uint64_t max, std::string_view expected);
[[nodiscard]] TextResult<std::string> read_string(const nlohmann::json& value);
[[nodiscard]] TextResult<bool> read_bool(const nlohmann::json& value);
// A JSON array whose every element is a string.
[[nodiscard]] TextResult<std::vector<std::string>> read_string_list(const nlohmann::json& value);
// A variant of an enum without data: its name as a string, or a map whose
// single member is named after it and holds null (`"READ"`, `{"READ":null}`).
// Answers the index of the name in `names`.
[[nodiscard]] TextResult<std::size_t> read_unit_variant(const nlohmann::json& value,
                                                        std::span<const std::string_view> names);

}  // namespace kelvra::json_read
