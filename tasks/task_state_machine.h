#pragma once
// Every change of a task's state goes through `transition_task`, which acts
// only on a `TaskTransitionPermit` made by one of the admissions below for
// the same task, revision and target within ten seconds, and only along an
// edge of the transition table. Cancellation requests and checkpoint
// attachment change a task without a permit.
//
// Calling order inside one request, under the service-state lock, with one
// `now` for every step:
//     auto task = find_task(store, id);              // the caller's copy
//     auto permit = admit_executor_running(*task, grant_check, now);
//     ... record the caller's audit event ...
//     auto moved = transition_task(store, id, expected, permit->target, *permit, now);
//
// The grant test is the grant owner's: admissions receive it as a
// `GrantAdmissionCheck` and pass its message on unchanged.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "tasks/task_records.h"
#include "tasks/task_store.h"

namespace kelvra {

inline constexpr std::uint64_t kTaskPermitTtlSeconds = 10;

enum class TaskLifecycleAction : std::uint8_t {
    kAwaitApproval,
    kAdmitReady,
    kPauseReady,
    kAcknowledgeCancel,
};

// "AWAIT_APPROVAL" and "AwaitApproval", ...
std::string_view task_lifecycle_action_name(TaskLifecycleAction action);
std::string_view task_lifecycle_action_display_name(TaskLifecycleAction action);

struct TaskTransitionPermit {
    std::string taskId;
    std::uint64_t revision = 0;
    std::uint64_t issuedUnix = 0;
    std::uint64_t expiresUnix = 0;  // issuedUnix + 10, saturating
    TaskState target = TaskState::kDraft;
};

struct ReadySessionAdmission {
    std::string taskId;
    std::string grantId;
    std::uint64_t taskRevision = 0;
    std::uint64_t grantRevision = 0;
    std::uint64_t issuedUnix = 0;
    std::uint64_t expiresUnix = 0;
};

// The verified active grant of the task's binding, as a test: whether it
// admits the bound grantId and revision with these capabilities at `now`
// (nothing, or the grant owner's denial text). An empty list tests none.
using GrantAdmissionCheck = std::function<TextResult<void>(
    std::string_view bound_grant_id, std::uint64_t bound_grant_revision,
    std::span<const std::string> capabilities, std::uint64_t now)>;

// The legal-transition table: one nine-bit set per state.
std::uint16_t legal_transition_set(TaskState from);
bool is_legal_task_transition(TaskState from, TaskState to);

// What the Core tells apart in a refused executor admission: a stale
// expected revision, a task not in the state the step starts from, a task
// asking for more than reading, and every other refusal (the grant's
// included). The text is the same either way.
enum class AdmissionErrorKind { kOther, kRevisionConflict, kWrongState, kNotReadOnly };
template <class T>
using AdmissionResult = KindedResult<T, AdmissionErrorKind>;

[[nodiscard]] TextResult<TaskTransitionPermit> issue_transition_permit(std::string_view task_id,
                                                                       std::uint64_t revision,
                                                                       TaskState target,
                                                                       std::uint64_t now);

// `grant` may be null (no verified grant); only ADMIT_READY needs one.
[[nodiscard]] TextResult<TaskTransitionPermit> admit_lifecycle_action(
    const TaskView& task, TaskLifecycleAction action, const GrantAdmissionCheck* grant,
    std::uint64_t now);
[[nodiscard]] AdmissionResult<TaskTransitionPermit> admit_executor_running(
    const TaskView& task, const GrantAdmissionCheck& grant, std::uint64_t now);
[[nodiscard]] TextResult<TaskTransitionPermit> admit_checkpointed_resume(
    const TaskView& task, const GrantAdmissionCheck& grant, std::string_view checkpoint_id,
    std::uint64_t now);
[[nodiscard]] AdmissionResult<TaskTransitionPermit> admit_read_only_success(
    const TaskView& task, const GrantAdmissionCheck& grant, std::uint64_t now);
[[nodiscard]] TextResult<TaskTransitionPermit> admit_mutation_pause(const TaskView& task,
                                                                    std::string_view checkpoint_id,
                                                                    std::uint64_t now);
[[nodiscard]] TextResult<TaskTransitionPermit> admit_checkpointed_success(
    const TaskView& task, const GrantAdmissionCheck& grant, std::string_view checkpoint_id,
    std::uint64_t now);

[[nodiscard]] AdmissionResult<ReadySessionAdmission> admit_ready_task_session(
    const TaskView& task, std::uint64_t expected_revision, const GrantAdmissionCheck& grant,
    std::uint64_t now);

// The permitted move; `error_code` becomes `lastErrorCode` (none clears it).
[[nodiscard]] TaskChangeResult<TaskView> transition_task(
    TaskStore& store, std::string_view task_id, std::uint64_t expected_revision, TaskState target,
    const TaskTransitionPermit& permit, std::uint64_t now,
    std::optional<std::string_view> error_code = std::nullopt);

// Any live task to CANCEL_REQUESTED; one already there is answered unchanged
// without a write.
[[nodiscard]] TaskChangeResult<TaskView> request_task_cancel(TaskStore& store,
                                                             std::string_view task_id,
                                                             std::uint64_t expected_revision,
                                                             std::uint64_t now);

// Appends a reference (at most 64, checkpointIds unique) in any state and
// makes it the task's lastCheckpointId.
[[nodiscard]] TaskChangeResult<TaskView> attach_task_checkpoint(
    TaskStore& store, std::string_view task_id, std::uint64_t expected_revision,
    const CheckpointReference& reference, std::uint64_t now);

// The constant lifecycle policy document, keys ascending.
nlohmann::json describe_lifecycle_policy();

}  // namespace kelvra
