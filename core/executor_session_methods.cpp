// "executor.session.claim", ".heartbeat", ".release", ".policy",
// ".cancel.observe" and ".cancel.ack". None writes the audit journal or the
// log. After a task lookup the session checks use the stored task
// identifier; release looks nothing up and checks the identifier as given.

#include <string>

#include "core/core_state.h"
#include "core/executor_methods.h"
#include "core/grant_lifecycle.h"
#include "core/task_methods.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

MethodResult executor_session_claim(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    const std::uint64_t expected = params.expectedRevision;
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    TRY_ASSIGN(task, look_up_task_at(*state, params.taskId, expected));
    auto grant = active_grant_of(*state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error()));
    const GrantAdmissionCheck check = grant_admission_check(*grant);
    auto admission = admit_ready_task_session(task, expected, check, now);
    if (!admission) {
        return std::unexpected(
            admission_error(admission.error(), {.revisionConflict = "TASK_REVISION_CONFLICT",
                                                .wrongState = "EXECUTOR_SESSION_REQUIRES_READY",
                                                .other = "EXECUTOR_SESSION_ADMISSION_DENIED"}));
    }
    auto session = claim_admitted_session(*state, *admission, now);
    if (!session) {
        return std::unexpected(session_error(session.error(), "EXECUTOR_SESSION_CLAIM_FAILED"));
    }
    nlohmann::json out = nlohmann::json::object();
    out["admissionExpiresUnix"] = admission->expiresUnix;
    out["session"] = session_to_value(session_view(*session));
    out["sessionId"] = session->sessionId;
    return out;
}

MethodResult executor_session_heartbeat(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", "INVALID_TASK_ID"));
    TRY_ASSIGN(revision, unsigned_param(call.params(), "taskRevision", "INVALID_TASK_REVISION"));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    TRY_ASSIGN(task, look_up_task(*state, task_id));
    if (task.state != TaskState::kReady || task.revision != revision) {
        return core_error("EXECUTOR_SESSION_HEARTBEAT_NOT_READY",
                          "heartbeat requires the durable task to remain READY at the exact "
                          "session revision");
    }
    auto renewed = state->executor_sessions.heartbeat(task.taskId, revision, session_id, now);
    if (!renewed) {
        return std::unexpected(session_error(renewed.error(), "EXECUTOR_SESSION_HEARTBEAT_FAILED"));
    }
    return session_to_value(*renewed);
}

MethodResult executor_session_release(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", "INVALID_TASK_ID"));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto released = state->executor_sessions.release(task_id, session_id, now);
    if (!released) {
        return std::unexpected(session_error(released.error(), "EXECUTOR_SESSION_RELEASE_FAILED"));
    }
    nlohmann::json out = nlohmann::json::object();
    out["released"] = true;
    out["session"] = session_to_value(*released);
    return out;
}

MethodResult executor_session_policy(MethodCall& call) {
    auto state = call.lock_state();
    nlohmann::json out = nlohmann::json::object();
    out["activeSessions"] = state->executor_sessions.size();
    out["policy"] = session_policy_to_value();
    return out;
}

MethodResult executor_session_cancel_observe(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", "INVALID_TASK_ID"));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    TRY_ASSIGN(task, look_up_task(*state, task_id));
    auto observed =
        state->executor_sessions.observe_cancel(session_task_snapshot(task), session_id, now);
    if (!observed) {
        return std::unexpected(session_error(observed.error(), "EXECUTOR_SESSION_OBSERVE_FAILED"));
    }
    return session_cancel_observation_to_value(*observed);
}

MethodResult executor_session_cancel_ack(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    TRY_ASSIGN(session_id, read_session_id_param(call.params()));
    const std::uint64_t expected = params.expectedRevision;
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    TRY_ASSIGN(task, look_up_task_at(*state, params.taskId, expected));
    auto observed =
        state->executor_sessions.observe_cancel(session_task_snapshot(task), session_id, now);
    if (!observed) {
        return std::unexpected(
            session_error(observed.error(), "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH"));
    }
    if (!observed->cancelRequested) {
        return core_error(
            "EXECUTOR_CANCEL_ACK_REQUIRES_REQUEST",
            "executor cancellation acknowledgement requires durable CANCEL_REQUESTED");
    }
    auto permit =
        admit_lifecycle_action(task, TaskLifecycleAction::kAcknowledgeCancel, nullptr, now);
    if (!permit) return core_error("EXECUTOR_CANCEL_ACK_DENIED", permit.error());
    auto released = state->executor_sessions.release(task.taskId, session_id, now);
    if (!released) {
        return std::unexpected(session_error(released.error(), "EXECUTOR_SESSION_RELEASE_FAILED"));
    }
    // The session stays released even when the move below fails: the
    // executor has stopped, and the owner can acknowledge the cancellation.
    TRY_ASSIGN(moved, move_task(*state, task.taskId, expected, TaskState::kCanceled, *permit, now,
                                "EXECUTOR_CANCEL_ACK_FAILED"));
    nlohmann::json out = nlohmann::json::object();
    out["executionInterrupted"] = false;
    out["processKilled"] = false;
    out["releasedSession"] = session_to_value(*released);
    out["sessionReleased"] = true;
    out["task"] = task_view_to_value(moved);
    return out;
}

}  // namespace

CoreError session_error(const KindedError<SessionErrorKind>& error, std::string_view fallback) {
    switch (error.kind) {
        case SessionErrorKind::kNotFound:
            return CoreError{"EXECUTOR_SESSION_NOT_FOUND", error.text};
        case SessionErrorKind::kOwnerMismatch:
            return CoreError{"EXECUTOR_SESSION_OWNER_MISMATCH", error.text};
        case SessionErrorKind::kTaskRevisionMismatch:
            return CoreError{"EXECUTOR_SESSION_TASK_REVISION_MISMATCH", error.text};
        case SessionErrorKind::kOwned:
            return CoreError{"EXECUTOR_SESSION_OWNED", error.text};
        case SessionErrorKind::kLimitReached:
            return CoreError{"EXECUTOR_SESSION_LIMIT_REACHED", error.text};
        case SessionErrorKind::kDurableStateMismatch:
            return CoreError{"EXECUTOR_SESSION_DURABLE_STATE_MISMATCH", error.text};
        case SessionErrorKind::kOther:
            break;
    }
    return CoreError{std::string(fallback), error.text};
}

SessionTaskSnapshot session_task_snapshot(const TaskView& task) {
    SessionTaskPhase phase = SessionTaskPhase::kOther;
    if (task.state == TaskState::kReady) phase = SessionTaskPhase::kReady;
    if (task.state == TaskState::kRunning) phase = SessionTaskPhase::kRunning;
    if (task.state == TaskState::kCancelRequested) phase = SessionTaskPhase::kCancelRequested;
    return SessionTaskSnapshot{task.taskId, task.revision, phase, task.cancelRequestedUnix};
}

SessionResult<ExecutorSession> claim_admitted_session(CoreState& state,
                                                      const ReadySessionAdmission& admission,
                                                      std::uint64_t now) {
    return state.executor_sessions.claim(
        SessionClaimAdmission{admission.taskId, admission.taskRevision, admission.issuedUnix,
                              admission.expiresUnix},
        now);
}

void register_executor_session_methods(MethodTable& table) {
    table.add(StateLock::kHeld,
              {{"executor.session.claim", executor_session_claim},
               {"executor.session.heartbeat", executor_session_heartbeat},
               {"executor.session.release", executor_session_release},
               {"executor.session.policy", executor_session_policy},
               {"executor.session.cancel.observe", executor_session_cancel_observe},
               {"executor.session.cancel.ack", executor_session_cancel_ack}});
}

}  // namespace kelvra
