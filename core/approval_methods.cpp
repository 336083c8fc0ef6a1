// "approval.status", "approval.challenge.create", "approval.challenge.cancel"
// and "approval.challenge.confirm". Each takes the service-state lock after
// reading its parameters and holds it until its answer is built, so a
// confirmation, the consumption of its proof and the grant change form one
// step that no other request can split.

#include "core/approval_methods.h"

#include <string>

#include "approval/approval_broker.h"
#include "approval/approval_json.h"
#include "core/audit_journal.h"
#include "core/checkpoint_restore.h"
#include "core/core_log.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/wire_codes.h"
#include "protocol/try.h"

namespace kelvra {

namespace {

// Shared by each audit event built here, for grants and restores alike, so the records can be
// found under one operation name.
constexpr const char* kOwnerApprovalOperation = "owner_approval";

// Reads the clock and the broker under the lock and writes no audit record. The status is turned
// into JSON while the lock is still held.
MethodResult approval_status(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    const ApprovalStatus status = get_approval_status(state.approval_broker, call.now());
    return serialized_result([&] { return approval_status_to_json(status); });
}

// Opens a challenge to activate or revoke a grant. The grant is checked first, then the challenge
// is created, then the audit record is appended, and only then does the caller see the challenge.
MethodResult create_grant_challenge(MethodCall& call, ApprovalAction action) {
    TRY_ASSIGN(grant_id, string_param(call.params(), "grantId", wire::kInvalidGrantId));
    TRY_ASSIGN(expected,
               unsigned_param(call.params(), "expectedRevision", wire::kInvalidGrantRevision));

    StateHold held(call);
    CoreState& state = call.state();
    // Read once the lock is held, and used for the grant view, the challenge and the audit record,
    // so all three agree on the moment.
    const std::uint64_t now = call.now();
    TRY_ASSIGN(view, look_up_grant_view(state, grant_id, now, kGrantNotFoundText));
    // The caller states which revision it looked at. If it saw 4 and the grant is now at 5, the
    // owner would be asked to approve something other than what was shown, so the request is
    // refused.
    if (view.revision != expected) {
        return core_error(wire::kGrantRevisionConflict,
                          binds_revision_text("approval", "grant", expected, view.revision));
    }
    // The two rules are not symmetric: activation demands a pending grant, while revocation is
    // refused only for a grant that is already revoked, so a pending one can be revoked without
    // ever having been active.
    if (action == ApprovalAction::kGrantActivate && view.state != GrantViewState::kPending) {
        return core_error(wire::kGrantNotPending, "only a pending grant can be activated");
    }
    if (action == ApprovalAction::kGrantRevoke && view.state == GrantViewState::kRevoked) {
        return core_error(wire::kGrantAlreadyRevoked, "workspace grant is already revoked");
    }

    // The grant id and revision become the subject of the challenge. They come back in the proof
    // on confirmation and are what the grant store is then asked to change.
    auto challenge =
        create_approval_challenge(state.approval_broker, action, grant_id, expected, now);
    if (!challenge) return core_error(wire::kApprovalChallengeFailed, challenge.error());
    const char* reason = action == ApprovalAction::kGrantActivate ? "GRANT_ACTIVATE_REQUESTED"
                                                                  : "GRANT_REVOKE_REQUESTED";
    // The arguments are positional. In the restore variant the empty slot before the grant id
    // holds "repository.write" and the one after it holds the task id.
    auto event = new_audit_event("APPROVAL_CHALLENGE_CREATED", AuditDecision::kRecord, reason,
                                 kOwnerApprovalOperation, std::nullopt, grant_id, std::nullopt,
                                 challenge->challenge_id);
    // The record names the challenge id, so the challenge has to exist before it can be recorded.
    // That is why a failed append is undone by cancelling rather than avoided by recording first.
    if (auto appended = append_audit_record(state.audit_journal, std::move(event), now);
        !appended) {
        // No challenge may be pending without its record.
        (void)cancel_approval_challenge(state.approval_broker, challenge->challenge_id);
        return core_error(wire::kAuditWriteFailed, appended.error());
    }
    return approval_challenge_to_json(*challenge);
}

// Bound to the task's revision at this moment: any later change of the task
// makes the confirmed restore refuse.
MethodResult create_restore_challenge(MethodCall& call) {
    auto checkpoint_id = string_param(call.params(), "checkpointId", wire::kInvalidCheckpointId);
    if (!checkpoint_id) return std::unexpected(checkpoint_id.error());
    const std::uint64_t now = call.now();

    StateHold held(call);
    CoreState& state = call.state();
    // Run under the lock so that the task revision read here is still current when the challenge
    // is created from it.
    auto reference = verify_checkpoint_reference(call, *checkpoint_id,
                                                 CheckpointReferenceMode::kPreflight, 0, now);
    if (!reference) return std::unexpected(reference.error());
    // The subject mixes two things: the id is the checkpoint's, but the revision is the task's.
    // With the task at revision 7, the challenge carries 7 whatever the checkpoint itself holds.
    auto challenge =
        create_approval_challenge(state.approval_broker, ApprovalAction::kCheckpointRestore,
                                  *checkpoint_id, reference->task.revision, now);
    if (!challenge) return core_error(wire::kApprovalChallengeFailed, challenge.error());
    // The grant and task ids come from the verified checkpoint, not from the request, which
    // supplies only the checkpoint id.
    auto event = new_audit_event("APPROVAL_CHALLENGE_CREATED", AuditDecision::kRecord,
                                 "CHECKPOINT_RESTORE_REQUESTED", kOwnerApprovalOperation,
                                 "repository.write", reference->checkpoint.grantId,
                                 reference->checkpoint.taskId, challenge->challenge_id);
    if (auto appended = append_audit_record(state.audit_journal, std::move(event), now);
        !appended) {
        (void)cancel_approval_challenge(state.approval_broker, challenge->challenge_id);
        return core_error(wire::kAuditWriteFailed, appended.error());
    }
    return approval_challenge_to_json(*challenge);
}

// Takes no lock itself; the helper it picks does so after reading the remaining parameters. Every
// action other than a restore goes to the grant path, where the audit reason treats anything but
// an activation as a revocation, so a new action needs its own branch here.
MethodResult approval_challenge_create(MethodCall& call) {
    const nlohmann::json* member = param_member(call.params(), "action");
    if (!member) return core_error(wire::kInvalidApprovalAction, "params.action is required");
    auto action = parse_approval_action(*member);
    if (!action) return core_error(wire::kInvalidApprovalAction, action.error());
    if (*action == ApprovalAction::kCheckpointRestore) return create_restore_challenge(call);
    return create_grant_challenge(call, *action);
}

MethodResult approval_challenge_cancel(MethodCall& call) {
    auto challenge_id = string_param(call.params(), "challengeId", wire::kInvalidApprovalChallenge);
    if (!challenge_id) return std::unexpected(challenge_id.error());

    StateHold held(call);
    CoreState& state = call.state();
    const std::uint64_t now = call.now();
    auto removed = cancel_approval_challenge(state.approval_broker, *challenge_id);
    if (!removed) return core_error(wire::kInvalidApprovalChallenge, removed.error());
    // There are three outcomes: an error is refused, true is recorded, and false means nothing was
    // removed, so the caller gets "cancelled": false and no audit record is written.
    if (*removed) {
        auto event = new_audit_event("APPROVAL_CHALLENGE_CANCELED", AuditDecision::kRecord,
                                     "OWNER_DECLINED_OR_CANCELED", kOwnerApprovalOperation,
                                     std::nullopt, std::nullopt, std::nullopt, *challenge_id);
        // The challenge stays cancelled either way; only the answer says the
        // record is missing.
        TRY(record_before_change(state.audit_journal, std::move(event), now));
    }
    return nlohmann::json{{"cancelled", *removed}};
}

// A missing parameter ends the call before the lock and without an audit record. From the broker's
// answer on, every path stays under one hold of the lock: denial, restore or grant change.
MethodResult approval_challenge_confirm(MethodCall& call) {
    auto challenge_id = string_param(call.params(), "challengeId", wire::kInvalidApprovalChallenge);
    if (!challenge_id) return std::unexpected(challenge_id.error());
    auto mac = string_param(call.params(), "confirmationMac", wire::kInvalidApprovalConfirmation);
    if (!mac) return std::unexpected(mac.error());

    StateHold held(call);
    CoreState& state = call.state();
    const std::uint64_t now = call.now();
    // A malformed identifier is a refused confirmation like any other, and is
    // recorded as one.
    auto proof = confirm_approval_challenge(state.approval_broker, *challenge_id, *mac, now);
    if (!proof) {
        auto event = new_audit_event("OWNER_APPROVAL_DENIED", AuditDecision::kDeny,
                                     "APPROVAL_CONFIRMATION_REJECTED", kOwnerApprovalOperation,
                                     std::nullopt, std::nullopt, std::nullopt, *challenge_id);
        // The refusal stands whether or not it could be recorded, so a failed append is only
        // logged and the caller still receives the denial rather than an audit error.
        if (auto appended = append_audit_record(state.audit_journal, std::move(event), now);
            !appended) {
            call.log(kTagAuditWriteFailed, kAuditWriteFailedApproval);
        }
        return core_error(wire::kApprovalConfirmDenied, proof.error());
    }
    // The restore runs with the lock still held and receives the proof and the same time value.
    // The approval record below is written for grant changes only; this path leaves before it.
    if (proof->action == ApprovalAction::kCheckpointRestore) {
        return run_checkpoint_restore(call, *proof, now);
    }

    // With restores gone, everything that is not an activation is handled as a revocation, in the
    // audit reason and in the store call alike.
    const bool activate = proof->action == ApprovalAction::kGrantActivate;
    auto event = new_audit_event("OWNER_APPROVAL_VERIFIED", AuditDecision::kAllow,
                                 activate ? "GRANT_ACTIVATE_AUTHORIZED" : "GRANT_REVOKE_AUTHORIZED",
                                 kOwnerApprovalOperation, std::nullopt, proof->subject_id,
                                 std::nullopt, proof->proof_id);
    // Recorded before the grant changes: an unrecorded approval changes nothing.
    TRY(record_before_change(state.audit_journal, std::move(event), now));
    const std::string grant_id = proof->subject_id;
    const std::uint64_t revision = proof->subject_revision;
    // The grant and revision are taken from the proof, not from the request, so the change applies
    // to what the owner confirmed. The proof itself is passed along to the store as well.
    auto view = activate ? activate_stored_grant(state.grant_store, grant_id, revision, *proof, now)
                         : revoke_stored_grant(state.grant_store, grant_id, revision, *proof, now);
    if (!view) {
        // Conflicts and descriptor exhaustion get their own wire codes; the other kinds share the
        // general mutation failure. Leaving out a default case lets a compiler's switch warning
        // point out a newly added kind.
        switch (view.error().kind) {
            case GrantLookupErrorKind::kRevisionConflict:
                return core_error(wire::kGrantRevisionConflict, std::move(view.error().text));
            case GrantLookupErrorKind::kOutOfDescriptors:
                return core_error(wire::kCoreOutOfDescriptors, std::move(view.error().text));
            case GrantLookupErrorKind::kNotActive:
            case GrantLookupErrorKind::kOther:
                break;
        }
        return core_error(wire::kGrantMutationFailed, std::move(view.error().text));
    }
    // Only the new revision goes to the log; the grant id is in the audit record written above.
    call.log(kTagOwnerApprovedGrantMutation, "revision=" + std::to_string(view->revision));
    return grant_view_to_json(*view);
}

}  // namespace

// These strings are the method names clients send. Each handler, directly or through its helper,
// takes a StateHold before touching shared state, and a handler added under this tag should do
// likewise.
void register_approval_methods(MethodTable& table) {
    table.add(StateLock::kHeld, {{"approval.status", approval_status},
                                 {"approval.challenge.create", approval_challenge_create},
                                 {"approval.challenge.cancel", approval_challenge_cancel},
                                 {"approval.challenge.confirm", approval_challenge_confirm}});
}

}  // namespace kelvra
