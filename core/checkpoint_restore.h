#pragma once
// The Core side of an owner-approved restore: the preflight that ties a
// physical checkpoint to its durable task, grant and workspace files, and
// the restore itself after the owner's confirmation, both with the calling
// method's service-state lock held.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "approval/approval_broker.h"
#include "checkpoint/checkpoint_verify.h"
#include "core/method_table.h"
#include "protocol/core_error.h"
#include "tasks/task_records.h"

namespace kelvra {

enum class CheckpointReferenceMode { kPreflight, kRestore };

struct RestoreTarget {
    std::string relativePath;
    std::string canonicalTarget;
};

struct VerifiedCheckpointReference {
    TaskView task;
    VerifiedCheckpointSummary checkpoint;
    std::string canonicalRoot;
    std::vector<RestoreTarget> targets;  // the checkpoint's manifest order
};

[[nodiscard]] CoreResult<VerifiedCheckpointReference> verify_checkpoint_reference(
    MethodCall& call, const std::string& checkpoint_id, CheckpointReferenceMode mode,
    uint64_t expected_task_revision, uint64_t now) EXCLUSIVE_LOCKS_REQUIRED(call.state_lock());

// Consumes the proof inside the restore transaction. The clock is read again
// through the call's Env for the later audit events and the restore.
[[nodiscard]] CoreResult<nlohmann::json> run_checkpoint_restore(MethodCall& call,
                                                                OwnerApprovalProof& proof,
                                                                uint64_t now)
    EXCLUSIVE_LOCKS_REQUIRED(call.state_lock());

}  // namespace kelvra
