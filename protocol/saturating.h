#pragma once
// Arithmetic on sizes, counts and times stops at the largest value instead
// of wrapping: a limit check on a wrapped sum would pass.

#include <cstdint>
#include <limits>

namespace kelvra::sat {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

[[nodiscard]] constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > kMax - b ? kMax : a + b;
}
[[nodiscard]] constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > kMax / a ? kMax : a * b;
}
[[nodiscard]] constexpr std::uint64_t increment(std::uint64_t value) {
    return add(value, 1);
}

}  // namespace kelvra::sat
