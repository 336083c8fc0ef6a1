#pragma once
// Where an executor read may look: the guard's verdict on one path under the
// task's grant, with the capability "repository.read" and read access.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "guard/grant_validation.h"
#include "guard/guard_evaluation.h"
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
    // the guard could not look: the process had no descriptor left
    kOutOfDescriptors,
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

// An admitted path with the grant's root kept open, for a read that goes on
// to many paths beneath it (the search): the grant is checked and its root
// resolved once, and what is found beneath that root is judged against the
// same resolved grant.
struct OpenedContextPath {
    ResolvedContextPath path;
    GuardEvaluationRequest request;  // the one the guard admitted, without its grant
    OpenedWorkspaceGrant grant;
};

// As `resolve_context_path`, keeping the grant open.
[[nodiscard]] std::expected<OpenedContextPath, ContextPathError> open_context_path(
    Env& env, const WorkspaceGrant& grant, std::string_view operation,
    std::string_view requested_path, std::uint64_t now);

// The relative path of `canonical_target` when the guard admits it for the
// same operation, or the guard's refusal. Only for a path found beneath the
// opened root without following a link (its own canonical form); no file is
// touched.
[[nodiscard]] std::expected<std::string, ContextPathError> admit_context_target(
    const OpenedContextPath& opened, const std::string& canonical_target);

}  // namespace kelvra
