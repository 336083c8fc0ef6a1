#pragma once
// Typed reading of already parsed JSON values with messages in one fixed
// pattern: the kind of problem, the value or key between backquotes, and what
// was expected ("invalid type: string \"x\", expected u64",
// "missing field `root`"). Document readers of the guard and the grant store
// share it so every refusal reads alike.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_error.h"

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

// A whole JSON number >= 0 written without fraction or exponent that is at
// most `max`; `expected` names the width ("u32", "u64").
TextResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                        std::string_view expected);
TextResult<std::string> read_string(const nlohmann::json& value);
TextResult<bool> read_bool(const nlohmann::json& value);
// A JSON array whose every element is a string.
TextResult<std::vector<std::string>> read_string_list(const nlohmann::json& value);

}  // namespace kelvra::json_read
