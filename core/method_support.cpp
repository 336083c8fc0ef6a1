/*
 * Gives method handlers their common steps: reading parameters, finding tasks and grants, moving a
 * task, writing the audit record that precedes a change, and turning library errors into wire
 * codes. Each step hands back a value or an error, and the TRY macros pass an error up at once, so
 * the first failing step decides the answer. The error functions choose the code from the error's
 * kind and keep its text as the message. Nothing here takes a lock or reads the clock: callers
 * pass the state and the instant `now`, so all steps of a request can work with the same time.
 */
#include "core/method_support.h"

#include <algorithm>

#include "core/core_state.h"
#include "core/method_table.h"
#include "core/wire_codes.h"
#include "executor/executor_session.h"
#include "protocol/text.h"
#include "protocol/try.h"
#include "tasks/task_store.h"

namespace kelvra {

// ---- parameters ---------------------------------------------------------------

CoreResult<TaskRevisionParams> read_task_revision_params(const nlohmann::json& params,
                                                         std::string_view revision_key) {
    // The order decides the answer when both are missing: empty params answer `kInvalidTaskId`,
    // and params with only a "taskId" answer `kInvalidTaskRevision`.
    TRY_ASSIGN(task_id, string_param(params, "taskId", wire::kInvalidTaskId));
    TRY_ASSIGN(expected, unsigned_param(params, revision_key, wire::kInvalidTaskRevision));
    return TaskRevisionParams{std::move(task_id), expected};
}

CoreResult<RunParams> read_run_params(const nlohmann::json& params) {
    TRY_ASSIGN(task, read_task_revision_params(params));
    // Read last, so a request that lacks both the task and the session is refused for the task.
    TRY_ASSIGN(session_id, string_param(params, "sessionId", wire::kInvalidExecutorSessionId));
    return RunParams{std::move(task.taskId), task.expectedRevision, std::move(session_id)};
}

// Callers must go on with the returned string, which is the parser's result and not `given`
// itself.
CoreResult<std::string> parse_session_id_param(const std::string& given) {
    auto parsed = parse_executor_session_id(given);
    if (!parsed) return core_error(wire::kInvalidExecutorSessionId, parsed.error());
    return std::move(*parsed);
}

// A missing and a malformed identifier share one code, and only the message tells them apart.
// Unlike `read_run_params`, this checks the form at once.
CoreResult<std::string> read_session_id_param(const nlohmann::json& params) {
    TRY_ASSIGN(given, string_param(params, "sessionId", wire::kInvalidExecutorSessionId));
    return parse_session_id_param(given);
}

// ---- answers --------------------------------------------------------------------

CoreError task_store_error(const KindedError<TaskChangeErrorKind>& error,
                           std::string_view fallback) {
    // This switch and the similar ones below have no default, so a compiler that checks enum
    // switches can point here when a kind is added. A kind that breaks out gets the general code
    // after the switch.
    switch (error.kind) {
        case TaskChangeErrorKind::kRevisionConflict:
            return CoreError{wire::kTaskRevisionConflict, error.text};
        case TaskChangeErrorKind::kOther:
            break;
    }
    return CoreError{std::string(fallback), error.text};
}

CoreError grant_lookup_error(const KindedError<GrantLookupErrorKind>& error,
                             std::string_view other) {
    // Only `kOther` reaches the caller's code; the other kinds answer the same code in every
    // method.
    switch (error.kind) {
        case GrantLookupErrorKind::kRevisionConflict:
            return CoreError{wire::kGrantRevisionConflict, error.text};
        case GrantLookupErrorKind::kNotActive:
            return CoreError{wire::kGrantNotActive, error.text};
        case GrantLookupErrorKind::kOutOfDescriptors:
            return CoreError{wire::kCoreOutOfDescriptors, error.text};
        case GrantLookupErrorKind::kOther:
            break;
    }
    return CoreError{std::string(other), error.text};
}

CoreError context_path_error(const ContextPathError& error) {
    // A guard refusal passes the guard's own code straight to the client, so the answer is not
    // limited to the codes in `wire`. `guardReasonCode` is read for that kind alone.
    switch (error.kind) {
        case ContextPathErrorKind::kGuardRefused:
            return CoreError{error.guardReasonCode, error.text};
        case ContextPathErrorKind::kOutOfDescriptors:
            return CoreError{wire::kCoreOutOfDescriptors, error.text};
        case ContextPathErrorKind::kNoTarget:
            break;
    }
    return CoreError{wire::kExecutorContextPathDenied, error.text};
}

// Here the guard's reason code goes into the message, while in `context_path_error` it is the wire
// code itself. With code "A", reason code "B" and reason "c", the client gets code "A" and message
// "B: c".
CoreError guard_refusal(const GuardDecision& decision, std::string_view code) {
    // Tested first, because a guard that could not look has not judged anything; `code` and the
    // reason code are then left out.
    if (decision.outOfDescriptors) return CoreError{wire::kCoreOutOfDescriptors, decision.reason};
    return CoreError{std::string(code), decision.reasonCode + ": " + decision.reason};
}

// Only the code depends on `error`; the text reaches the client in both cases.
CoreError system_failure(int error, std::string_view code, std::string text) {
    if (is_out_of_descriptors(error))
        return CoreError{wire::kCoreOutOfDescriptors, std::move(text)};
    return CoreError{std::string(code), std::move(text)};
}

CoreError checkpoint_verify_error(const KindedError<CheckpointVerifyErrorKind>& error,
                                  std::string_view code) {
    switch (error.kind) {
        case CheckpointVerifyErrorKind::kOutOfDescriptors:
            return CoreError{wire::kCoreOutOfDescriptors, error.text};
        case CheckpointVerifyErrorKind::kUnproven:
            break;
    }
    return CoreError{std::string(code), error.text};
}

// Neither this function nor `git_read_error` takes a fallback, so a failed context read answers
// the same code whichever method asked for it.
CoreError context_file_error(const KindedError<ContextFileErrorKind>& error) {
    switch (error.kind) {
        case ContextFileErrorKind::kFailed:
            break;
        case ContextFileErrorKind::kNotFile:
            return CoreError{wire::kExecutorFileReadNotFile, error.text};
        case ContextFileErrorKind::kTooLarge:
            return CoreError{wire::kExecutorFileReadLimit, error.text};
        case ContextFileErrorKind::kNotText:
            return CoreError{wire::kExecutorFileReadNotText, error.text};
    }
    return CoreError{wire::kExecutorFileReadFailed, error.text};
}

CoreError git_read_error(const KindedError<GitReadErrorKind>& error) {
    switch (error.kind) {
        case GitReadErrorKind::kReadFailed:
            break;
        case GitReadErrorKind::kUnavailable:
            return CoreError{wire::kExecutorGitUnavailable, error.text};
        case GitReadErrorKind::kOutputLimit:
            return CoreError{wire::kExecutorGitOutputLimit, error.text};
        case GitReadErrorKind::kOutputNotText:
            return CoreError{wire::kExecutorGitOutputNotText, error.text};
        case GitReadErrorKind::kRootInvalid:
            return CoreError{wire::kExecutorGitRootInvalid, error.text};
        case GitReadErrorKind::kInvalidGrant:
            return CoreError{wire::kInvalidWorkspaceGrant, error.text};
        case GitReadErrorKind::kOutOfDescriptors:
            return CoreError{wire::kCoreOutOfDescriptors, error.text};
    }
    return CoreError{wire::kExecutorGitReadFailed, error.text};
}

// The caller must set `codes.other`: it is the last resort, and without it the answer would carry
// an empty code.
CoreError admission_error(const KindedError<AdmissionErrorKind>& error,
                          const AdmissionCodes& codes) {
    std::string_view code;
    switch (error.kind) {
        case AdmissionErrorKind::kRevisionConflict:
            code = codes.revisionConflict;
            break;
        case AdmissionErrorKind::kWrongState:
            code = codes.wrongState;
            break;
        case AdmissionErrorKind::kNotReadOnly:
            code = codes.notReadOnly;
            break;
        case AdmissionErrorKind::kOther:
            break;
    }
    // Empty for `kOther` and also for a kind the method gave no code. If only `wrongState` and
    // `other` are set, a `kNotReadOnly` error picks the empty `notReadOnly` here and so answers
    // `other`.
    if (code.empty()) code = codes.other;
    return CoreError{std::string(code), error.text};
}

// `fallback` is used for `kOther` alone, so a caller cannot replace the code of a kind the
// registry tells apart.
CoreError session_error(const KindedError<SessionErrorKind>& error, std::string_view fallback) {
    switch (error.kind) {
        case SessionErrorKind::kNotFound:
            return CoreError{wire::kExecutorSessionNotFound, error.text};
        case SessionErrorKind::kOwnerMismatch:
            return CoreError{wire::kExecutorSessionOwnerMismatch, error.text};
        case SessionErrorKind::kTaskRevisionMismatch:
            return CoreError{wire::kExecutorSessionTaskRevisionMismatch, error.text};
        case SessionErrorKind::kOwned:
            return CoreError{wire::kExecutorSessionOwned, error.text};
        case SessionErrorKind::kLimitReached:
            return CoreError{wire::kExecutorSessionLimitReached, error.text};
        case SessionErrorKind::kDurableStateMismatch:
            return CoreError{wire::kExecutorSessionDurableStateMismatch, error.text};
        case SessionErrorKind::kOther:
            break;
    }
    return CoreError{std::string(fallback), error.text};
}

// Both numbers have the same type, so swapped arguments compile unnoticed. Binder "plan", subject
// "task", 3 and 5 give "plan binds task revision 3 but current revision is 5".
std::string binds_revision_text(std::string_view binder, std::string_view subject,
                                std::uint64_t expected, std::uint64_t actual) {
    return std::string(binder) + " binds " + std::string(subject) + " revision " +
           std::to_string(expected) + " but current revision is " + std::to_string(actual);
}

namespace {

// "TASK_REVISION_CONFLICT expected=<e> actual=<a>".
std::string task_revision_conflict_text(std::uint64_t expected, std::uint64_t actual) {
    return "TASK_REVISION_CONFLICT expected=" + std::to_string(expected) +
           " actual=" + std::to_string(actual);
}

}  // namespace

// ---- tasks ----------------------------------------------------------------------

CoreResult<TaskView> look_up_task(const CoreState& state, std::string_view task_id) {
    // The result has two layers: an outer error means the store rejected the identifier, an empty
    // inner value means that no such task exists. Both must be tested before `**found` may be
    // read.
    auto found = find_task(state.task_store, task_id);
    if (!found) return core_error(wire::kInvalidTaskId, found.error());
    if (!found->has_value()) return core_error(wire::kTaskNotFound, "task was not found");
    return std::move(**found);
}

// The match is exact in both directions. For a task at revision 5, an expected 4 is refused with
// "expected=4 actual=5", and an expected 6 is refused too.
CoreResult<void> require_task_revision(const TaskView& task, std::uint64_t expected) {
    if (task.revision == expected) return {};
    return core_error(wire::kTaskRevisionConflict,
                      task_revision_conflict_text(expected, task.revision));
}

// The lookup comes first, so an unknown task answers `kTaskNotFound` whatever revision was given.
// A returned task is known to be at `expected`.
CoreResult<TaskView> look_up_task_at(const CoreState& state, std::string_view task_id,
                                     std::uint64_t expected) {
    TRY_ASSIGN(task, look_up_task(state, task_id));
    TRY(require_task_revision(task, expected));
    return task;
}

// The expected revision goes to the store together with the move, so the caller need not compare
// it first. Later steps should use the returned view, which comes from the move itself.
CoreResult<TaskView> move_task(CoreState& state, std::string_view task_id, std::uint64_t expected,
                               TaskState target, const TaskTransitionPermit& permit,
                               std::uint64_t now, std::string_view failure_code) {
    auto moved = transition_task(state.task_store, task_id, expected, target, permit, now);
    if (!moved) return std::unexpected(task_store_error(moved.error(), failure_code));
    return std::move(*moved);
}

// Compares whole strings and knows no implied rights: a task that lists only "repository.write"
// does not request "repository.read".
bool requests_capability(const TaskView& task, std::string_view capability) {
    return std::ranges::find(task.requestedCapabilities, capability) !=
           task.requestedCapabilities.end();
}

// The size test comes first because indexing a shorter list would read past its end. It also shuts
// out a third capability; the same two in reverse order give false.
bool has_exact_rw_capabilities(const TaskView& task) {
    return task.requestedCapabilities.size() == 2 &&
           task.requestedCapabilities[0] == "repository.read" &&
           task.requestedCapabilities[1] == "repository.write";
}

// ---- grants ---------------------------------------------------------------------

CoreResult<WorkspaceGrantView> look_up_grant_view(const CoreState& state, std::string_view grant_id,
                                                  std::uint64_t now,
                                                  std::string_view not_found_text) {
    // Has the same two layers as the lookup in `look_up_task`. A grant returned here may be shown
    // but is no proof that it can be used; `active_grant_of` asks for that.
    auto found = find_workspace_grant(state.grant_store, grant_id, now);
    if (!found) return core_error(wire::kInvalidGrantId, found.error());
    if (!found->has_value()) return core_error(wire::kGrantNotFound, std::string(not_found_text));
    return std::move(**found);
}

// Uses the revision the task was bound to, not the newest one: a task bound to revision 2 does not
// silently get revision 3. The lookup's own error is returned, so that each caller can translate
// it with `grant_lookup_error` and its own code.
GrantLookupResult<VerifiedActiveGrant> active_grant_of(const CoreState& state, const TaskView& task,
                                                       std::uint64_t now) {
    return get_active_workspace_grant(state.grant_store, task.grantBinding.grantId,
                                      task.grantBinding.grantRevision, now);
}

// The capabilities are the caller's choice; the task's own `requestedCapabilities` are not read
// here. Only the binding comes from the task.
TextResult<void> grant_admits_task(const VerifiedActiveGrant& grant, const TaskView& task,
                                   std::span<const std::string> capabilities, std::uint64_t now) {
    return check_grant_admits_task(grant, task.grantBinding.grantId,
                                   task.grantBinding.grantRevision, capabilities, now);
}

// Fixes only the grant; the binding, the capabilities and the instant arrive when the check is
// called. The lambda keeps a reference, so a temporary passed here would be gone before a stored
// check runs.
GrantAdmissionCheck grant_admission_check(const VerifiedActiveGrant& grant) {
    return
        [&grant](std::string_view bound_grant_id, std::uint64_t bound_grant_revision,
                 std::span<const std::string> capabilities, std::uint64_t now) -> TextResult<void> {
            return check_grant_admits_task(grant, bound_grant_id, bound_grant_revision,
                                           capabilities, now);
        };
}

// ---- audit ----------------------------------------------------------------------

CoreResult<void> record_before_change(AuditJournal& journal, AuditEvent event, std::uint64_t now) {
    // The caller must return on this error before it touches any state. The event is moved in and
    // cannot be reused after a failure. A record that was written stays even if the change after
    // it fails, since nothing here takes it back.
    if (auto appended = append_audit_record(journal, std::move(event), now); !appended) {
        return core_error(wire::kAuditWriteFailed, appended.error());
    }
    return {};
}

}  // namespace kelvra
