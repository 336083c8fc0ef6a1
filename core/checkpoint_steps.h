#pragma once
// The checkpoint steps that "checkpoint.create" and "checkpoint.verify" share
// with the restore and the executor's mutation.

#include <cstdint>
#include <string>
#include <string_view>

#include "checkpoint/checkpoint_verify.h"
#include "protocol/core_config.h"
#include "protocol/core_error.h"
#include "tasks/task_records.h"

namespace kelvra {

struct CoreState;
class Env;

// The states in which a task's workspace may be captured or restored.
bool checkpoint_allowed_in(TaskState state);

// The task's reference to a checkpoint just written.
CheckpointReference checkpoint_reference_to(const VerifiedCheckpointSummary& summary);

// Room in the managed storage that holds the state's checkpoint store for
// `projected` more bytes: the managed storage cap and the free-space
// reserve; refused with `code` and the matching text.
[[nodiscard]] CoreResult<void> admit_checkpoint_bytes(Env& env, const CoreState& state,
                                                      std::uint64_t projected,
                                                      std::string_view code,
                                                      std::string_view cap_text,
                                                      std::string_view reserve_text);

// A stored checkpoint proved again, with its task: "CHECKPOINT_VERIFY_FAILED"
// (or "CORE_OUT_OF_DESCRIPTORS" when it could not be read for lack of
// descriptors), "INVALID_TASK_ID" or "CHECKPOINT_TASK_NOT_FOUND".
struct CheckpointWithTask {
    VerifiedCheckpointSummary checkpoint;
    TaskView task;
};
[[nodiscard]] CoreResult<CheckpointWithTask> load_checkpoint_with_task(
    Env& env, const CoreState& state, const std::string& checkpoint_id);

// The task still refers to the checkpoint and binds its grant:
// "CHECKPOINT_REFERENCE_MISMATCH" or "CHECKPOINT_GRANT_BINDING_MISMATCH".
[[nodiscard]] CoreResult<void> require_checkpoint_binding(
    const VerifiedCheckpointSummary& checkpoint, const TaskView& task);

}  // namespace kelvra
