#pragma once
// Where an executor read may look: the guard's verdict on one path under the
// task's grant, with the capability "repository.read" and read access.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "guard/workspace_grant.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr const char* kContextReadCapability = "repository.read";

struct ResolvedContextPath {
    std::string canonicalRoot;    // the grant's root, as the guard resolved it
    std::string canonicalTarget;  // absolute, inside the root
    std::string relativeTarget;   // "." for the root
};

enum class ContextPathErrorKind : std::uint8_t {
    kGuardRefused,  // the guard's own reason code says why
    kNoTarget,      // admitted, yet without a canonical target to read
};

struct ContextPathError {
    ContextPathErrorKind kind = ContextPathErrorKind::kGuardRefused;
    std::string guardReasonCode;  // the guard decision's, for kGuardRefused
    std::string text;
};

// A refusal carries the guard's reason code and reason text.
[[nodiscard]] std::expected<ResolvedContextPath, ContextPathError> resolve_context_path(
    Env& env, const WorkspaceGrant& grant, std::string_view operation,
    std::string_view requested_path, std::uint64_t now);

}  // namespace kelvra
