// "guard.policy", "guard.workspace.validate" and "guard.evaluate". None of
// them holds the service-state lock: the guard keeps no state, and
// "guard.evaluate" takes the lock only for its audit record.

#include "core/guard_methods.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/audit_journal.h"
#include "core/core_log.h"
#include "core/core_state.h"
#include "core/wire_codes.h"
#include "guard/grant_validation.h"
#include "guard/guard_evaluation.h"
#include "guard/workspace_grant.h"
#include "protocol/strict_json.h"

namespace kelvra {

namespace {

// The returned view points into value and is valid only while that JSON lives unchanged. A
// non-object, a missing key and a non-string member all give an empty result, so callers can probe
// malformed input without checks of their own.
std::optional<std::string_view> string_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto found = value.find(key);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

MethodResult guard_policy(MethodCall&) {
    return serialized_result([] { return guard_policy_to_value(describe_guard_policy()); });
}

// Checks a grant against the current time and the environment and returns what was found, without
// touching the grant store; a success here stages nothing.
MethodResult guard_workspace_validate(MethodCall& call) {
    const nlohmann::json* member = param_member(call.params(), "grant");
    if (!member) return core_error(wire::kInvalidWorkspaceGrant, "params.grant is required");
    auto grant = parse_workspace_grant(*member);
    if (!grant) return core_error(wire::kInvalidWorkspaceGrant, grant.error());
    auto validated = validate_workspace_grant(*grant, call.now(), call.env());
    if (!validated) {
        // Running out of descriptors says nothing about the grant, so it gets its own code. A
        // caller can then tell a failed check from a grant that is really invalid.
        const bool out_of_descriptors =
            validated.error().kind == GrantCheckErrorKind::kOutOfDescriptors;
        return core_error(
            out_of_descriptors ? wire::kCoreOutOfDescriptors : wire::kInvalidWorkspaceGrant,
            std::move(validated.error().text));
    }
    return validated_workspace_grant_to_value(*validated);
}

MethodResult guard_evaluate(MethodCall& call) {
    const nlohmann::json& params = call.params();
    // The repeated keys are passed separately because a parsed JSON object holds each key once, so
    // a duplicate can no longer be seen in params.
    auto request = parse_guard_evaluation_request(params, call.repeated_param_keys());
    if (!request) {
        // An unreadable request is still a refused guard decision on record.
        std::optional<std::string_view> grant_id;
        // Parsing failed, so the raw JSON is searched for whatever can still be identified. A
        // params value that is an array, or a workspace that is a string, simply leaves the grant
        // id out of the record.
        if (params.is_object()) {
            if (auto workspace = params.find("workspace"); workspace != params.end()) {
                grant_id = string_member(*workspace, "grantId");
            }
        }
        auto event =
            new_audit_event("GUARD_DECISION", AuditDecision::kDeny, "INVALID_GUARD_REQUEST",
                            string_member(params, "operation"), string_member(params, "capability"),
                            grant_id, std::nullopt, request.error());
        // If the refusal cannot be recorded, the audit failure replaces the parse error as the
        // answer, in line with the rule for evaluated requests below.
        if (auto appended = call.append_audit_event(std::move(event)); !appended) {
            call.log(kTagAuditWriteFailed, kAuditWriteFailedInvalidGuard);
            return core_error(wire::kAuditWriteFailed, appended.error());
        }
        return core_error(wire::kInvalidGuardRequest, request.error());
    }

    const GuardDecision decision = evaluate_guard_request(*request, call.now(), call.env());
    nlohmann::json value = guard_decision_to_value(decision);
    // The id named by the decision wins; the one in the request is used only when the decision has
    // none. Both are views into locals that last until the function returns, so neither object may
    // be moved from before the event is built.
    std::optional<std::string_view> grant_id;
    if (decision.grantId) {
        grant_id = *decision.grantId;
    } else if (request->workspace) {
        grant_id = request->workspace->grantId;
    }
    // A guard that had no descriptor to look with decided nothing: the
    // record and the answer name the Core's failure, not the grant's.
    const bool undecided = decision.outOfDescriptors;
    auto event = new_audit_event("GUARD_DECISION",
                                 decision.admitted ? AuditDecision::kAllow : AuditDecision::kDeny,
                                 undecided ? wire::kCoreOutOfDescriptors : decision.reasonCode,
                                 request->operation, request->capability, grant_id, std::nullopt,
                                 undecided ? decision.reason : dump_compact(value));
    // No record, no decision: a caller must not act on an unrecorded answer.
    if (auto appended = call.append_audit_event(std::move(event)); !appended) {
        call.log(kTagAuditWriteFailed, kAuditWriteFailedGuard);
        return core_error(wire::kAuditWriteFailed, appended.error());
    }
    // This comes after the append on purpose: a request that ended for lack of descriptors is put
    // on record before its error is returned.
    if (undecided) return core_error(wire::kCoreOutOfDescriptors, decision.reason);
    return value;
}

}  // namespace

void register_guard_methods(MethodTable& table) {
    table.add(StateLock::kNone, {{"guard.policy", guard_policy},
                                 {"guard.workspace.validate", guard_workspace_validate},
                                 {"guard.evaluate", guard_evaluate}});
}

}  // namespace kelvra
