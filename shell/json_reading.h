#pragma once
// Small readers for members of answers the shell receives.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace kelvra::shell {

// A whole JSON number >= 0 (parsed text gives unsigned numbers, values built
// in code may be signed); never a fraction, a string or a negative number.
inline std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// The member `key` of an object, or nullptr.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

}  // namespace kelvra::shell
