// "task.lifecycle.running" (the session holder starts the run) and the
// owner's four lifecycle actions "task.lifecycle.awaitApproval", ".ready",
// ".pause" and ".cancel.ack". Each obtains an admission, records it in the
// audit journal before it changes anything, then moves the task with the
// permit. The owner actions also record their refusals and their commits.
// "task.lifecycle.policy" describes the moves; it takes no lock, so it
// answers while another request holds the state.

#include "core/task_lifecycle_methods.h"

#include <string>

#include "core/audit_journal.h"
#include "core/core_log.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/wire_codes.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

// Moves a task through its lifecycle for two kinds of caller: one shared handler serves the four
// owner actions, and a separate one serves the session holder's start. Both follow the same path
// under a `StateHold`: look the task up at the expected revision, get a permit, append the
// admission record, then call `move_task` with that permit. One `now`, taken at the start, serves
// the checks, the journal records and the move. The registration at the end ties each method name
// to its handler and lock mode.
constexpr const char* kLifecycleCapability = "task.lifecycle";

// The texts an owner action puts in its audit events. A denial uses only `operation`, since its
// reason code is the same for every action.
struct ActionConstants {
    const char* operation;
    const char* reasonCode;
};

// The cancel acknowledgement breaks out to the final return, so every path returns a value. An
// action added to the enum without a case of its own would be journaled under the cancel texts.
ActionConstants action_constants(TaskLifecycleAction action) {
    switch (action) {
        case TaskLifecycleAction::kAwaitApproval:
            return {"task_lifecycle_await_approval", "TASK_WAITING_APPROVAL_ADMITTED"};
        case TaskLifecycleAction::kAdmitReady:
            return {"task_lifecycle_ready", "TASK_READY_ADMITTED"};
        case TaskLifecycleAction::kPauseReady:
            return {"task_lifecycle_pause", "TASK_PAUSE_ADMITTED"};
        case TaskLifecycleAction::kAcknowledgeCancel:
            break;
    }
    return {"task_lifecycle_cancel_ack", "TASK_CANCEL_ACK_ADMITTED"};
}

// A refusal on record; a failed append only reaches the log, stamped with the
// request's own time like every other line of the call, and the refusal is
// answered unchanged.
void record_denied_transition(const MethodCall& call, AuditJournal& journal,
                              std::string_view task_id, std::string_view grant_id,
                              TaskLifecycleAction action, std::string_view message) {
    const ActionConstants constants = action_constants(action);
    auto event = new_audit_event("TASK_TRANSITION_DENIED", AuditDecision::kDeny,
                                 "TASK_TRANSITION_ADMISSION_DENIED", constants.operation,
                                 kLifecycleCapability, grant_id, task_id, message);
    if (!append_audit_record(journal, std::move(event), call.now())) {
        call.log(kTagAuditWriteFailed, kAuditWriteFailedTaskDenied);
    }
}

// Parameters are read before the `StateHold`, so a malformed request returns early and leaves no
// denial in the journal. An unknown task is not journaled either: `deny` needs the task's grant id
// and exists only after the lookup.
MethodResult handle_task_method(MethodCall& call, TaskLifecycleAction action) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    const std::string& task_id = params.taskId;
    const std::uint64_t expected = params.expectedRevision;
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    TRY_ASSIGN(task, look_up_task(state, task_id));
    // A reference into `task`, still read for the commit record after the move, so `task` must
    // stay alive until then.
    const std::string& grant_id = task.grantBinding.grantId;
    // The record is written first because it reads `error.message`, which the move into the answer
    // then takes away.
    auto deny = [&](CoreError error) -> MethodResult {
        record_denied_transition(call, state.audit_journal, task_id, grant_id, action,
                                 error.message);
        return std::unexpected(std::move(error));
    };
    // Lookup and revision check are separate steps here so that a stale request is journaled:
    // expecting revision 7 of a task now at 8 goes through `deny`.
    if (auto current = require_task_revision(task, expected); !current) {
        return deny(std::move(current.error()));
    }
    // Only the ready action needs an active grant. For the other three `check` stays empty and the
    // admission gets a null pointer, so they can proceed without one.
    std::optional<VerifiedActiveGrant> grant;
    std::optional<GrantAdmissionCheck> check;
    if (action == TaskLifecycleAction::kAdmitReady) {
        auto active = active_grant_of(state, task, now);
        if (!active) return deny(grant_lookup_error(active.error(), wire::kTaskTransitionDenied));
        grant = std::move(*active);
        check = grant_admission_check(*grant);
    }
    auto permit = admit_lifecycle_action(task, action, check ? &*check : nullptr, now);
    if (!permit) return deny(CoreError{wire::kTaskTransitionDenied, permit.error()});

    const ActionConstants constants = action_constants(action);
    // Built before the move, so it holds the state and revision the task is leaving. For a request
    // at revision 4 it reads "revision=4", while the commit evidence below takes its revision from
    // the moved task.
    const std::string admitted_evidence =
        "from=" + std::string(task_state_display_name(task.state)) +
        ";to=" + std::string(task_state_display_name(permit->target)) +
        ";revision=" + std::to_string(task.revision) +
        ";permitExpiry=" + std::to_string(permit->expiresUnix);
    // If this append fails the handler returns here and the task is not moved.
    TRY(record_before_change(
        state.audit_journal,
        new_audit_event("TASK_TRANSITION_ADMITTED", AuditDecision::kAllow, constants.reasonCode,
                        constants.operation, kLifecycleCapability, grant_id, task_id,
                        admitted_evidence),
        now));
    // A failed move is answered without `deny`, so the journal then shows an admission with
    // neither a denial nor a commit after it.
    TRY_ASSIGN(moved, move_task(state, task_id, expected, permit->target, *permit, now,
                                wire::kTaskTransitionFailed));
    const std::string committed_evidence =
        "state=" + std::string(task_state_display_name(moved.state)) +
        ";revision=" + std::to_string(moved.revision);
    auto committed = new_audit_event(
        "TASK_TRANSITION_COMMITTED", AuditDecision::kRecord, constants.reasonCode,
        constants.operation, kLifecycleCapability, grant_id, moved.taskId, committed_evidence);
    // Kept as a flag instead of returned as an error, because an error answer would tell the
    // caller that the move did not happen.
    const bool recorded =
        append_audit_record(state.audit_journal, std::move(committed), now).has_value();
    if (!recorded) {
        // The transition is durable and stands; the gap shows in the answer.
        call.log(kTagAuditWriteFailed, kAuditWriteFailedTaskCommitted);
    }
    nlohmann::json out = nlohmann::json::object();
    out["action"] = std::string(task_lifecycle_action_name(action));
    out["commitAuditRecorded"] = recorded;
    out["permitExpiresUnix"] = permit->expiresUnix;
    // The answer uses `task_state_name`, while the audit evidence uses `task_state_display_name`;
    // the two are separate texts.
    out["target"] = std::string(task_state_name(permit->target));
    out["task"] = task_view_to_value(moved);
    return out;
}

// The checks run in order: revision, active grant, executor session, then admission; the first to
// fail decides the error code. Unlike the owner actions, this method journals neither refusals nor
// the commit, so its answer has no `commitAuditRecorded`.
MethodResult task_lifecycle_running(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::string& task_id = params.taskId;
    const std::uint64_t expected = params.expectedRevision;
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    TRY_ASSIGN(task, look_up_task_at(state, task_id, expected));
    auto grant = active_grant_of(state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error(), wire::kGrantNotActive));
    auto verified = state.executor_sessions.verify(task.taskId, expected, session_id, now);
    if (!verified) {
        // A session bound to another revision is answered here as a failed
        // verification, not with the mismatch code the executor methods use.
        KindedError<SessionErrorKind> refused = std::move(verified.error());
        if (refused.kind == SessionErrorKind::kTaskRevisionMismatch) {
            refused.kind = SessionErrorKind::kOther;
        }
        // Only the kind was rewritten; the rest of the error reaches `session_error` as `verify`
        // gave it.
        return std::unexpected(session_error(refused, wire::kExecutorSessionVerifyFailed));
    }
    const GrantAdmissionCheck check = grant_admission_check(*grant);
    auto permit = admit_executor_running(task, check, now);
    if (!permit) {
        // A task in the wrong state gets a code of its own, so the caller can tell it from the
        // other admission refusals.
        return std::unexpected(
            admission_error(permit.error(), {.wrongState = wire::kExecutorRunningRequiresReady,
                                             .other = wire::kExecutorRunningAdmissionDenied}));
    }
    const std::string evidence = "revision=" + std::to_string(task.revision) +
                                 ";permitExpiry=" + std::to_string(permit->expiresUnix);
    TRY(record_before_change(
        state.audit_journal,
        new_audit_event("TASK_EXECUTOR_RUNNING_ADMITTED", AuditDecision::kAllow,
                        "TASK_EXECUTOR_RUNNING_ADMITTED", "task_lifecycle_running",
                        kLifecycleCapability, task.grantBinding.grantId, task_id, evidence),
        now));
    TRY_ASSIGN(moved, move_task(state, task_id, expected, TaskState::kRunning, *permit, now,
                                wire::kTaskExecutorRunningFailed));
    nlohmann::json out = nlohmann::json::object();
    // Fixed at false because this method only changes the task's state and launches nothing. The
    // two true flags are constants as well: this point is reached only after the grant and session
    // checks passed.
    out["executionStarted"] = false;
    out["grantRevalidated"] = true;
    out["permitExpiresUnix"] = permit->expiresUnix;
    out["sessionVerified"] = true;
    out["target"] = "RUNNING";
    out["task"] = task_view_to_value(moved);
    return out;
}

MethodResult task_lifecycle_policy(MethodCall&) {
    return serialized_result([] { return describe_lifecycle_policy(); });
}

}  // namespace

void register_task_lifecycle_methods(MethodTable& table) {
    table.add("task.lifecycle.policy", StateLock::kNone, task_lifecycle_policy);
    table.add("task.lifecycle.running", StateLock::kHeld, task_lifecycle_running);
    const std::pair<const char*, TaskLifecycleAction> actions[] = {
        {"task.lifecycle.awaitApproval", TaskLifecycleAction::kAwaitApproval},
        {"task.lifecycle.ready", TaskLifecycleAction::kAdmitReady},
        {"task.lifecycle.pause", TaskLifecycleAction::kPauseReady},
        {"task.lifecycle.cancel.ack", TaskLifecycleAction::kAcknowledgeCancel},
    };
    for (const auto& [name, action] : actions) {
        // `action` is captured by copy, since the handler outlives the local `actions` array.
        table.add(name, StateLock::kHandler,
                  [action](MethodCall& call) { return handle_task_method(call, action); });
    }
}

}  // namespace kelvra
