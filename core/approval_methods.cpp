// "approval.status", "approval.challenge.create", "approval.challenge.cancel"
// and "approval.challenge.confirm". Each takes the service-state lock after
// reading its parameters and holds it until its answer is built, so a
// confirmation, the consumption of its proof and the grant change form one
// step that no other request can split.

#include <string>

#include "approval/approval_broker.h"
#include "approval/approval_json.h"
#include "core/audit_journal.h"
#include "core/core_log.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/grant_methods.h"

namespace kelvra {

namespace {

constexpr const char* kOwnerApprovalOperation = "owner_approval";

// Restore approvals need the checkpoint services, which this Core does not
// carry yet; until they join, a restore challenge is refused up front so that
// no proof for a restore can ever be issued.
CoreError restore_unavailable() {
    return CoreError::make(
        "APPROVAL_CHALLENGE_FAILED",
        "checkpoint restore approval is not available: this Core has no checkpoint services");
}

MethodResult approval_status(MethodCall& call) {
    auto state = call.lock_state();
    const ApprovalStatus status = get_approval_status(state->approval_broker, call.now());
    return serialized_result([&] { return approval_status_to_json(status); });
}

MethodResult create_grant_challenge(MethodCall& call, ApprovalAction action) {
    auto grant_id = string_param(call.params(), "grantId", "INVALID_GRANT_ID");
    if (!grant_id) return std::unexpected(grant_id.error());
    auto expected = unsigned_param(call.params(), "expectedRevision", "INVALID_GRANT_REVISION");
    if (!expected) return std::unexpected(expected.error());

    auto state = call.lock_state();
    const std::uint64_t now = call.now();
    auto found = find_workspace_grant(state->grant_store, *grant_id, now);
    if (!found) return core_error("INVALID_GRANT_ID", found.error());
    if (!found->has_value()) return core_error("GRANT_NOT_FOUND", kGrantNotFoundText);
    const WorkspaceGrantView& view = **found;
    if (view.revision != *expected) {
        return core_error("GRANT_REVISION_CONFLICT",
                          "approval binds grant revision " + std::to_string(*expected) +
                              " but current revision is " + std::to_string(view.revision));
    }
    if (action == ApprovalAction::kGrantActivate && view.state != GrantViewState::kPending) {
        return core_error("GRANT_NOT_PENDING", "only a pending grant can be activated");
    }
    if (action == ApprovalAction::kGrantRevoke && view.state == GrantViewState::kRevoked) {
        return core_error("GRANT_ALREADY_REVOKED", "workspace grant is already revoked");
    }

    auto challenge =
        create_approval_challenge(state->approval_broker, action, *grant_id, *expected, now);
    if (!challenge) return core_error("APPROVAL_CHALLENGE_FAILED", challenge.error());
    const char* reason = action == ApprovalAction::kGrantActivate ? "GRANT_ACTIVATE_REQUESTED"
                                                                  : "GRANT_REVOKE_REQUESTED";
    auto event = new_audit_event("APPROVAL_CHALLENGE_CREATED", AuditDecision::kRecord, reason,
                                 kOwnerApprovalOperation, std::nullopt, *grant_id, std::nullopt,
                                 challenge->challenge_id);
    if (auto appended = append_audit_record(state->audit_journal, std::move(event), now);
        !appended) {
        // No challenge may be pending without its record.
        (void)cancel_approval_challenge(state->approval_broker, challenge->challenge_id);
        return core_error("AUDIT_WRITE_FAILED", appended.error());
    }
    return approval_challenge_to_json(*challenge);
}

MethodResult approval_challenge_create(MethodCall& call) {
    const nlohmann::json* member = param_member(call.params(), "action");
    if (!member) return core_error("INVALID_APPROVAL_ACTION", "params.action is required");
    auto action = parse_approval_action(*member);
    if (!action) return core_error("INVALID_APPROVAL_ACTION", action.error());
    if (*action == ApprovalAction::kCheckpointRestore) {
        auto checkpoint_id = string_param(call.params(), "checkpointId", "INVALID_CHECKPOINT_ID");
        if (!checkpoint_id) return std::unexpected(checkpoint_id.error());
        return std::unexpected(restore_unavailable());
    }
    return create_grant_challenge(call, *action);
}

MethodResult approval_challenge_cancel(MethodCall& call) {
    auto challenge_id = string_param(call.params(), "challengeId", "INVALID_APPROVAL_CHALLENGE");
    if (!challenge_id) return std::unexpected(challenge_id.error());

    auto state = call.lock_state();
    const std::uint64_t now = call.now();
    auto removed = cancel_approval_challenge(state->approval_broker, *challenge_id);
    if (!removed) return core_error("INVALID_APPROVAL_CHALLENGE", removed.error());
    if (*removed) {
        auto event = new_audit_event("APPROVAL_CHALLENGE_CANCELED", AuditDecision::kRecord,
                                     "OWNER_DECLINED_OR_CANCELED", kOwnerApprovalOperation,
                                     std::nullopt, std::nullopt, std::nullopt, *challenge_id);
        // The challenge stays cancelled either way; only the answer says the
        // record is missing.
        if (auto appended = append_audit_record(state->audit_journal, std::move(event), now);
            !appended) {
            return core_error("AUDIT_WRITE_FAILED", appended.error());
        }
    }
    return nlohmann::json{{"cancelled", *removed}};
}

MethodResult approval_challenge_confirm(MethodCall& call) {
    auto challenge_id = string_param(call.params(), "challengeId", "INVALID_APPROVAL_CHALLENGE");
    if (!challenge_id) return std::unexpected(challenge_id.error());
    auto mac = string_param(call.params(), "confirmationMac", "INVALID_APPROVAL_CONFIRMATION");
    if (!mac) return std::unexpected(mac.error());

    auto state = call.lock_state();
    const std::uint64_t now = call.now();
    // A malformed identifier is a refused confirmation like any other, and is
    // recorded as one.
    auto proof = confirm_approval_challenge(state->approval_broker, *challenge_id, *mac, now);
    if (!proof) {
        auto event = new_audit_event("OWNER_APPROVAL_DENIED", AuditDecision::kDeny,
                                     "APPROVAL_CONFIRMATION_REJECTED", kOwnerApprovalOperation,
                                     std::nullopt, std::nullopt, std::nullopt, *challenge_id);
        if (auto appended = append_audit_record(state->audit_journal, std::move(event), now);
            !appended) {
            call.log(kTagAuditWriteFailed, kAuditWriteFailedApproval);
        }
        return core_error("APPROVAL_CONFIRM_DENIED", proof.error());
    }
    if (proof->action == ApprovalAction::kCheckpointRestore)
        return std::unexpected(restore_unavailable());

    const bool activate = proof->action == ApprovalAction::kGrantActivate;
    auto event = new_audit_event("OWNER_APPROVAL_VERIFIED", AuditDecision::kAllow,
                                 activate ? "GRANT_ACTIVATE_AUTHORIZED" : "GRANT_REVOKE_AUTHORIZED",
                                 kOwnerApprovalOperation, std::nullopt, proof->subject_id,
                                 std::nullopt, proof->proof_id);
    // Recorded before the grant changes: an unrecorded approval changes nothing.
    if (auto appended = append_audit_record(state->audit_journal, std::move(event), now);
        !appended) {
        return core_error("AUDIT_WRITE_FAILED", appended.error());
    }
    const std::string grant_id = proof->subject_id;
    const std::uint64_t revision = proof->subject_revision;
    auto view = activate
                    ? activate_stored_grant(state->grant_store, grant_id, revision, *proof, now)
                    : revoke_stored_grant(state->grant_store, grant_id, revision, *proof, now);
    if (!view) {
        if (view.error().find(kGrantRevisionConflictMarker) != std::string::npos) {
            return core_error("GRANT_REVISION_CONFLICT", view.error());
        }
        return core_error("GRANT_MUTATION_FAILED", view.error());
    }
    call.log(kTagOwnerApprovedGrantMutation, "revision=" + std::to_string(view->revision));
    return grant_view_to_json(*view);
}

}  // namespace

void register_approval_methods(MethodTable& table) {
    table.add("approval.status", StateLock::kHeld, approval_status);
    table.add("approval.challenge.create", StateLock::kHeld, approval_challenge_create);
    table.add("approval.challenge.cancel", StateLock::kHeld, approval_challenge_cancel);
    table.add("approval.challenge.confirm", StateLock::kHeld, approval_challenge_confirm);
}

}  // namespace kelvra
