// "checkpoint.create" captures files of a task's granted workspace into a new
// sealed checkpoint and attaches it to the task; "checkpoint.verify" proves a
// stored checkpoint again and reports whether its task and grant still match.
//
// Each reads its parameters first, then the clock once, then takes the
// service-state lock and holds it to the answer: the task revision, the grant
// revision and the disk figures tested are the ones in force while the
// checkpoint is written and attached. Refusals before the first audit record
// change nothing; what a later step did stays in place when a step after it
// fails (a committed checkpoint is never removed).

#include "core/checkpoint_methods.h"

#include <algorithm>
#include <string>

#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_verify.h"
#include "core/audit_journal.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/resource_governor.h"
#include "core/task_methods.h"
#include "guard/guard_evaluation.h"
#include "protocol/saturating.h"
#include "tasks/task_json.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

constexpr uint64_t kFreeSpaceReserveBytes = 1'073'741'824;
constexpr std::string_view kCheckpointLocatorPrefix = "kelvra-ai://checkpoint/";

bool checkpointable(TaskState state) {
    return state == TaskState::kDraft || state == TaskState::kWaitingApproval ||
           state == TaskState::kReady || state == TaskState::kPaused;
}

bool requests_repository_read(const TaskView& task) {
    return std::ranges::find(task.requestedCapabilities, "repository.read") !=
           task.requestedCapabilities.end();
}

struct CreateParams {
    std::string taskId;
    uint64_t expectedTaskRevision = 0;
    std::vector<std::string> paths;
};

CoreResult<CreateParams> read_create_params(const nlohmann::json& params) {
    CreateParams out;
    auto task_id = string_param(params, "taskId", "INVALID_TASK_ID");
    if (!task_id) return std::unexpected(task_id.error());
    out.taskId = std::move(*task_id);
    auto expected = unsigned_param(params, "expectedTaskRevision", "INVALID_TASK_REVISION");
    if (!expected) return std::unexpected(expected.error());
    out.expectedTaskRevision = *expected;
    const nlohmann::json* paths = param_member(params, "paths");
    if (paths == nullptr || !paths->is_array()) {
        return core_error("INVALID_CHECKPOINT_PATHS",
                          "params.paths must be an array of relative file paths");
    }
    if (paths->empty() || paths->size() > kCheckpointMaxFiles) {
        return core_error("INVALID_CHECKPOINT_PATHS",
                          "checkpoint requires between 1 and 128 files");
    }
    for (const nlohmann::json& path : *paths) {
        if (!path.is_string()) {
            return core_error("INVALID_CHECKPOINT_PATHS", "every checkpoint path must be a string");
        }
        out.paths.push_back(path.get<std::string>());
    }
    return out;
}

MethodResult checkpoint_create(MethodCall& call) {
    auto params = read_create_params(call.params());
    if (!params) return std::unexpected(params.error());
    const uint64_t now = call.now();

    auto state = call.lock_state();
    auto found = find_task(state->task_store, params->taskId);
    if (!found) return core_error("INVALID_TASK_ID", found.error());
    if (!found->has_value()) return core_error("TASK_NOT_FOUND", "task was not found");
    const TaskView& task = **found;
    if (task.revision != params->expectedTaskRevision) {
        return core_error("TASK_REVISION_CONFLICT",
                          "checkpoint binds task revision " +
                              std::to_string(params->expectedTaskRevision) +
                              " but current revision is " + std::to_string(task.revision));
    }
    if (!checkpointable(task.state)) {
        return core_error("TASK_STATE_NOT_CHECKPOINTABLE",
                          "task state is not eligible for checkpoint creation");
    }
    if (!requests_repository_read(task)) {
        return core_error("TASK_CAPABILITY_NOT_GRANTED",
                          "task must request repository.read before checkpoint capture");
    }
    const GrantBinding& binding = task.grantBinding;
    auto grant = find_workspace_grant(state->grant_store, binding.grantId, now);
    if (!grant) return core_error("INVALID_GRANT_ID", grant.error());
    if (!grant->has_value()) return core_error("GRANT_NOT_FOUND", "bound grant was not found");
    const WorkspaceGrantView& view = **grant;
    if (view.revision != binding.grantRevision) {
        return core_error("GRANT_REVISION_CONFLICT",
                          "task binds grant revision " + std::to_string(binding.grantRevision) +
                              " but current revision is " + std::to_string(view.revision));
    }
    if (view.state != GrantViewState::kActive) {
        return core_error("GRANT_NOT_ACTIVE",
                          "physical checkpoint creation requires the exact active grant revision");
    }

    CheckpointRequest request{.taskId = task.taskId,
                              .taskRevision = task.revision,
                              .grantId = binding.grantId,
                              .grantRevision = binding.grantRevision,
                              .files = {}};
    for (const std::string& path : params->paths) {
        GuardEvaluationRequest ask{.operation = "read",
                                   .capability = "repository.read",
                                   .access = AccessMode::kRead,
                                   .requestedPath = path,
                                   .branch = std::nullopt,
                                   .checkpointPresent = false,
                                   .workspace = view.grant};
        const GuardDecision decision = evaluate_guard_request(ask, now);
        if (!decision.admitted) {
            return core_error("CHECKPOINT_PATH_DENIED",
                              decision.reasonCode + ": " + decision.reason);
        }
        if (!decision.canonicalTarget) {
            return core_error("CHECKPOINT_PATH_UNRESOLVED",
                              "Guard did not return a canonical checkpoint source");
        }
        if (!decision.relativeTarget) {
            return core_error("CHECKPOINT_PATH_UNRESOLVED",
                              "Guard did not return a relative checkpoint source");
        }
        request.files.push_back({*decision.relativeTarget, *decision.canonicalTarget});
    }

    auto projected = project_checkpoint_bytes(call.env(), request);
    if (!projected) return core_error("CHECKPOINT_INPUT_INVALID", projected.error());
    const auto [hardware, resources] = evaluate_resources(state->config);
    if (sat::add(resources.managedBytes, *projected) > resources.managedCapBytes) {
        return core_error("CHECKPOINT_DISK_DENIED", "managed storage cap would be exceeded");
    }
    if (resources.managedFreeBytes < sat::add(*projected, kFreeSpaceReserveBytes)) {
        return core_error("CHECKPOINT_DISK_DENIED",
                          "managed volume free-space reserve would be violated");
    }

    const std::string evidence_text = "files=" + std::to_string(params->paths.size()) +
                                      " projectedBytes=" + std::to_string(*projected);
    if (auto appended = append_audit_record(
            state->audit_journal,
            new_audit_event("CHECKPOINT_CREATE_REQUESTED", AuditDecision::kRecord,
                            "CONTENT_SNAPSHOT_REQUESTED", "checkpoint_create", "repository.read",
                            binding.grantId, params->taskId, evidence_text),
            now);
        !appended) {
        return core_error("AUDIT_WRITE_FAILED", appended.error());
    }

    auto summary = create_checkpoint(call.env(), state->checkpoint_root, request, now);
    if (!summary) return core_error("CHECKPOINT_CREATE_FAILED", summary.error());

    if (auto appended = append_audit_record(
            state->audit_journal,
            new_audit_event("CHECKPOINT_VERIFIED", AuditDecision::kAllow,
                            "CONTENT_SNAPSHOT_VERIFIED", "checkpoint_verify", "repository.read",
                            binding.grantId, params->taskId, summary->evidenceHash),
            now);
        !appended) {
        return core_error("AUDIT_WRITE_FAILED", appended.error());
    }

    const CheckpointReference reference{
        .checkpointId = summary->checkpointId,
        .kind = CheckpointKind::kContentSnapshot,
        .locator = std::string(kCheckpointLocatorPrefix) + summary->checkpointId,
        .evidenceHash = summary->evidenceHash,
        .createdUnix = summary->createdUnix};
    auto attached = attach_task_checkpoint(state->task_store, params->taskId,
                                           params->expectedTaskRevision, reference, now);
    if (!attached) {
        return core_error(is_revision_conflict(attached.error())
                              ? "TASK_REVISION_CONFLICT"
                              : "CHECKPOINT_REFERENCE_ATTACH_FAILED",
                          attached.error());
    }
    return nlohmann::json{{"checkpoint", checkpoint_summary_to_value(*summary)},
                          {"task", task_view_to_value(*attached)}};
}

MethodResult checkpoint_verify(MethodCall& call) {
    auto checkpoint_id = string_param(call.params(), "checkpointId", "INVALID_CHECKPOINT_ID");
    if (!checkpoint_id) return std::unexpected(checkpoint_id.error());
    const uint64_t now = call.now();

    auto state = call.lock_state();
    auto summary = load_verified_checkpoint(call.env(), state->checkpoint_root, *checkpoint_id);
    if (!summary) return core_error("CHECKPOINT_VERIFY_FAILED", summary.error());
    auto found = find_task(state->task_store, summary->taskId);
    if (!found) return core_error("INVALID_TASK_ID", found.error());
    if (!found->has_value()) {
        return core_error("CHECKPOINT_TASK_NOT_FOUND", "checkpoint task record was not found");
    }
    const TaskView& task = **found;
    if (!task_has_snapshot_reference(task.checkpointRefs, summary->checkpointId,
                                     summary->evidenceHash)) {
        return core_error("CHECKPOINT_REFERENCE_MISMATCH",
                          "durable task reference does not match the physical checkpoint");
    }
    if (task.grantBinding.grantId != summary->grantId ||
        task.grantBinding.grantRevision != summary->grantRevision) {
        return core_error("CHECKPOINT_GRANT_BINDING_MISMATCH",
                          "checkpoint grant binding does not match the durable task");
    }
    // A grant that is gone or cannot be looked up is reported as absent.
    std::optional<WorkspaceGrantView> grant;
    if (auto looked_up = find_workspace_grant(state->grant_store, summary->grantId, now);
        looked_up && looked_up->has_value()) {
        grant = std::move(**looked_up);
    }
    if (auto appended = append_audit_record(
            state->audit_journal,
            new_audit_event("CHECKPOINT_VERIFIED", AuditDecision::kAllow,
                            "CONTENT_SNAPSHOT_REVERIFIED", "checkpoint_verify", std::nullopt,
                            summary->grantId, summary->taskId, summary->evidenceHash),
            now);
        !appended) {
        return core_error("AUDIT_WRITE_FAILED", appended.error());
    }
    const bool matches = grant && grant->revision == summary->grantRevision &&
                         grant->state == GrantViewState::kActive;
    return nlohmann::json{
        {"checkpoint", checkpoint_summary_to_value(*summary)},
        {"currentGrantBindingMatches", matches},
        {"currentGrantRevision", grant ? nlohmann::json(grant->revision) : nlohmann::json()},
        {"currentGrantState", grant ? grant_state_to_json(grant->state) : nlohmann::json()},
        {"taskReferenceVerified", true}};
}

}  // namespace

void register_checkpoint_methods(MethodTable& table) {
    table.add("checkpoint.create", StateLock::kHeld, checkpoint_create);
    table.add("checkpoint.verify", StateLock::kHeld, checkpoint_verify);
}

}  // namespace kelvra
