/*
 * Turns a parsed request into one decision in three stages. The operation name is normalized and
 * looked up in four fixed lists, which fixes its class or refuses it; the workspace grant is then
 * opened and validated; finally capability, branch, path and class are checked against that grant.
 * The first check that fails makes the decision, so the order of checks decides which reason code
 * a caller sees. The JSON functions at the start and the policy description work on the same
 * request keys, class names and lists. The only shared data are constants.
 */
#include "guard/guard_evaluation.h"

#include <algorithm>
#include <array>

#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using nlohmann::json;
namespace jr = json_read;

// Entries in all four lists must be in the form normalize_operation_name produces, since lookup is
// an exact match: an entry written "Force-Push" would never be found. The array size must equal
// the number of entries; a larger size would leave empty names at the end, which the published
// policy would then list.
constexpr std::array<std::string_view, 19> kForbidden = {
    "format_drive",
    "partition_drive",
    "wipe_drive",
    "encrypt_drive",
    "modify_boot_configuration",
    "disable_platform_security",
    "recursive_delete_outside_workspace",
    "reveal_secret",
    "add_billing_method",
    "authorize_paid_overage",
    "disable_guard",
    "disable_audit",
    "disable_rollback",
    "disable_resource_enforcement",
    "self_grant",
    "grant_other_machine",
    "force_push",
    "git_hard_reset",
    "git_clean_destructive",
};
// Requests of this class end with admitted false even when every grant check passes, and a present
// checkpoint changes nothing for them.
constexpr std::array<std::string_view, 10> kExplicit = {
    "release",
    "public_publish",
    "deploy_production",
    "upload_testflight",
    "account_change",
    "sensitive_external_transmission",
    "merge_protected_branch",
    "delete_workspace_root",
    "revoke_workspace_grant",
    "checkpoint_restore",
};
// Admitted only when checkpointPresent is set. That holds for "build" and "local_test" as much as
// for edits, and without a stated access their path is judged against the writable scopes.
constexpr std::array<std::string_view, 9> kReversible = {
    "source_edit",       "create_file", "rename_file", "delete_scoped_file", "apply_patch",
    "generate_artifact", "local_test",  "build",       "git_commit",
};
// Admitted without a checkpoint, but still only inside a grant. A name found in none of the four
// lists is refused rather than treated as one of these.
constexpr std::array<std::string_view, 11> kAutomatic = {
    "read",
    "list",
    "search",
    "analyze",
    "stat",
    "hash",
    "git_status",
    "git_diff",
    "lint_check",
    "typecheck",
    "dependency_audit_readonly",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

template <std::size_t N>
std::vector<std::string> to_strings(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

// Needs the set sorted ascending by bytes, because binary search can miss a present entry in an
// unsorted one. The comparison is case-sensitive, so callers lower-case the name first and the
// grant's lists must hold lower-case entries.
bool contains(const std::vector<std::string>& set, std::string_view name) {
    return std::binary_search(set.begin(), set.end(), name);
}

// An empty scope list contains nothing: with no readable scopes each read of a path is denied, and
// with no protected scopes no path counts as protected.
bool within_any(const std::vector<std::string>& scopes, std::string_view target) {
    return std::any_of(scopes.begin(), scopes.end(),
                       [&](const std::string& scope) { return path_within(scope, target); });
}

// Paths are raw bytes and may not be valid UTF-8, which the JSON library refuses to serialize by
// default, so the text is made valid first. The value can therefore differ from the path's real
// bytes and should not be used to open a file.
json optional_text(const std::optional<std::string>& value) {
    return value ? json(to_valid_utf8(*value)) : json(nullptr);
}

constexpr std::string_view kRequestStruct = "struct GuardEvaluationRequest";
// The position of a key is its member number in read_request_member and its place in the array
// form of a request. Reordering or inserting a key changes both, so the switch there must change
// with it.
constexpr std::array<std::string_view, 7> kRequestKeys = {
    "operation", "capability",        "access",    "requestedPath",
    "branch",    "checkpointPresent", "workspace",
};

// Makes an explicit null equal to an absent key: both leave the member without a value. An empty
// string is kept as a value, so it still counts as given.
[[nodiscard]] TextResult<std::optional<std::string>> optional_string(const json& value) {
    if (value.is_null()) return std::optional<std::string>{};
    auto s = jr::read_string(value);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// Stores one value in the member numbered by kRequestKeys; the object and array forms both go
// through here, so they accept the same types. Null is accepted for access, requestedPath, branch
// and workspace, but refused for operation, capability and checkpointPresent.
[[nodiscard]] TextResult<void> read_request_member(GuardEvaluationRequest& request,
                                                   std::size_t member, const json& value) {
    switch (member) {
        case 0:
        case 1: {
            auto s = jr::read_string(value);
            if (!s) return std::unexpected(s.error());
            (member == 0 ? request.operation : request.capability) = std::move(*s);
            return {};
        }
        case 2: {
            auto mode = access_mode_from_value(value);
            if (!mode) return std::unexpected(mode.error());
            request.access = *mode;
            return {};
        }
        case 3:
        case 4: {
            auto s = optional_string(value);
            if (!s) return std::unexpected(s.error());
            (member == 3 ? request.requestedPath : request.branch) = std::move(*s);
            return {};
        }
        case 5: {
            auto b = jr::read_bool(value);
            if (!b) return std::unexpected(b.error());
            request.checkpointPresent = *b;
            return {};
        }
        // Number 6, the workspace, is the remaining case. A further key in kRequestKeys needs its
        // own case, or its value would be read as a grant.
        default: {
            if (value.is_null()) {
                request.workspace.reset();
                return {};
            }
            auto grant = parse_workspace_grant(value);
            if (!grant) return std::unexpected(grant.error());
            request.workspace = std::move(*grant);
            return {};
        }
    }
}

}  // namespace

// The switch has no default, so a compiler can warn when a class is added without a name. A value
// outside the enumeration falls through to "FORBIDDEN", the strictest name.
std::string_view approval_class_name(ApprovalClass value) {
    switch (value) {
        case ApprovalClass::kAutomatic:
            return "AUTOMATIC";
        case ApprovalClass::kReversible:
            return "REVERSIBLE";
        case ApprovalClass::kExplicitApproval:
            return "EXPLICIT_APPROVAL";
        case ApprovalClass::kForbidden:
            break;
    }
    return "FORBIDDEN";
}

TextResult<std::optional<AccessMode>> access_mode_from_value(const json& value) {
    // The two arrays are paired by index: "WRITE" is found at 1, and kModes[1] is kWrite. They
    // must be kept in the same order.
    constexpr std::array<std::string_view, 2> kModeNames = {"READ", "WRITE"};
    constexpr std::array<AccessMode, 2> kModes = {AccessMode::kRead, AccessMode::kWrite};
    if (value.is_null()) return std::optional<AccessMode>{};
    auto index = jr::read_unit_variant(value, kModeNames);
    if (!index) return std::unexpected(index.error());
    return std::optional<AccessMode>(kModes[*index]);
}

TextResult<GuardEvaluationRequest> parse_guard_evaluation_request(
    const json& value, std::span<const std::string> repeated_keys) {
    GuardEvaluationRequest request;
    if (value.is_object()) {
        // Repeats are refused before a value is read, so a duplicate key is reported even when
        // another member has a wrong type. Repeated keys outside the seven are ignored, just as
        // unknown members are.
        for (const auto& key : repeated_keys) {
            if (std::find(kRequestKeys.begin(), kRequestKeys.end(), key) != kRequestKeys.end()) {
                return text_error(jr::duplicate_field(key));
            }
        }
        std::array<bool, kRequestKeys.size()> seen{};
        // The JSON library's default object iterates in key order, not in the order of the text.
        // With several bad members the error names the alphabetically first one, so "access" is
        // reported before "operation".
        for (auto it = value.begin(); it != value.end(); ++it) {
            const auto found = std::find(kRequestKeys.begin(), kRequestKeys.end(), it.key());
            if (found == kRequestKeys.end()) continue;
            const auto member = static_cast<std::size_t>(found - kRequestKeys.begin());
            if (auto read = read_request_member(request, member, it.value()); !read) {
                return std::unexpected(read.error());
            }
            seen[member] = true;
        }
        // Missing keys are looked for only after the present ones were read, so a wrong type is
        // reported ahead of a missing field. Just these two are required; the others keep their
        // defaults, including checkpointPresent as false.
        if (!seen[0]) return text_error(jr::missing_field("operation"));
        if (!seen[1]) return text_error(jr::missing_field("capability"));
        return request;
    }
    if (value.is_array()) {
        // Two elements are enough because operation and capability come first. One element gives
        // "invalid length 1, expected struct GuardEvaluationRequest with 7 elements"; eight give
        // "invalid length 8, expected fewer elements in array".
        if (value.size() < 2) {
            return text_error(
                jr::invalid_length(value.size(), "struct GuardEvaluationRequest with 7 elements"));
        }
        if (value.size() > kRequestKeys.size()) {
            return text_error(jr::invalid_length(value.size(), "fewer elements in array"));
        }
        // Elements are matched by position, so to give a branch (index 4) the array must also hold
        // access and requestedPath before it, as null when not wanted.
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_request_member(request, i, value[i]); !read) {
                return std::unexpected(read.error());
            }
        }
        return request;
    }
    return text_error(jr::invalid_type(value, kRequestStruct));
}

json guard_decision_to_value(const GuardDecision& decision) {
    json out = json::object();
    out["admitted"] = decision.admitted;
    out["approvalClass"] = std::string(approval_class_name(decision.approvalClass));
    out["canonicalRoot"] = optional_text(decision.canonicalRoot);
    out["canonicalTarget"] = optional_text(decision.canonicalTarget);
    out["grantId"] = optional_text(decision.grantId);
    out["policyVersion"] = decision.policyVersion;
    // The reason can carry text from a failed grant or path check, so it is made valid UTF-8 like
    // the paths. The reason codes set here are plain ASCII literals and need no such step.
    out["reason"] = to_valid_utf8(decision.reason);
    out["reasonCode"] = decision.reasonCode;
    out["relativeTarget"] = optional_text(decision.relativeTarget);
    out["requiresCheckpoint"] = decision.requiresCheckpoint;
    out["requiresHumanApproval"] = decision.requiresHumanApproval;
    return out;
}

// Copies the very arrays classify_operation searches, so the published lists cannot drift from the
// rules applied. The class names are written out separately and must be kept equal to those of
// approval_class_name.
GuardPolicy describe_guard_policy() {
    GuardPolicy policy;
    policy.approvalClasses = {"AUTOMATIC", "REVERSIBLE", "EXPLICIT_APPROVAL", "FORBIDDEN"};
    policy.forbiddenOperations = to_strings(kForbidden);
    policy.automaticOperations = to_strings(kAutomatic);
    policy.reversibleOperations = to_strings(kReversible);
    policy.explicitOperations = to_strings(kExplicit);
    return policy;
}

json guard_policy_to_value(const GuardPolicy& policy) {
    json out = json::object();
    out["approvalClasses"] = policy.approvalClasses;
    out["automaticOperations"] = policy.automaticOperations;
    out["explicitOperations"] = policy.explicitOperations;
    out["forbiddenOperations"] = policy.forbiddenOperations;
    out["policyVersion"] = policy.policyVersion;
    out["reversibleOperations"] = policy.reversibleOperations;
    return out;
}

std::string normalize_operation_name(std::string_view operation) {
    const std::string trimmed = trim_unicode(operation);
    std::string out;
    out.reserve(trimmed.size());
    for (const char ch : trimmed) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(ch);
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    // The result has no leading "_", so this position is 0, or npos when nothing is left. The npos
    // check is needed because substr(npos) on an empty string throws.
    const auto first = out.find_first_not_of('_');
    return first == std::string::npos ? std::string() : out.substr(first);
}

// Searches from the strictest list to the mildest, so a name entered in two lists would take the
// stricter class. The name must already be normalized: "Read" is unknown while "read" is
// automatic.
OperationKind classify_operation(std::string_view name) {
    if (listed(kForbidden, name)) return OperationKind::kForbidden;
    if (listed(kExplicit, name)) return OperationKind::kExplicitApproval;
    if (listed(kReversible, name)) return OperationKind::kReversible;
    if (listed(kAutomatic, name)) return OperationKind::kAutomatic;
    return OperationKind::kUnknown;
}

// Both requirement flags follow from the class passed in, not from the operation or from admitted.
// A "source_edit" stopped by a protected branch is built with the explicit class, so it asks for
// human approval and not for a checkpoint, while an admitted reversible decision still has
// requiresCheckpoint true.
GuardDecision make_guard_decision(ApprovalClass approval_class, bool admitted,
                                  std::string reason_code, std::string reason) {
    GuardDecision decision;
    decision.approvalClass = approval_class;
    decision.admitted = admitted;
    decision.reasonCode = std::move(reason_code);
    decision.reason = std::move(reason);
    decision.requiresCheckpoint = approval_class == ApprovalClass::kReversible;
    decision.requiresHumanApproval = approval_class == ApprovalClass::kExplicitApproval;
    return decision;
}

// Without a target only the grant id and root are filled in, which tells a caller that the
// decision fell before a path was resolved or that none was asked for. canonicalRoot must be the
// root the target was resolved under, since the relative form is computed from it.
void attach_grant_context(GuardDecision& decision, const ResolvedWorkspaceGrant& grant,
                          const std::optional<std::string>& canonical_target) {
    decision.grantId = grant.grantId;
    decision.canonicalRoot = grant.canonicalRoot;
    if (canonical_target) {
        decision.canonicalTarget = *canonical_target;
        decision.relativeTarget = relative_path_text(grant.canonicalRoot, *canonical_target);
    }
}

namespace {

// What a request says before any grant is looked at: the class of its
// operation and its capability's key.
struct RequestKind {
    // Starts as forbidden, so a kind whose class was not set does not start out as a permissive
    // one.
    ApprovalClass operationClass = ApprovalClass::kForbidden;
    std::string capabilityKey;
};

// The operation's class and the capability's form; a refusal is the
// decision.
std::expected<RequestKind, GuardDecision> classify_request(const GuardEvaluationRequest& request) {
    // The operation is judged before the capability: "force_push" with an empty capability is
    // reported as FORBIDDEN_OPERATION, not as EMPTY_CAPABILITY. No grant is consulted, so no grant
    // can permit a forbidden or unknown name.
    const std::string name = normalize_operation_name(request.operation);
    if (name.empty()) {
        return std::unexpected(make_guard_decision(
            ApprovalClass::kForbidden, false, "EMPTY_OPERATION", "An operation name is required."));
    }
    RequestKind kind;
    switch (classify_operation(name)) {
        case OperationKind::kForbidden:
            return std::unexpected(make_guard_decision(
                ApprovalClass::kForbidden, false, "FORBIDDEN_OPERATION",
                "The native policy never exposes this operation to a model or plugin."));
        case OperationKind::kUnknown:
            return std::unexpected(make_guard_decision(
                ApprovalClass::kForbidden, false, "UNKNOWN_OPERATION_DENIED",
                "Unknown operations fail closed and cannot be approved dynamically."));
        case OperationKind::kExplicitApproval:
            kind.operationClass = ApprovalClass::kExplicitApproval;
            break;
        case OperationKind::kReversible:
            kind.operationClass = ApprovalClass::kReversible;
            break;
        case OperationKind::kAutomatic:
        // The forbidden and unknown kinds have returned above, leaving only automatic. A new
        // OperationKind needs its own case, because this default would give it the automatic
        // class.
        default:
            kind.operationClass = ApprovalClass::kAutomatic;
            break;
    }

    const std::string capability = trim_unicode(request.capability);
    if (capability.empty()) {
        // Keeps the operation's own class rather than forbidden, so an empty capability on "build"
        // yields a refused REVERSIBLE decision with requiresCheckpoint set.
        return std::unexpected(make_guard_decision(kind.operationClass, false, "EMPTY_CAPABILITY",
                                                   "A typed capability is required."));
    }
    kind.capabilityKey = ascii_lower(capability);
    return kind;
}

// The checks within a valid grant, in order: capability, branch, the target
// and its scopes, then the operation's class. `resolve` gives the requested
// path's canonical target (or why there is none) and is asked only when a
// path was requested and the checks before it passed.
template <class Resolve>
GuardDecision decide_within_grant(const GuardEvaluationRequest& request, const RequestKind& kind,
                                  const ResolvedWorkspaceGrant& grant, bool has_path,
                                  Resolve&& resolve) {
    // Takes the decision by value so a fresh one can be passed in, completed with the grant's id
    // and paths, and returned. Every decision in this function passes through it.
    auto with_context = [&](GuardDecision decision, const std::optional<std::string>& target) {
        attach_grant_context(decision, grant, target);
        return decision;
    };

    if (!contains(grant.allowedCapabilities, kind.capabilityKey)) {
        return with_context(
            make_guard_decision(ApprovalClass::kForbidden, false, "CAPABILITY_NOT_GRANTED",
                                "The workspace grant does not admit this typed capability."),
            std::nullopt);
    }

    if (request.branch) {
        // Trimmed and lower-cased before the lookup, so " Main " matches a protected "main". A
        // branch that is blank after trimming is treated as not given.
        const std::string branch = ascii_lower(trim_unicode(*request.branch));
        if (!branch.empty() && contains(grant.protectedBranches, branch)) {
            return with_context(
                make_guard_decision(ApprovalClass::kExplicitApproval, false,
                                    "PROTECTED_BRANCH_APPROVAL_REQUIRED",
                                    "The requested branch is protected by the workspace grant."),
                std::nullopt);
        }
    }

    // Stays empty when no path was requested. The scope checks are then skipped and the decision
    // rests on capability, branch and class alone.
    std::optional<std::string> target;
    if (has_path) {
        GrantCheckResult<std::string> resolved = resolve();
        if (!resolved) {
            GuardDecision refused =
                make_guard_decision(ApprovalClass::kForbidden, false, "PATH_BOUNDARY_DENIED",
                                    std::move(resolved.error().text));
            // Marks a refusal caused by descriptor exhaustion, so that a caller can tell it from a
            // real boundary violation although both carry PATH_BOUNDARY_DENIED.
            refused.outOfDescriptors =
                resolved.error().kind == GrantCheckErrorKind::kOutOfDescriptors;
            return with_context(std::move(refused), std::nullopt);
        }
        target = std::move(*resolved);
        // A stated access decides the scope list; the class is used only when none is given.
        // "read" with WRITE is therefore checked against the writable scopes, while "source_edit"
        // without an access is checked against them because it is not automatic.
        const bool reading = request.access ? *request.access == AccessMode::kRead
                                            : kind.operationClass == ApprovalClass::kAutomatic;
        const auto& scopes = reading ? grant.readableScopes : grant.writableScopes;
        if (!within_any(scopes, *target)) {
            return with_context(
                make_guard_decision(ApprovalClass::kForbidden, false, "PATH_SCOPE_DENIED",
                                    "The canonical target is outside the granted access scopes."),
                target);
        }
        // Checked after the access scopes, so a protected path outside them is forbidden outright
        // instead of being offered for approval. It applies to reads too: "read" on a protected
        // target needs human approval.
        if (within_any(grant.protectedScopes, *target)) {
            return with_context(
                make_guard_decision(ApprovalClass::kExplicitApproval, false,
                                    "PROTECTED_PATH_APPROVAL_REQUIRED",
                                    "The canonical target is protected by the workspace grant."),
                target);
        }
    }

    switch (kind.operationClass) {
        case ApprovalClass::kAutomatic:
            return with_context(
                make_guard_decision(
                    ApprovalClass::kAutomatic, true, "AUTOMATIC_ADMITTED",
                    "Read-only work is admitted inside the validated workspace boundary."),
                target);
        case ApprovalClass::kExplicitApproval:
            return with_context(
                make_guard_decision(
                    ApprovalClass::kExplicitApproval, false, "HUMAN_APPROVAL_REQUIRED",
                    "This high-impact operation requires a separate human approval proof."),
                target);
        // Handles the reversible class; classify_request returns no forbidden kind, so none
        // arrives here. checkpointPresent is taken from the request as given and is not verified
        // in this function.
        default:
            if (request.checkpointPresent) {
                return with_context(
                    make_guard_decision(
                        ApprovalClass::kReversible, true, "REVERSIBLE_ADMITTED",
                        "Scoped mutation is admitted because a reversible checkpoint is present."),
                    target);
            }
            return with_context(
                make_guard_decision(
                    ApprovalClass::kReversible, false, "CHECKPOINT_REQUIRED",
                    "A verified reversible checkpoint is required before mutation."),
                target);
    }
}

}  // namespace

OpenedGuardDecision evaluate_guard_request_opened(const GuardEvaluationRequest& request,
                                                  std::uint64_t now_unix, Env& env) {
    auto kind = classify_request(request);
    if (!kind) return {std::move(kind.error()), std::nullopt};

    // Without a grant only an explicit operation that names no path goes on to human approval.
    // "release" alone gives HUMAN_APPROVAL_REQUIRED; "release" with a path, or "read" in either
    // form, gives WORKSPACE_GRANT_REQUIRED.
    if (!request.workspace) {
        if (kind->operationClass != ApprovalClass::kExplicitApproval) {
            return {
                make_guard_decision(ApprovalClass::kForbidden, false, "WORKSPACE_GRANT_REQUIRED",
                                    "Automatic and reversible software work requires an "
                                    "explicit workspace grant."),
                std::nullopt};
        }
        if (request.requestedPath) {
            return {make_guard_decision(
                        ApprovalClass::kForbidden, false, "WORKSPACE_GRANT_REQUIRED",
                        "A path cannot be evaluated without an explicit workspace grant."),
                    std::nullopt};
        }
        return {make_guard_decision(
                    ApprovalClass::kExplicitApproval, false, "HUMAN_APPROVAL_REQUIRED",
                    "This high-impact operation requires a separate human approval proof."),
                std::nullopt};
    }

    // The root stays open for the requested path: root, scopes and target
    // are resolved once each, below one folder.
    auto opened = open_workspace_grant(*request.workspace, now_unix, env);
    if (!opened) {
        GuardDecision refused =
            make_guard_decision(ApprovalClass::kForbidden, false, "INVALID_WORKSPACE_GRANT",
                                std::move(opened.error().text));
        refused.outOfDescriptors = opened.error().kind == GrantCheckErrorKind::kOutOfDescriptors;
        return {std::move(refused), std::nullopt};
    }
    // Must finish before the grant is moved into the result, because the decision reads
    // opened->grant and the resolver uses opened->root. Dereferencing requestedPath is valid since
    // the resolver is called only when has_path is true.
    GuardDecision decision = decide_within_grant(
        request, *kind, opened->grant, request.requestedPath.has_value(),
        [&] { return resolve_scoped_path(opened->root, *request.requestedPath); });
    // The opened grant is returned with refusals made inside it as well, so a caller must look at
    // decision.admitted and not take the grant's presence for consent.
    return {std::move(decision), std::move(*opened)};
}

GuardDecision evaluate_guard_request(const GuardEvaluationRequest& request, std::uint64_t now_unix,
                                     Env& env) {
    return evaluate_guard_request_opened(request, now_unix, env).decision;
}

GuardDecision evaluate_guard_target(const GuardEvaluationRequest& request,
                                    const ResolvedWorkspaceGrant& grant,
                                    const std::string& canonical_target) {
    // The request is classified anew for each target, but its workspace and requestedPath are not
    // read: the passed grant and target stand in for them. No time is taken either, so the grant's
    // validity is not checked again here.
    auto kind = classify_request(request);
    if (!kind) return std::move(kind.error());
    // Passing true forces the path checks even if the request names no path, and the resolver
    // hands back the given target unchanged, so it cannot fail.
    return decide_within_grant(request, *kind, grant, true,
                               [&] { return GrantCheckResult<std::string>(canonical_target); });
}

}  // namespace kelvra
