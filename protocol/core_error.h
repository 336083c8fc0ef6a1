#pragma once
// The error value of every Core operation and the wire's error object.

#include <expected>
#include <string>
#include <utility>

namespace kelvra {

struct CoreError {
    std::string code;     // UPPER_SNAKE
    std::string message;  // English

    static CoreError make(std::string code, std::string message) {
        return CoreError{std::move(code), std::move(message)};
    }
    bool operator==(const CoreError&) const = default;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// Most library routines answer an English error text rather than a coded error.
template <class T>
using TextResult = std::expected<T, std::string>;

inline std::unexpected<CoreError> core_error(std::string code, std::string message) {
    return std::unexpected(CoreError{std::move(code), std::move(message)});
}

inline std::unexpected<std::string> text_error(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace kelvra
