#pragma once
// The guard: decides whether one operation on one path with one capability
// is admitted under a workspace grant, and under which approval class.
//
// `evaluate_guard_request` never fails and keeps no state; every refusal is
// a decision. It reads the file system only to validate the grant and to
// canonicalize paths, so two evaluations may run at once and need no lock.
// A caller with many paths beneath one grant opens the grant once and has
// each path judged against it (`evaluate_guard_target`).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guard/grant_validation.h"
#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

enum class ApprovalClass : std::uint8_t {
    kAutomatic = 0,         // read-only work inside the grant
    kReversible = 1,        // scoped mutation; needs a verified checkpoint
    kExplicitApproval = 2,  // high impact or protected target; needs an owner proof
    kForbidden = 3,         // never admitted
};

// "AUTOMATIC", "REVERSIBLE", "EXPLICIT_APPROVAL", "FORBIDDEN".
std::string_view approval_class_name(ApprovalClass value);

enum class AccessMode : std::uint8_t { kRead, kWrite };

// Null reads as not given; a string "READ"/"WRITE", or an object with the
// single member READ or WRITE set to null, reads as that mode.
[[nodiscard]] TextResult<std::optional<AccessMode>> access_mode_from_value(
    const nlohmann::json& value);

struct GuardEvaluationRequest {
    std::string operation;
    std::string capability;
    std::optional<AccessMode> access;
    std::optional<std::string> requestedPath;  // bytes; relative to the root, or absolute
    std::optional<std::string> branch;
    bool checkpointPresent = false;
    std::optional<WorkspaceGrant> workspace;
};

// Reads a request from an object (unknown keys skipped) or from an array of
// 2 to 7 values in declared order; errors are the JSON reader's messages.
// A parsed object keeps only the last of repeated keys, so the caller passes
// the keys its text repeated: one of the seven among them is refused
// ("duplicate field `operation`"), since a later `operation` must not
// quietly replace the one a reviewer of the text saw first.
[[nodiscard]] TextResult<GuardEvaluationRequest> parse_guard_evaluation_request(
    const nlohmann::json& value, std::span<const std::string> repeated_keys = {});

struct GuardDecision {
    std::uint32_t policyVersion = 1;
    ApprovalClass approvalClass = ApprovalClass::kForbidden;
    bool admitted = false;
    std::string reasonCode;
    std::string reason;
    bool requiresCheckpoint = false;
    bool requiresHumanApproval = false;
    std::optional<std::string> grantId;
    std::optional<std::string> canonicalRoot;    // bytes
    std::optional<std::string> canonicalTarget;  // bytes; usable as a path
    std::optional<std::string> relativeTarget;   // bytes; "." for the root
    // The grant or the path could not be looked at: the process had no
    // descriptor left. Such a refusal says nothing of the grant, the path or
    // the operation; a caller answers it as its own failure. Not a member of
    // the decision's value.
    bool outOfDescriptors = false;

    bool operator==(const GuardDecision&) const = default;
};

// Eleven members, keys ascending, absent optionals as null, paths as text.
nlohmann::json guard_decision_to_value(const GuardDecision& decision);

struct GuardPolicy {
    std::uint32_t policyVersion = 1;
    std::vector<std::string> approvalClasses;
    std::vector<std::string> forbiddenOperations;
    std::vector<std::string> automaticOperations;
    std::vector<std::string> reversibleOperations;
    std::vector<std::string> explicitOperations;
};

GuardPolicy describe_guard_policy();
nlohmann::json guard_policy_to_value(const GuardPolicy& policy);

// Trims, lower-cases ASCII letters, turns every run of other characters into
// one "_" and strips "_" at both ends: " Git Status " -> "git_status".
std::string normalize_operation_name(std::string_view operation);

enum class OperationKind : std::uint8_t {
    kForbidden,
    kExplicitApproval,
    kReversible,
    kAutomatic,
    kUnknown
};
// Exact match of an already normalized name against the catalogue.
OperationKind classify_operation(std::string_view normalized_name);

GuardDecision make_guard_decision(ApprovalClass approval_class, bool admitted,
                                  std::string reason_code, std::string reason);
void attach_grant_context(GuardDecision& decision, const ResolvedWorkspaceGrant& grant,
                          const std::optional<std::string>& canonical_target = std::nullopt);

// File-system access goes through `env`.
GuardDecision evaluate_guard_request(const GuardEvaluationRequest& request, std::uint64_t now_unix,
                                     Env& env);

// The same decision with the grant it opened (its root still open), for a
// caller that goes on to judge many targets of one request beneath that
// root; no grant when the decision came before it or the grant is invalid.
struct OpenedGuardDecision {
    GuardDecision decision;
    std::optional<OpenedWorkspaceGrant> grant;
};
OpenedGuardDecision evaluate_guard_request_opened(const GuardEvaluationRequest& request,
                                                  std::uint64_t now_unix, Env& env);

// The decision `evaluate_guard_request` makes for `request` when its path
// resolves to `canonical_target`, within a grant already opened and checked
// for it. Only for a target found beneath the opened root without following
// a link, whose path is then its own canonical form: nothing is resolved
// and the file system is not read.
GuardDecision evaluate_guard_target(const GuardEvaluationRequest& request,
                                    const ResolvedWorkspaceGrant& grant,
                                    const std::string& canonical_target);

}  // namespace kelvra
