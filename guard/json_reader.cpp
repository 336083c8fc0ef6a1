/*
 * Checks the stored type of a parsed JSON value, then returns either the C++ value or an error
 * built from one of the message functions. The readers name what they found through
 * describe_value, so a change to its wording shows in all their type and value errors. Nothing is
 * converted between types: a number in a string is refused as a string.
 */
#include "guard/json_reader.h"

#include "protocol/strict_json.h"

namespace kelvra::json_read {

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        // The parser stores non-negative whole numbers as unsigned and those written with a minus
        // sign as signed, which is why the two have separate cases.
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            // "-0" arrives as a signed zero; name it as written.
            return "integer `" + (n == 0 ? std::string("-0") : std::to_string(n)) + "`";
        }
        case nlohmann::json::value_t::number_float:
            return "floating point `" + dump_compact(value) + "`";
        case nlohmann::json::value_t::string:
            // Serialized as JSON, so the text comes out quoted and escaped and a line break in it
            // cannot split the message.
            return "string " + dump_compact(value);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
    return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
    return "invalid value: " + describe_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

// Unlike describe_value, this inserts the text as it stands, without escaping.
std::string unknown_variant(std::string_view text, std::string_view expected) {
    return "unknown variant `" + std::string(text) + "`, expected " + std::string(expected);
}

TextResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                        std::string_view expected) {
    // With max 255, 300 gives "invalid value: integer `300`, expected ..." under the caller's name
    // for the width. The value must come from parsed text: one built in C++ from a signed int is
    // stored as signed and refused even when positive.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > max) return text_error(invalid_value(value, expected));
        return n;
    }
    // Unsigned values have returned above, so this catches signed ones such as -1: right type,
    // wrong value. Fractions and whole numbers too large for 64 bits are stored as floating point
    // and fall through to the type error.
    if (value.is_number_integer()) return text_error(invalid_value(value, expected));
    return text_error(invalid_type(value, expected));
}

TextResult<std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return text_error(invalid_type(value, "a string"));
    return value.get<std::string>();
}

TextResult<bool> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return text_error(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

TextResult<std::vector<std::string>> read_string_list(const nlohmann::json& value) {
    if (!value.is_array()) return text_error(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // The message describes the offending element, not the list: ["a", 5] gives "invalid type:
        // integer `5`, expected a string". The first bad element ends the read and no partial list
        // is returned; an empty array gives an empty list.
        if (!element.is_string()) return text_error(invalid_type(element, "a string"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

}  // namespace kelvra::json_read
