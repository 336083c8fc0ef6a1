#pragma once
// Propagates the error of a step that answers std::expected, so a sequence
// of fallible steps reads as the sequence:
//   TRY(prepare_data_dirs());
//   TRY_ASSIGN(config, load_core_config());
//   TRY_SET(record.title, read_title(value));
// Both return `std::unexpected(error)` from the enclosing function, whose
// error type must accept the step's.

#include <expected>
#include <type_traits>
#include <utility>

#define TRY(expr)                                                               \
    do {                                                                        \
        if (auto step_ = (expr); !step_) return std::unexpected(step_.error()); \
    } while (0)

#define TRY_ASSIGN(name, expr)                                           \
    auto name##_result_ = (expr);                                        \
    if (!name##_result_) return std::unexpected(name##_result_.error()); \
    auto name = std::move(*name##_result_)

// Like TRY_ASSIGN, into something that already exists (a member, an element);
// a wider number is narrowed to the target's type, which the step has bounded.
#define TRY_SET(target, expr)                                                            \
    do {                                                                                 \
        auto value_ = (expr);                                                            \
        if (!value_) return std::unexpected(value_.error());                             \
        target = static_cast<std::remove_cvref_t<decltype(target)>>(std::move(*value_)); \
    } while (0)
