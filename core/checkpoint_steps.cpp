/*
 * Loads a stored checkpoint with its task, compares the two, tests disk room for a new checkpoint
 * and builds the reference a task keeps. Loading shows only that the task exists, so callers pass
 * both results to require_checkpoint_binding before relying on them. For a new checkpoint,
 * admission comes before the write and the reference after it.
 */
#include "core/checkpoint_steps.h"

#include "core/core_state.h"
#include "core/method_support.h"
#include "core/resource_governor.h"
#include "core/wire_codes.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

constexpr std::string_view kCheckpointLocatorPrefix = "kelvra-ai://checkpoint/";

}  // namespace

// This is a list of allowed states, so a state added to the enum is refused until it is named
// here.
bool checkpoint_allowed_in(TaskState state) {
    return state == TaskState::kDraft || state == TaskState::kWaitingApproval ||
           state == TaskState::kReady || state == TaskState::kPaused;
}

CheckpointReference checkpoint_reference_to(const VerifiedCheckpointSummary& summary) {
    return CheckpointReference{
        .checkpointId = summary.checkpointId,
        .kind = CheckpointKind::kContentSnapshot,
        .locator = std::string(kCheckpointLocatorPrefix) + summary.checkpointId,
        .evidenceHash = summary.evidenceHash,
        .createdUnix = summary.createdUnix};
}

CoreResult<void> admit_checkpoint_bytes(Env& env, const CoreState& state, uint64_t projected,
                                        std::string_view code, std::string_view cap_text,
                                        std::string_view reserve_text) {
    const auto [hardware, resources] = evaluate_resources(state.config, state.checkpoint_root, env);
    const DiskAdmission disk = admit_disk(resources, projected);
    if (disk.admitted) return {};
    // Any reason other than "MANAGED_CAP" is answered with the reserve text.
    return core_error(std::string(code),
                      std::string(disk.reason == "MANAGED_CAP" ? cap_text : reserve_text));
}

CoreResult<CheckpointWithTask> load_checkpoint_with_task(Env& env, const CoreState& state,
                                                         const std::string& checkpoint_id) {
    // The checkpoint is loaded first because the task id comes from it.
    auto summary = load_verified_checkpoint(env, state.checkpoint_root, checkpoint_id);
    if (!summary) {
        return std::unexpected(
            checkpoint_verify_error(summary.error(), wire::kCheckpointVerifyFailed));
    }
    auto found = find_task(state.task_store, summary->taskId);
    if (!found) return core_error(wire::kInvalidTaskId, found.error());
    // An error above means the lookup failed; an empty result means that it worked but found no
    // task.
    if (!found->has_value()) {
        return core_error(wire::kCheckpointTaskNotFound, "checkpoint task record was not found");
    }
    return CheckpointWithTask{std::move(*summary), std::move(**found)};
}

CoreResult<void> require_checkpoint_binding(const VerifiedCheckpointSummary& checkpoint,
                                            const TaskView& task) {
    // Id and hash are both passed, so a matching id alone does not suffice.
    if (!task_has_snapshot_reference(task.checkpointRefs, checkpoint.checkpointId,
                                     checkpoint.evidenceHash)) {
        return core_error(wire::kCheckpointReferenceMismatch,
                          "durable task reference does not match the physical checkpoint");
    }
    // The revision counts too: the same grant at 2 in one and 3 in the other is a mismatch.
    if (task.grantBinding.grantId != checkpoint.grantId ||
        task.grantBinding.grantRevision != checkpoint.grantRevision) {
        return core_error(wire::kCheckpointGrantBindingMismatch,
                          "checkpoint grant binding does not match the durable task");
    }
    return {};
}

}  // namespace kelvra
