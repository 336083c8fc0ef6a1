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
#include "core/checkpoint_steps.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/wire_codes.h"
#include "guard/guard_evaluation.h"
#include "protocol/saturating.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

// The paths stay as the caller's raw text. read_create_params checks only their count and JSON
// type; checkpoint_create later asks the Guard for the canonical and relative form of each.
struct CreateParams {
    std::string taskId;
    uint64_t expectedTaskRevision = 0;
    std::vector<std::string> paths;
};

CoreResult<CreateParams> read_create_params(const nlohmann::json& params) {
    TRY_ASSIGN(task, read_task_revision_params(params, "expectedTaskRevision"));
    CreateParams out{std::move(task.taskId), task.expectedRevision, {}};
    const nlohmann::json* paths = param_member(params, "paths");
    // A missing member and one of the wrong type get the same answer. The null test has to come
    // first because is_array is called through the pointer.
    if (paths == nullptr || !paths->is_array()) {
        return core_error(wire::kInvalidCheckpointPaths,
                          "params.paths must be an array of relative file paths");
    }
    // An array of exactly kCheckpointMaxFiles entries passes. The message spells the limit out as
    // 128, so it must be edited whenever the constant changes.
    if (paths->empty() || paths->size() > kCheckpointMaxFiles) {
        return core_error(wire::kInvalidCheckpointPaths,
                          "checkpoint requires between 1 and 128 files");
    }
    for (const nlohmann::json& path : *paths) {
        if (!path.is_string()) {
            return core_error(wire::kInvalidCheckpointPaths,
                              "every checkpoint path must be a string");
        }
        // Order and duplicates are kept as sent, so a path listed twice takes two entries and
        // counts twice against the limit.
        out.paths.push_back(path.get<std::string>());
    }
    return out;
}

// Settles everything that can refuse the request (task, grant, each path, disk room) before it
// journals anything. Then it writes the checkpoint, and attaches it to the task last, so the task
// never refers to a checkpoint that was not made.
MethodResult checkpoint_create(MethodCall& call) {
    TRY_ASSIGN(params, read_create_params(call.params()));
    // This one reading serves the grant view, the Guard decisions, the audit events and the
    // checkpoint, so a grant cannot count as active for one step and as expired for the next.
    const uint64_t now = call.now();

    StateHold held(call);
    CoreState& state = call.state();
    TRY_ASSIGN(task, look_up_task(state, params.taskId));
    // A caller that last saw the task at revision 7 is refused once it stands at 8, since its
    // request was made against a state that is gone.
    if (task.revision != params.expectedTaskRevision) {
        return core_error(
            wire::kTaskRevisionConflict,
            binds_revision_text("checkpoint", "task", params.expectedTaskRevision, task.revision));
    }
    if (!checkpoint_allowed_in(task.state)) {
        return core_error(wire::kTaskStateNotCheckpointable,
                          "task state is not eligible for checkpoint creation");
    }
    // This is tested on the task itself. The Guard request below names the same capability but
    // carries only the grant, so it cannot tell what the task asked for.
    if (!requests_capability(task, "repository.read")) {
        return core_error(wire::kTaskCapabilityNotGranted,
                          "task must request repository.read before checkpoint capture");
    }
    const GrantBinding& binding = task.grantBinding;
    TRY_ASSIGN(view, look_up_grant_view(state, binding.grantId, now, "bound grant was not found"));
    // The revisions must be equal, not merely recent enough: a task bound to grant revision 3 is
    // refused when the grant stands at 4, even if 4 is active. The checkpoint will record revision
    // 3 as the one it was captured under.
    if (view.revision != binding.grantRevision) {
        return core_error(
            wire::kGrantRevisionConflict,
            binds_revision_text("task", "grant", binding.grantRevision, view.revision));
    }
    if (view.state != GrantViewState::kActive) {
        return core_error(wire::kGrantNotActive,
                          "physical checkpoint creation requires the exact active grant revision");
    }

    // The workspace root is not set here; the loop below fills it from the Guard's decisions.
    CheckpointRequest request{.taskId = task.taskId,
                              .taskRevision = task.revision,
                              .grantId = binding.grantId,
                              .grantRevision = binding.grantRevision,
                              .files = {}};
    for (const std::string& path : params.paths) {
        GuardEvaluationRequest ask{.operation = "read",
                                   .capability = "repository.read",
                                   .access = AccessMode::kRead,
                                   .requestedPath = path,
                                   .branch = std::nullopt,
                                   .checkpointPresent = false,
                                   .workspace = view.grant};
        const GuardDecision decision = evaluate_guard_request(ask, now, call.env());
        // One refused path ends the whole request. Nothing has been written yet, so no partial
        // checkpoint remains from the paths admitted before it.
        if (!decision.admitted) {
            return std::unexpected(guard_refusal(decision, wire::kCheckpointPathDenied));
        }
        // Admission is not taken as proof that the targets are present. Both are optionals that
        // are dereferenced below, so each is tested first.
        if (!decision.canonicalTarget) {
            return core_error(wire::kCheckpointPathUnresolved,
                              "Guard did not return a canonical checkpoint source");
        }
        if (!decision.relativeTarget) {
            return core_error(wire::kCheckpointPathUnresolved,
                              "Guard did not return a relative checkpoint source");
        }
        // The pair holds the Guard's relative form first and its canonical form second; the
        // caller's own spelling of the path goes no further than this loop.
        request.files.push_back({*decision.relativeTarget, *decision.canonicalTarget});
        // When several decisions carry a root, the last one stays.
        if (decision.canonicalRoot) request.workspaceRoot = *decision.canonicalRoot;
    }

    // The size is worked out before the first audit record, so that a lack of disk room can still
    // refuse the request without leaving a trace.
    auto projected = project_checkpoint_bytes(call.env(), request);
    if (!projected) return core_error(wire::kCheckpointInputInvalid, projected.error());
    TRY(admit_checkpoint_bytes(call.env(), state, *projected, wire::kCheckpointDiskDenied,
                               "managed storage cap would be exceeded",
                               "managed volume free-space reserve would be violated"));

    // Three paths with 4096 projected bytes give "files=3 projectedBytes=4096".
    const std::string evidence_text = "files=" + std::to_string(params.paths.size()) +
                                      " projectedBytes=" + std::to_string(*projected);
    TRY(record_before_change(
        state.audit_journal,
        new_audit_event("CHECKPOINT_CREATE_REQUESTED", AuditDecision::kRecord,
                        "CONTENT_SNAPSHOT_REQUESTED", "checkpoint_create", "repository.read",
                        binding.grantId, params.taskId, evidence_text),
        now));

    // From here until the attach succeeds, the store holds a checkpoint that its task does not
    // refer to. "checkpoint.verify" answers such a checkpoint with a reference mismatch.
    auto summary = create_checkpoint(call.env(), state.checkpoint_root, request, now);
    if (!summary) return core_error(wire::kCheckpointCreateFailed, summary.error());

    // The evidence hash recorded here is the one that goes into the task's reference, which lets a
    // journal entry be matched to the attached checkpoint.
    TRY(record_before_change(
        state.audit_journal,
        new_audit_event("CHECKPOINT_VERIFIED", AuditDecision::kAllow, "CONTENT_SNAPSHOT_VERIFIED",
                        "checkpoint_verify", "repository.read", binding.grantId, params.taskId,
                        summary->evidenceHash),
        now));

    auto attached =
        attach_task_checkpoint(state.task_store, params.taskId, params.expectedTaskRevision,
                               checkpoint_reference_to(*summary), now);
    if (!attached) {
        return std::unexpected(
            task_store_error(attached.error(), wire::kCheckpointReferenceAttachFailed));
    }
    // The answer uses the view returned by the attach. The local task was read before it and does
    // not show the new reference.
    return nlohmann::json{{"checkpoint", checkpoint_summary_to_value(*summary)},
                          {"task", task_view_to_value(*attached)}};
}

// Needs only the checkpoint id, because the task and grant ids come out of the checkpoint itself.
// A lost task reference fails the call, whereas a changed, inactive or missing grant is only
// reported.
MethodResult checkpoint_verify(MethodCall& call) {
    TRY_ASSIGN(checkpoint_id,
               string_param(call.params(), "checkpointId", wire::kInvalidCheckpointId));
    const uint64_t now = call.now();

    StateHold held(call);
    CoreState& state = call.state();
    TRY_ASSIGN(loaded, load_checkpoint_with_task(call.env(), state, checkpoint_id));
    const VerifiedCheckpointSummary& summary = loaded.checkpoint;
    TRY(require_checkpoint_binding(summary, loaded.task));
    // A grant that is gone or cannot be looked up is reported as absent.
    std::optional<WorkspaceGrantView> grant;
    // The lookup can fail, or succeed without finding a grant. Both layers are tested before the
    // double dereference.
    if (auto looked_up = find_workspace_grant(state.grant_store, summary.grantId, now);
        looked_up && looked_up->has_value()) {
        grant = std::move(**looked_up);
    }
    // The record comes before the answer, so a journal failure fails the call and no verification
    // is reported without its entry.
    TRY(record_before_change(
        state.audit_journal,
        new_audit_event("CHECKPOINT_VERIFIED", AuditDecision::kAllow, "CONTENT_SNAPSHOT_REVERIFIED",
                        "checkpoint_verify", std::nullopt, summary.grantId, summary.taskId,
                        summary.evidenceHash),
        now));
    // The presence test must stand first, as the other two read through the optional. A checkpoint
    // taken under grant revision 3 gives false when the grant is now at 4, and the answer then
    // shows the 4 beside it.
    const bool matches = grant && grant->revision == summary.grantRevision &&
                         grant->state == GrantViewState::kActive;
    // Without a grant, its revision and state are sent as JSON null rather than left out.
    // taskReferenceVerified can be a constant because a mismatch has already returned at
    // require_checkpoint_binding.
    return nlohmann::json{
        {"checkpoint", checkpoint_summary_to_value(summary)},
        {"currentGrantBindingMatches", matches},
        {"currentGrantRevision", grant ? nlohmann::json(grant->revision) : nlohmann::json()},
        {"currentGrantState", grant ? grant_state_to_json(grant->state) : nlohmann::json()},
        {"taskReferenceVerified", true}};
}

}  // namespace

void register_checkpoint_methods(MethodTable& table) {
    table.add(StateLock::kHeld,
              {{"checkpoint.create", checkpoint_create}, {"checkpoint.verify", checkpoint_verify}});
}

}  // namespace kelvra
