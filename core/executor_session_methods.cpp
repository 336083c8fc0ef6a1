// "executor.session.claim", ".heartbeat", ".release", ".policy",
// ".cancel.observe" and ".cancel.ack": holding a session. None writes the
// audit journal or the log. After a task lookup the session checks use the
// stored task identifier; release looks nothing up and checks the identifier
// as given.
//
// ".complete.readonly", ".complete.checkpointed" and ".resume.checkpointed":
// the ways a run ends or goes on. Whatever a resume changed durably before a
// later step failed is put back before the answer: the task is PAUSED again.
//
// Every case reads its parameters, then the clock once, then takes the
// service-state lock and keeps it to its answer.

#include "core/executor_session_methods.h"

#include <string>

#include "checkpoint/checkpoint_verify.h"
#include "core/audit_journal.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/running_context.h"
#include "core/wire_codes.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

// The task as the cancel observation compares it with a session.
SessionTaskSnapshot session_task_snapshot(const TaskView& task) {
    // States other than the three below stay kOther, so a PAUSED or SUCCEEDED task reaches the
    // registry as kOther. The revision and cancel time are copied whatever the phase.
    SessionTaskPhase phase = SessionTaskPhase::kOther;
    if (task.state == TaskState::kReady) phase = SessionTaskPhase::kReady;
    if (task.state == TaskState::kRunning) phase = SessionTaskPhase::kRunning;
    if (task.state == TaskState::kCancelRequested) phase = SessionTaskPhase::kCancelRequested;
    return SessionTaskSnapshot{task.taskId, task.revision, phase, task.cancelRequestedUnix};
}

// A fresh session under the task's admission.
SessionResult<ExecutorSession> claim_admitted_session(CoreState& state,
                                                      const ReadySessionAdmission& admission,
                                                      std::uint64_t now) {
    // The task, revision and time window all come from the admission, not from the request, so a
    // caller has to win an admission first and pass the same `now` it was judged at. Both the
    // plain claim and the checkpointed resume come through here.
    return state.executor_sessions.claim(
        SessionClaimAdmission{admission.taskId, admission.taskRevision, admission.issuedUnix,
                              admission.expiresUnix},
        now);
}

// Opens a session on a READY task and leaves the task record as it is: the steps only read the
// task and its grant, and the one change is the claim in the session registry. A refusal at any
// earlier step therefore leaves nothing to undo.
MethodResult executor_session_claim(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    const std::uint64_t expected = params.expectedRevision;
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    // The caller's revision is used twice, here and again in the admission, so both judge the task
    // against the state the caller saw.
    TRY_ASSIGN(task, look_up_task_at(state, params.taskId, expected));
    auto grant = active_grant_of(state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error(), wire::kGrantNotActive));
    const GrantAdmissionCheck check = grant_admission_check(*grant);
    // The grant has to be found first, because the admission judges the task together with the
    // check built from it. A revision conflict and a wrong state keep their own codes so that a
    // caller can tell a stale view from a task that is not READY; other refusals share one code.
    auto admission = admit_ready_task_session(task, expected, check, now);
    if (!admission) {
        return std::unexpected(
            admission_error(admission.error(), {.revisionConflict = wire::kTaskRevisionConflict,
                                                .wrongState = wire::kExecutorSessionRequiresReady,
                                                .other = wire::kExecutorSessionAdmissionDenied}));
    }
    auto session = claim_admitted_session(state, *admission, now);
    if (!session) {
        return std::unexpected(session_error(session.error(), wire::kExecutorSessionClaimFailed));
    }
    nlohmann::json out = nlohmann::json::object();
    out["admissionExpiresUnix"] = admission->expiresUnix;
    out["session"] = session_to_value(session_view(*session));
    // The identifier is answered beside the session view because the caller must send it back with
    // each later heartbeat, release, observation or completion.
    out["sessionId"] = session->sessionId;
    return out;
}

// Renews a session that is still waiting for its run to start. The durable task decides first and
// the registry second, so a session cannot be kept alive by heartbeats once its task has moved on.
MethodResult executor_session_heartbeat(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", wire::kInvalidTaskId));
    TRY_ASSIGN(revision, unsigned_param(call.params(), "taskRevision", wire::kInvalidTaskRevision));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    TRY_ASSIGN(task, look_up_task(state, task_id));
    // Both halves are needed. With taskRevision 4, a stored task at revision 5 is refused even if
    // it is READY, and so is a RUNNING task at revision 4. The registry has not been called yet,
    // so a refused heartbeat extends nothing.
    if (task.state != TaskState::kReady || task.revision != revision) {
        return core_error(wire::kExecutorSessionHeartbeatNotReady,
                          "heartbeat requires the durable task to remain READY at the exact "
                          "session revision");
    }
    auto renewed = state.executor_sessions.heartbeat(task.taskId, revision, session_id, now);
    if (!renewed) {
        return std::unexpected(
            session_error(renewed.error(), wire::kExecutorSessionHeartbeatFailed));
    }
    return session_to_value(*renewed);
}

// Gives a session up without touching its task. As no task is looked up and no revision is asked
// for, an executor can let go whatever state the task has reached meanwhile; a task that was READY
// stays READY.
MethodResult executor_session_release(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", wire::kInvalidTaskId));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    auto released = state.executor_sessions.release(task_id, session_id, now);
    if (!released) {
        return std::unexpected(
            session_error(released.error(), wire::kExecutorSessionReleaseFailed));
    }
    nlohmann::json out = nlohmann::json::object();
    out["released"] = true;
    out["session"] = session_to_value(*released);
    return out;
}

// Takes no parameters and needs no clock, but still takes the lock, because the registry it counts
// is shared with the cases that claim and release.
MethodResult executor_session_policy(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    nlohmann::json out = nlohmann::json::object();
    // This is the registry's size as it stands; no request time is passed for it to be judged
    // against.
    out["activeSessions"] = state.executor_sessions.size();
    out["policy"] = session_policy_to_value();
    return out;
}

// Lets an executor ask whether its task has been asked to stop. It changes no task and takes no
// expected revision, so the caller need not know that a cancel request has altered the record; the
// stored revision goes to the registry inside the snapshot.
MethodResult executor_session_cancel_observe(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", wire::kInvalidTaskId));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    TRY_ASSIGN(task, look_up_task(state, task_id));
    auto observed =
        state.executor_sessions.observe_cancel(session_task_snapshot(task), session_id, now);
    if (!observed) {
        return std::unexpected(
            session_error(observed.error(), wire::kExecutorSessionObserveFailed));
    }
    return session_cancel_observation_to_value(*observed);
}

// Ends a run whose cancellation was requested. The checks come first, then the session is
// released, then the task moves to CANCELED. The expected revision must be that of the
// CANCEL_REQUESTED record, since both the lookup and the final move use it.
MethodResult executor_session_cancel_ack(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t expected = params.expectedRevision;
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    TRY_ASSIGN(task, look_up_task_at(state, params.taskId, expected));
    // The same observation as in the polling case serves here as the check that this session
    // belongs to this task. Its fallback code differs, so a caller can tell a failed
    // acknowledgement from a failed poll.
    auto observed =
        state.executor_sessions.observe_cancel(session_task_snapshot(task), session_id, now);
    if (!observed) {
        return std::unexpected(
            session_error(observed.error(), wire::kExecutorSessionDurableStateMismatch));
    }
    // An observation that succeeds only shows that session and task agree; it also succeeds when
    // nobody asked for a cancel. Without this test a running executor could cancel its own task.
    if (!observed->cancelRequested) {
        return core_error(
            wire::kExecutorCancelAckRequiresRequest,
            "executor cancellation acknowledgement requires durable CANCEL_REQUESTED");
    }
    // The permit is obtained before the release because the release is not undone: a denial here
    // leaves the executor with its session intact.
    auto permit =
        admit_lifecycle_action(task, TaskLifecycleAction::kAcknowledgeCancel, nullptr, now);
    if (!permit) return core_error(wire::kExecutorCancelAckDenied, permit.error());
    auto released = state.executor_sessions.release(task.taskId, session_id, now);
    if (!released) {
        return std::unexpected(
            session_error(released.error(), wire::kExecutorSessionReleaseFailed));
    }
    // The session stays released even when the move below fails: the
    // executor has stopped, and the owner can acknowledge the cancellation.
    TRY_ASSIGN(moved, move_task(state, task.taskId, expected, TaskState::kCanceled, *permit, now,
                                wire::kExecutorCancelAckFailed));
    // Both values are fixed. This case only releases a session and moves a record; it stops no
    // process itself.
    nlohmann::json out = nlohmann::json::object();
    out["executionInterrupted"] = false;
    out["processKilled"] = false;
    out["releasedSession"] = session_to_value(*released);
    out["sessionReleased"] = true;
    out["task"] = task_view_to_value(moved);
    return out;
}

// ---- checkpoint binding shared by the checkpointed completion and resume ----

// The two codes of a step's checkpoint binding.
struct CheckpointBindingCodes {
    // Used when the checkpoint itself does not verify.
    std::string_view invalid;
    // Used when the checkpoint verifies but belongs to another task, grant or grant revision, or
    // is not among the task's references.
    std::string_view mismatch;
};
constexpr CheckpointBindingCodes kSuccessBindingCodes{
    wire::kExecutorCheckpointedSuccessCheckpointInvalid,
    wire::kExecutorCheckpointedSuccessCheckpointBindingMismatch};
constexpr CheckpointBindingCodes kResumeBindingCodes{
    wire::kExecutorResumeCheckpointInvalid, wire::kExecutorResumeCheckpointBindingMismatch};

// The latest checkpoint, verified and bound to the task and its grant:
// `codes.invalid` with the verifier's text (or the Core's lack of
// descriptors), or `codes.mismatch` naming the task's `phase`.
CoreResult<std::string> check_checkpoint_binding(Env& env, const CoreState& state,
                                                 const TaskView& task, const std::string& id,
                                                 const CheckpointBindingCodes& codes,
                                                 std::string_view phase) {
    // Verification comes first because the comparison below relies on the manifest's contents,
    // which are taken only from a verified result.
    auto verified = verify_checkpoint(env, state.checkpoint_root, id);
    if (!verified) return std::unexpected(checkpoint_verify_error(verified.error(), codes.invalid));
    const CheckpointManifest& manifest = verified->manifest;
    // All four must hold. A checkpoint made under grant revision 2 is refused for a task now bound
    // to revision 3, even though its files verify. The reference is looked up by identifier and
    // evidence hash together, so a matching identifier alone is not enough.
    const bool bound =
        manifest.material.taskId == task.taskId &&
        manifest.material.grantId == task.grantBinding.grantId &&
        manifest.material.grantRevision == task.grantBinding.grantRevision &&
        task_has_snapshot_reference(task.checkpointRefs, manifest.material.checkpointId,
                                    manifest.evidenceHash);
    if (!bound) {
        return core_error(
            std::string(codes.mismatch),
            "latest checkpoint does not match the " + std::string(phase) + " task/grant binding");
    }
    // Callers use this identifier from the manifest for the permit, the audit record and the
    // answer, so all three name the checkpoint that was verified.
    return manifest.material.checkpointId;
}

AuditEvent lifecycle_event(std::string_view type, AuditDecision decision, std::string_view reason,
                           std::string_view operation, const TaskView& task,
                           const std::string& checkpoint_id) {
    // The capability is the same for both lifecycle operations; the checkpoint identifier ties
    // each event to the evidence it was decided on.
    return new_audit_event(type, decision, reason, operation, "task.lifecycle",
                           task.grantBinding.grantId, task.taskId, checkpoint_id);
}

// The end of a successful run: the task moves to SUCCEEDED, then its session
// is released. Answers the members every completion reports.
CoreResult<nlohmann::json> finish_run(CoreState& state, const RunningContext& context,
                                      std::uint64_t expected, const TaskTransitionPermit& permit,
                                      std::uint64_t now, std::string_view failure_code) {
    const std::string& task_id = context.task.taskId;
    // The move goes first so that a failed one leaves the executor its session and the task still
    // RUNNING. The cancel acknowledgement uses the opposite order.
    TRY_ASSIGN(done, move_task(state, task_id, expected, TaskState::kSucceeded, permit, now,
                               failure_code));
    // The task is already SUCCEEDED here and is not moved back, so a release error does not mean
    // that the completion failed; a caller has to look at the task before trying again.
    auto released = state.executor_sessions.release(task_id, context.sessionId, now);
    if (!released) {
        return std::unexpected(
            session_error(released.error(), wire::kExecutorSessionReleaseFailed));
    }
    nlohmann::json out = nlohmann::json::object();
    out["releasedSession"] = session_to_value(*released);
    out["sessionReleased"] = true;
    out["task"] = task_view_to_value(done);
    return out;
}

// ---- executor.session.complete.readonly -------------------------------------

MethodResult executor_session_complete_readonly(MethodCall& call) {
    // Completes a run that needs no checkpoint. The context load ties session, task and grant
    // together under the lock, the permit decides whether the task may end as read-only, and
    // finish_run makes the changes.
    TRY_ASSIGN(run, read_run_params(call.params()));
    StateHold held(call);
    TRY_ASSIGN(context, enter_running_context(call, run));
    const std::uint64_t now = call.now();
    const TaskView& task = context.task;
    // The grant is the one the context load verified, so it is not looked up again. A task that is
    // not RUNNING and one that is not read-only get separate codes, the second telling the caller
    // that this way of completing does not fit the task.
    auto permit = admit_read_only_success(task, grant_admission_check(context.grant), now);
    if (!permit) {
        return std::unexpected(
            admission_error(permit.error(), {.wrongState = wire::kExecutorSuccessRequiresRunning,
                                             .notReadOnly = wire::kExecutorSuccessNotReadOnly,
                                             .other = wire::kExecutorSuccessAdmissionDenied}));
    }
    TRY_ASSIGN(out, finish_run(call.state(), context, run.expectedRevision, *permit, now,
                               wire::kExecutorSuccessFailed));
    out["executionPerformed"] = false;
    out["mutationObserved"] = false;
    out["readOnlyCompletion"] = true;
    return out;
}

// ---- executor.session.complete.checkpointed ---------------------------------

MethodResult executor_session_complete_checkpointed(MethodCall& call) {
    // Completes a run that is backed by a mutation checkpoint. Every check, the one on disk
    // included, comes before the audit record, and the audit record comes before the task moves,
    // so a refusal leaves both task and session unchanged.
    TRY_ASSIGN(run, read_run_params(call.params()));
    StateHold held(call);
    TRY_ASSIGN(context, enter_running_context(call, run));
    CoreState& state = call.state();
    const std::uint64_t now = call.now();
    const TaskView& task = context.task;
    // Tested before the checkpoint is read, so a task that cannot use this completion costs no
    // verification.
    if (!has_exact_rw_capabilities(task)) {
        return core_error(wire::kExecutorCheckpointedSuccessRequiresExactRwCapabilities,
                          "checkpointed completion requires exactly repository.read and "
                          "repository.write");
    }
    // The optional identifier is dereferenced just below, so a task without a checkpoint has to
    // leave here.
    if (!task.resume.lastCheckpointId) {
        return core_error(wire::kExecutorCheckpointedSuccessCheckpointRequired,
                          "checkpointed completion requires the latest mutation checkpoint");
    }
    TRY_ASSIGN(bound,
               check_checkpoint_binding(call.env(), state, task, *task.resume.lastCheckpointId,
                                        kSuccessBindingCodes, "running"));
    // The grant is fetched from the state once more after the checkpoint check, and this result,
    // not the one in the context, goes into the permit.
    auto grant = active_grant_of(state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error(), wire::kGrantNotActive));
    auto permit = admit_checkpointed_success(task, grant_admission_check(*grant), bound, now);
    if (!permit) {
        return core_error(wire::kExecutorCheckpointedSuccessAdmissionDenied, permit.error());
    }
    // If the journal cannot take the record, the case ends here with the task still RUNNING. The
    // event says that success was admitted, not that it happened: it stays in the journal even
    // when the move after it fails.
    TRY(record_before_change(
        state.audit_journal,
        lifecycle_event("EXECUTOR_CHECKPOINTED_SUCCESS_ADMITTED", AuditDecision::kAllow,
                        "CHECKPOINT_GRANT_SESSION_REVALIDATED", "executor_complete_checkpointed",
                        task, bound),
        now));
    TRY_ASSIGN(out, finish_run(call.state(), context, run.expectedRevision, *permit, now,
                               wire::kExecutorCheckpointedSuccessFailed));
    // These members are constants. The ones about the checkpoint and the grant can be true without
    // a test because each path to this line has passed both checks.
    out["boundedMutationCompletion"] = true;
    out["cancelPending"] = false;
    out["checkpointId"] = bound;
    out["checkpointVerified"] = true;
    out["grantRevalidated"] = true;
    out["modelExecuted"] = false;
    out["processExecuted"] = false;
    out["providerExecuted"] = false;
    out["shellExecuted"] = false;
    out["uncheckpointedMutationObserved"] = false;
    return out;
}

// ---- executor.session.resume.checkpointed -----------------------------------

// The READY task back to PAUSED through the owner's pause action.
TextResult<TaskView> put_back_to_paused(CoreState& state, const TaskView& ready,
                                        std::uint64_t now) {
    // `ready` must be the task as the move to READY returned it, since its revision is the one the
    // transition expects. If PAUSED was revision 7 and READY is 8, passing the older view would
    // ask for 7 and be refused. The resume's own permit was for the move to READY, so a new one is
    // needed.
    auto permit = admit_lifecycle_action(ready, TaskLifecycleAction::kPauseReady, nullptr, now);
    if (!permit) return std::unexpected(permit.error());
    auto paused = transition_task(state.task_store, ready.taskId, ready.revision,
                                  TaskState::kPaused, *permit, now);
    if (!paused) return text_error(std::move(paused.error().text));
    return std::move(*paused);
}

// Takes a task that was paused after its mutation back to READY and claims a new session for it;
// there is no old session to present, as the mutation released it. Up to the move a refusal
// changes no task or session. After it, each failure has to return the task to PAUSED, and a
// failure after the claim must release the session too.
MethodResult executor_session_resume_checkpointed(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    const std::uint64_t now = call.now();
    StateHold held(call);
    CoreState& state = call.state();

    TRY_ASSIGN(task, look_up_task_at(state, params.taskId, params.expectedRevision));
    // Being PAUSED is not enough: a paused task that is not marked as needing a resume gets the
    // same refusal.
    if (task.state != TaskState::kPaused || !task.resume.resumeRequired) {
        return core_error(wire::kExecutorResumeRequiresPaused,
                          "checkpointed resume requires a PAUSED resumable task");
    }
    // As in the completion, this guards the dereference in the binding check below.
    if (!task.resume.lastCheckpointId) {
        return core_error(wire::kExecutorResumeCheckpointRequired,
                          "paused task has no latest checkpoint");
    }
    if (!has_exact_rw_capabilities(task)) {
        return core_error(wire::kExecutorResumeRequiresExactRwCapabilities,
                          "checkpointed mutation resume requires exactly repository.read and "
                          "repository.write");
    }
    TRY_ASSIGN(bound,
               check_checkpoint_binding(call.env(), state, task, *task.resume.lastCheckpointId,
                                        kResumeBindingCodes, "paused"));
    auto grant = active_grant_of(state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error(), wire::kGrantNotActive));
    // The exact-capabilities test above has already passed, so the task's own list can be used
    // here as the set the grant must admit.
    if (auto admitted = grant_admits_task(*grant, task, task.requestedCapabilities, now);
        !admitted) {
        return core_error(wire::kExecutorResumeGrantDenied, admitted.error());
    }
    // Built once and used for both the resume permit and the session admission, so the two judge
    // the same grant at the same time.
    const GrantAdmissionCheck check = grant_admission_check(*grant);
    auto permit = admit_checkpointed_resume(task, check, bound, now);
    if (!permit) return core_error(wire::kExecutorResumeReadyDenied, permit.error());
    // Written while the task is still PAUSED, so a journal failure needs no undo.
    TRY(record_before_change(
        state.audit_journal,
        lifecycle_event("EXECUTOR_CHECKPOINTED_RESUME_ADMITTED", AuditDecision::kAllow,
                        "CHECKPOINT_AND_GRANT_REVALIDATED", "executor_resume_checkpointed", task,
                        bound),
        now));
    // From here on the durable task is READY, and `ready.revision` replaces the revision the
    // caller sent, which named the PAUSED record.
    TRY_ASSIGN(ready, move_task(state, task.taskId, params.expectedRevision, TaskState::kReady,
                                *permit, now, wire::kExecutorResumeReadyFailed));

    // The admission is given the moved task and its own revision. With a request for revision 7
    // and a READY record at 8, passing the request's number would compare 7 with 8.
    auto admission = admit_ready_task_session(ready, ready.revision, check, now);
    if (!admission) {
        (void)put_back_to_paused(state, ready, now);
        return core_error(wire::kExecutorResumeSessionAdmissionFailed, admission.error().text);
    }
    auto session = claim_admitted_session(state, *admission, now);
    if (!session) {
        // The two codes tell the caller where the task was left: PAUSED, so that the resume can be
        // tried again, or possibly still READY. In the second case the text carries both causes,
        // as "claim=...; rollback=...".
        auto undone = put_back_to_paused(state, ready, now);
        if (undone) {
            return core_error(wire::kExecutorResumeSessionClaimFailedRolledBack,
                              session.error().text);
        }
        return core_error(wire::kExecutorResumeSessionClaimFailedRollbackFailed,
                          "claim=" + session.error().text + "; rollback=" + undone.error());
    }
    // This event notes a claim that has already happened, hence kRecord where the earlier one has
    // kAllow. Its failure has two things to undo: the session is released first, then the task is
    // put back, so the task is not PAUSED while the new session is still being given up.
    if (auto appended = append_audit_record(
            state.audit_journal,
            lifecycle_event("EXECUTOR_CHECKPOINTED_RESUME_SESSION_CLAIMED", AuditDecision::kRecord,
                            "FRESH_SESSION_AFTER_CHECKPOINTED_RESUME",
                            "executor_resume_checkpointed", task, bound),
            now);
        !appended) {
        (void)state.executor_sessions.release(task.taskId, session->sessionId, now);
        // The put-back decides which code is answered; the released session does not appear in the
        // answer in either case.
        auto undone = put_back_to_paused(state, ready, now);
        if (undone) return core_error(wire::kAuditWriteFailedResumeRolledBack, appended.error());
        return core_error(wire::kAuditWriteFailedResumeRollbackFailed,
                          "audit=" + appended.error() + "; rollback=" + undone.error());
    }
    nlohmann::json out = nlohmann::json::object();
    out["admissionExpiresUnix"] = admission->expiresUnix;
    out["checkpointId"] = bound;
    out["checkpointVerified"] = true;
    out["freshSession"] = true;
    out["grantRevalidated"] = true;
    out["mutationAdded"] = false;
    out["session"] = session_to_value(session_view(*session));
    out["sessionId"] = session->sessionId;
    // The answer shows the task as moved, because the caller's next request must name this
    // revision and not the one it sent.
    out["task"] = task_view_to_value(ready);
    return out;
}

}  // namespace

// All nine cases register as kHeld because each keeps the lock from its StateHold to its answer. A
// new case that lets go of the lock partway, as the file replacement does around its git check,
// does not belong in this list; that one registers as kReleasedDuringRun.
void register_executor_session_methods(MethodTable& table) {
    table.add(StateLock::kHeld,
              {{"executor.session.claim", executor_session_claim},
               {"executor.session.heartbeat", executor_session_heartbeat},
               {"executor.session.release", executor_session_release},
               {"executor.session.policy", executor_session_policy},
               {"executor.session.cancel.observe", executor_session_cancel_observe},
               {"executor.session.cancel.ack", executor_session_cancel_ack},
               {"executor.session.complete.readonly", executor_session_complete_readonly},
               {"executor.session.complete.checkpointed", executor_session_complete_checkpointed},
               {"executor.session.resume.checkpointed", executor_session_resume_checkpointed}});
}

}  // namespace kelvra
