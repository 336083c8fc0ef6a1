#pragma once
// The error value of every Core operation and the wire's error object.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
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

// A library error the Core must tell apart from the library's other errors:
// the kind decides the wire code, the text is the message unchanged. A bare
// text becomes the kind's first enumerator, which each library reserves for
// "other", so only the sites that report a distinguished kind name one.
template <class Kind>
struct KindedError {
    Kind kind{};
    std::string text;

    KindedError(std::string message) : text(std::move(message)) {}  // NOLINT: implicit by design
    KindedError(Kind error_kind, std::string message)
        : kind(error_kind), text(std::move(message)) {}
    // Callers that do not tell the kinds apart read the text as before.
    friend bool operator==(const KindedError& error, std::string_view message) {
        return error.text == message;
    }
    friend std::ostream& operator<<(std::ostream& out, const KindedError& error) {
        return out << error.text;
    }
};

template <class T, class Kind>
using KindedResult = std::expected<T, KindedError<Kind>>;

template <class Kind>
std::unexpected<KindedError<Kind>> kinded_error(Kind kind, std::string message) {
    return std::unexpected(KindedError<Kind>(kind, std::move(message)));
}

inline std::unexpected<CoreError> core_error(std::string code, std::string message) {
    return std::unexpected(CoreError{std::move(code), std::move(message)});
}

inline std::unexpected<std::string> text_error(std::string message) {
    return std::unexpected(std::move(message));
}

}  // namespace kelvra
