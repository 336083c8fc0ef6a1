// "executor.session.claim", ".heartbeat", ".release", ".policy",
// ".cancel.observe" and ".cancel.ack". None writes the audit journal or the
// log. After a task lookup the session checks use the stored task
// identifier; release looks nothing up and checks the identifier as given.

#include <string>

#include "core/core_state.h"
#include "core/executor_methods.h"
#include "core/grant_lifecycle.h"
#include "core/task_methods.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

constexpr std::string_view kOwnerMismatch = "OWNER_MISMATCH";
constexpr std::string_view kNotFound = "NOT_FOUND";

MethodResult executor_session_claim(MethodCall& call) {
    auto task_id = string_param(call.params(), "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    auto expected = unsigned_param(call.params(), "expectedRevision", "INVALID_TASK_REVISION");
    if (!expected) return std::unexpected(expected.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto task = look_up_task(*state, *task_id);
    if (!task) return std::unexpected(task.error());
    if (task->revision != *expected) {
        return core_error("TASK_REVISION_CONFLICT",
                          task_revision_conflict_text(*expected, task->revision));
    }
    auto grant = get_active_workspace_grant(state->grant_store, task->grantBinding.grantId,
                                            task->grantBinding.grantRevision, now);
    if (!grant) {
        return std::unexpected(
            code_by_marker(grant.error(), {{"GRANT_REVISION_CONFLICT", "GRANT_REVISION_CONFLICT"}},
                           "GRANT_NOT_ACTIVE"));
    }
    const GrantAdmissionCheck check = grant_admission_check(*grant);
    auto admission = admit_ready_task_session(*task, *expected, check, now);
    if (!admission) {
        return std::unexpected(
            code_by_marker(admission.error(),
                           {{"REVISION_CONFLICT", "TASK_REVISION_CONFLICT"},
                            {"REQUIRES_READY", "EXECUTOR_SESSION_REQUIRES_READY"}},
                           "EXECUTOR_SESSION_ADMISSION_DENIED"));
    }
    auto session = state->executor_sessions.claim(
        SessionClaimAdmission{admission->taskId, admission->taskRevision, admission->issuedUnix,
                              admission->expiresUnix},
        now);
    if (!session) {
        return std::unexpected(code_by_marker(
            session.error(),
            {{"OWNED", "EXECUTOR_SESSION_OWNED"}, {"LIMIT", "EXECUTOR_SESSION_LIMIT_REACHED"}},
            "EXECUTOR_SESSION_CLAIM_FAILED"));
    }
    nlohmann::json out = nlohmann::json::object();
    out["admissionExpiresUnix"] = admission->expiresUnix;
    out["session"] = session_to_value(session_view(*session));
    out["sessionId"] = session->sessionId;
    return out;
}

MethodResult executor_session_heartbeat(MethodCall& call) {
    auto task_id = string_param(call.params(), "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    auto revision = unsigned_param(call.params(), "taskRevision", "INVALID_TASK_REVISION");
    if (!revision) return std::unexpected(revision.error());
    auto given = string_param(call.params(), "sessionId", "INVALID_EXECUTOR_SESSION_ID");
    if (!given) return std::unexpected(given.error());
    auto session_id = parse_session_id_param(*given);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto task = look_up_task(*state, *task_id);
    if (!task) return std::unexpected(task.error());
    if (task->state != TaskState::kReady || task->revision != *revision) {
        return core_error("EXECUTOR_SESSION_HEARTBEAT_NOT_READY",
                          "heartbeat requires the durable task to remain READY at the exact "
                          "session revision");
    }
    auto renewed = state->executor_sessions.heartbeat(task->taskId, *revision, *session_id, now);
    if (!renewed) {
        return std::unexpected(
            code_by_marker(renewed.error(),
                           {{kOwnerMismatch, "EXECUTOR_SESSION_OWNER_MISMATCH"},
                            {"TASK_REVISION_MISMATCH", "EXECUTOR_SESSION_TASK_REVISION_MISMATCH"},
                            {kNotFound, "EXECUTOR_SESSION_NOT_FOUND"}},
                           "EXECUTOR_SESSION_HEARTBEAT_FAILED"));
    }
    return session_to_value(*renewed);
}

MethodResult executor_session_release(MethodCall& call) {
    auto task_id = string_param(call.params(), "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    auto given = string_param(call.params(), "sessionId", "INVALID_EXECUTOR_SESSION_ID");
    if (!given) return std::unexpected(given.error());
    auto session_id = parse_session_id_param(*given);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto released = state->executor_sessions.release(*task_id, *session_id, now);
    if (!released) {
        return std::unexpected(code_by_marker(released.error(),
                                              {{kOwnerMismatch, "EXECUTOR_SESSION_OWNER_MISMATCH"},
                                               {kNotFound, "EXECUTOR_SESSION_NOT_FOUND"}},
                                              "EXECUTOR_SESSION_RELEASE_FAILED"));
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
    auto task_id = string_param(call.params(), "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    auto given = string_param(call.params(), "sessionId", "INVALID_EXECUTOR_SESSION_ID");
    if (!given) return std::unexpected(given.error());
    auto session_id = parse_session_id_param(*given);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto task = look_up_task(*state, *task_id);
    if (!task) return std::unexpected(task.error());
    auto observed =
        state->executor_sessions.observe_cancel(session_task_snapshot(*task), *session_id, now);
    if (!observed) {
        return std::unexpected(
            code_by_marker(observed.error(),
                           {{kOwnerMismatch, "EXECUTOR_SESSION_OWNER_MISMATCH"},
                            {kNotFound, "EXECUTOR_SESSION_NOT_FOUND"},
                            {"DURABLE_STATE_MISMATCH", "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH"}},
                           "EXECUTOR_SESSION_OBSERVE_FAILED"));
    }
    return session_cancel_observation_to_value(*observed);
}

MethodResult executor_session_cancel_ack(MethodCall& call) {
    auto task_id = string_param(call.params(), "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    auto expected = unsigned_param(call.params(), "expectedRevision", "INVALID_TASK_REVISION");
    if (!expected) return std::unexpected(expected.error());
    auto given = string_param(call.params(), "sessionId", "INVALID_EXECUTOR_SESSION_ID");
    if (!given) return std::unexpected(given.error());
    auto session_id = parse_session_id_param(*given);
    if (!session_id) return std::unexpected(session_id.error());
    const std::uint64_t now = call.now();
    auto state = call.lock_state();

    auto task = look_up_task(*state, *task_id);
    if (!task) return std::unexpected(task.error());
    if (task->revision != *expected) {
        return core_error("TASK_REVISION_CONFLICT",
                          task_revision_conflict_text(*expected, task->revision));
    }
    auto observed =
        state->executor_sessions.observe_cancel(session_task_snapshot(*task), *session_id, now);
    if (!observed) {
        return std::unexpected(code_by_marker(observed.error(),
                                              {{kOwnerMismatch, "EXECUTOR_SESSION_OWNER_MISMATCH"},
                                               {kNotFound, "EXECUTOR_SESSION_NOT_FOUND"}},
                                              "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH"));
    }
    if (!observed->cancelRequested) {
        return core_error(
            "EXECUTOR_CANCEL_ACK_REQUIRES_REQUEST",
            "executor cancellation acknowledgement requires durable CANCEL_REQUESTED");
    }
    auto permit =
        admit_lifecycle_action(*task, TaskLifecycleAction::kAcknowledgeCancel, nullptr, now);
    if (!permit) return core_error("EXECUTOR_CANCEL_ACK_DENIED", permit.error());
    auto released = state->executor_sessions.release(task->taskId, *session_id, now);
    if (!released) {
        return std::unexpected(code_by_marker(released.error(),
                                              {{kOwnerMismatch, "EXECUTOR_SESSION_OWNER_MISMATCH"},
                                               {kNotFound, "EXECUTOR_SESSION_NOT_FOUND"}},
                                              "EXECUTOR_SESSION_RELEASE_FAILED"));
    }
    // The session stays released even when the move below fails: the
    // executor has stopped, and the owner can acknowledge the cancellation.
    auto moved = transition_task(state->task_store, task->taskId, *expected, TaskState::kCanceled,
                                 *permit, now);
    if (!moved) {
        return std::unexpected(code_by_marker(moved.error(),
                                              {{"REVISION_CONFLICT", "TASK_REVISION_CONFLICT"}},
                                              "EXECUTOR_CANCEL_ACK_FAILED"));
    }
    nlohmann::json out = nlohmann::json::object();
    out["executionInterrupted"] = false;
    out["processKilled"] = false;
    out["releasedSession"] = session_to_value(*released);
    out["sessionReleased"] = true;
    out["task"] = task_view_to_value(*moved);
    return out;
}

}  // namespace

CoreError code_by_marker(
    const std::string& text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> markers,
    std::string_view fallback) {
    for (const auto& [marker, code] : markers) {
        if (text.find(marker) != std::string::npos) return CoreError{std::string(code), text};
    }
    return CoreError{std::string(fallback), text};
}

SessionTaskSnapshot session_task_snapshot(const TaskView& task) {
    SessionTaskPhase phase = SessionTaskPhase::kOther;
    if (task.state == TaskState::kReady) phase = SessionTaskPhase::kReady;
    if (task.state == TaskState::kRunning) phase = SessionTaskPhase::kRunning;
    if (task.state == TaskState::kCancelRequested) phase = SessionTaskPhase::kCancelRequested;
    return SessionTaskSnapshot{task.taskId, task.revision, phase, task.cancelRequestedUnix};
}

std::string task_revision_conflict_text(std::uint64_t expected, std::uint64_t actual) {
    return "TASK_REVISION_CONFLICT expected=" + std::to_string(expected) +
           " actual=" + std::to_string(actual);
}

CoreResult<TaskView> look_up_task(const CoreState& state, std::string_view task_id) {
    auto found = find_task(state.task_store, task_id);
    if (!found) return core_error("INVALID_TASK_ID", found.error());
    if (!found->has_value()) return core_error("TASK_NOT_FOUND", "task was not found");
    return std::move(**found);
}

CoreResult<std::string> parse_session_id_param(const std::string& given) {
    auto parsed = parse_executor_session_id(given);
    if (!parsed) return core_error("INVALID_EXECUTOR_SESSION_ID", parsed.error());
    return std::move(*parsed);
}

void register_executor_session_methods(MethodTable& table) {
    table.add("executor.session.claim", StateLock::kHeld, executor_session_claim);
    table.add("executor.session.heartbeat", StateLock::kHeld, executor_session_heartbeat);
    table.add("executor.session.release", StateLock::kHeld, executor_session_release);
    table.add("executor.session.policy", StateLock::kHeld, executor_session_policy);
    table.add("executor.session.cancel.observe", StateLock::kHeld, executor_session_cancel_observe);
    table.add("executor.session.cancel.ack", StateLock::kHeld, executor_session_cancel_ack);
}

}  // namespace kelvra
