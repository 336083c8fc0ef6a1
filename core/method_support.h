#pragma once
// Steps that many method cases share: reading the task and session
// parameters, looking up a task or a grant, the audit record that must exist
// before a change, and the task move with its answer. Each step answers the
// same code and text wherever it is used; the case itself still decides the
// order of its steps, and so which refusal wins when several apply.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "checkpoint/checkpoint_verify.h"
#include "core/audit_journal.h"
#include "core/grant_lifecycle.h"
#include "executor/context_path.h"
#include "executor/executor_session.h"
#include "executor/git_reader.h"
#include "executor/workspace_files.h"
#include "guard/guard_evaluation.h"
#include "protocol/core_error.h"
#include "tasks/task_records.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {

struct CoreState;

// ---- parameters ---------------------------------------------------------------

// "taskId" ("INVALID_TASK_ID") then the revision under `revision_key`
// ("INVALID_TASK_REVISION"), in that order.
struct TaskRevisionParams {
    std::string taskId;
    std::uint64_t expectedRevision = 0;
};
[[nodiscard]] CoreResult<TaskRevisionParams> read_task_revision_params(
    const nlohmann::json& params, std::string_view revision_key = "expectedRevision");

// The task revision parameters and then "sessionId" as given: its form is
// checked later with `parse_session_id_param`, after the case's own
// parameters.
struct RunParams {
    std::string taskId;
    std::uint64_t expectedRevision = 0;
    std::string sessionId;
};
[[nodiscard]] CoreResult<RunParams> read_run_params(const nlohmann::json& params);

// The session identifier parameter after its presence was checked.
[[nodiscard]] CoreResult<std::string> parse_session_id_param(const std::string& given);

// "sessionId": present ("INVALID_EXECUTOR_SESSION_ID") and well formed.
[[nodiscard]] CoreResult<std::string> read_session_id_param(const nlohmann::json& params);

// ---- answers --------------------------------------------------------------------
//
// The codes a library error's kind decides (never the error's words):
//   TASK_REVISION_CONFLICT    a task change or session admission at a stale
//                             task revision
//   GRANT_REVISION_CONFLICT   a grant looked up or changed at a stale revision
//   GRANT_NOT_ACTIVE          the task's grant is not active (or cannot be
//                             verified) for an executor step
//   EXECUTOR_SESSION_*        NOT_FOUND, OWNER_MISMATCH, TASK_REVISION_MISMATCH,
//                             OWNED, LIMIT_REACHED, DURABLE_STATE_MISMATCH: the
//                             session registry's kind of the same name
//   *_REQUIRES_READY, *_REQUIRES_RUNNING
//                             an admission for a task in another state
//   EXECUTOR_SUCCESS_NOT_READ_ONLY
//                             a read-only success for a task that may write
//   EXECUTOR_CONTEXT_PATH_DENIED
//                             the guard admitted an executor read without a
//                             target to read; a guard refusal answers the
//                             guard's own reason code
//   CORE_OUT_OF_DESCRIPTORS   the Core had no descriptor left to check the
//                             grant, a path, a file or a stored checkpoint with
// Any other refusal answers the calling method's own failure code.

// A refused change of one task: "TASK_REVISION_CONFLICT" for a stale
// expected revision, else `fallback`; the message is the store's text.
CoreError task_store_error(const KindedError<TaskChangeErrorKind>& error,
                           std::string_view fallback);

// A failed active-grant lookup: "GRANT_REVISION_CONFLICT" for a stale
// revision, "GRANT_NOT_ACTIVE" for a grant that is not active, else `other`;
// the message is the lookup's text.
CoreError grant_lookup_error(const KindedError<GrantLookupErrorKind>& error,
                             std::string_view other);

// An executor path the guard did not give: the guard's reason code for its
// refusal, "CORE_OUT_OF_DESCRIPTORS" when the guard had no descriptor to
// look with, else "EXECUTOR_CONTEXT_PATH_DENIED"; the message is the text.
CoreError context_path_error(const ContextPathError& error);

// A guard refusal the method answers with `code` and "<reason code>:
// <reason>"; a guard that had no descriptor to look with answers
// "CORE_OUT_OF_DESCRIPTORS" and the reason: its refusal says nothing of the
// grant or the path.
CoreError guard_refusal(const GuardDecision& decision, std::string_view code);

// A step that failed with `error` answers `code` with `text`, unless the
// Core had no descriptor left for it: "CORE_OUT_OF_DESCRIPTORS", which says
// nothing of what the step opened.
CoreError system_failure(int error, std::string_view code, std::string text);

// A stored checkpoint that was not proven answers `code` with the
// verifier's text; one the Core had no descriptor left to read answers
// "CORE_OUT_OF_DESCRIPTORS": it says nothing of the checkpoint.
CoreError checkpoint_verify_error(const KindedError<CheckpointVerifyErrorKind>& error,
                                  std::string_view code);

// The context reads' refusals; the kind decides the code, the message is
// the library's text:
//   EXECUTOR_FILE_READ_FAILED     kFailed        the open or the read failed
//   EXECUTOR_FILE_READ_NOT_FILE   kNotFile
//   EXECUTOR_FILE_READ_LIMIT      kTooLarge
//   EXECUTOR_FILE_READ_NOT_TEXT   kNotText
//   EXECUTOR_GIT_READ_FAILED      kReadFailed
//   EXECUTOR_GIT_UNAVAILABLE      kUnavailable
//   EXECUTOR_GIT_OUTPUT_LIMIT     kOutputLimit
//   EXECUTOR_GIT_OUTPUT_NOT_TEXT  kOutputNotText
//   EXECUTOR_GIT_ROOT_INVALID     kRootInvalid
//   INVALID_WORKSPACE_GRANT       kInvalidGrant
CoreError context_file_error(const KindedError<ContextFileErrorKind>& error);
CoreError git_read_error(const KindedError<GitReadErrorKind>& error);

// The codes one method answers for a refused executor admission; a kind
// without its own code (empty) answers `other`.
struct AdmissionCodes {
    std::string_view revisionConflict = {};
    std::string_view wrongState = {};
    std::string_view notReadOnly = {};
    std::string_view other = {};
};
CoreError admission_error(const KindedError<AdmissionErrorKind>& error,
                          const AdmissionCodes& codes);

// A session registry's refusal: each kind the registry tells apart has its
// own code, anything else answers `fallback`; the message is the registry's
// text.
CoreError session_error(const KindedError<SessionErrorKind>& error, std::string_view fallback);

// "<binder> binds <subject> revision <e> but current revision is <a>".
std::string binds_revision_text(std::string_view binder, std::string_view subject,
                                std::uint64_t expected, std::uint64_t actual);

// ---- tasks ----------------------------------------------------------------------

// The task looked up by the case itself: "INVALID_TASK_ID" with the store's
// text, or "TASK_NOT_FOUND".
[[nodiscard]] CoreResult<TaskView> look_up_task(const CoreState& state, std::string_view task_id);

// "TASK_REVISION_CONFLICT" unless the task is at `expected`.
[[nodiscard]] CoreResult<void> require_task_revision(const TaskView& task, std::uint64_t expected);

// `look_up_task`, then `require_task_revision`.
[[nodiscard]] CoreResult<TaskView> look_up_task_at(const CoreState& state, std::string_view task_id,
                                                   std::uint64_t expected);

// The permitted move; a refused one answers "TASK_REVISION_CONFLICT" or
// `failure_code` with the store's text.
[[nodiscard]] CoreResult<TaskView> move_task(CoreState& state, std::string_view task_id,
                                             std::uint64_t expected, TaskState target,
                                             const TaskTransitionPermit& permit, std::uint64_t now,
                                             std::string_view failure_code);

// Whether the task asks for `capability`.
bool requests_capability(const TaskView& task, std::string_view capability);

// Whether the task asks for exactly "repository.read" and "repository.write",
// in that order: the only tasks an executor may change a workspace for.
bool has_exact_rw_capabilities(const TaskView& task);

// ---- grants ---------------------------------------------------------------------

// The grant's current view: "INVALID_GRANT_ID" with the store's text, or
// "GRANT_NOT_FOUND" with `not_found_text`. Judges neither state nor revision.
[[nodiscard]] CoreResult<WorkspaceGrantView> look_up_grant_view(const CoreState& state,
                                                                std::string_view grant_id,
                                                                std::uint64_t now,
                                                                std::string_view not_found_text);

// The active grant at exactly the revision the task binds.
[[nodiscard]] GrantLookupResult<VerifiedActiveGrant> active_grant_of(const CoreState& state,
                                                                     const TaskView& task,
                                                                     std::uint64_t now);

// The verified grant admits the task's binding and `capabilities` at `now`.
[[nodiscard]] TextResult<void> grant_admits_task(const VerifiedActiveGrant& grant,
                                                 const TaskView& task,
                                                 std::span<const std::string> capabilities,
                                                 std::uint64_t now);

// The admissions' grant test over a verified active grant
// (`check_grant_admits_task`). The grant must outlive the returned check.
GrantAdmissionCheck grant_admission_check(const VerifiedActiveGrant& grant);

// ---- audit ----------------------------------------------------------------------

// The record a change must not go ahead without: a failed append answers
// "AUDIT_WRITE_FAILED" with the journal's text.
[[nodiscard]] CoreResult<void> record_before_change(AuditJournal& journal, AuditEvent event,
                                                    std::uint64_t now);

}  // namespace kelvra
