// The owner's task methods: read, list, create, edit, request cancellation,
// attach a checkpoint reference. None of them writes the audit journal;
// creation, update and cancellation requests are logged after their commit.
//
// Each reads its parameters first (in table order), then the clock once,
// then takes the service-state lock and holds it to the answer.

#include "core/task_methods.h"

#include <string>

#include "core/core_log.h"
#include "core/core_state.h"
#include "core/method_support.h"
#include "core/wire_codes.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

// Builds the shared text of the three change log lines. The revision is the one in the view the
// store returned, not the one the client expected, so a change that leaves a task at revision 4
// ends its line with revision=4.
std::string change_log_text(std::string_view given_task_id, std::uint64_t revision) {
    return "taskId=" + log_value(given_task_id) + " revision=" + std::to_string(revision);
}

// Reads no clock, since neither the lookup nor the view takes a time. A taskId that cannot be read
// is answered before the lock is taken.
MethodResult task_get(MethodCall& call) {
    TRY_ASSIGN(task_id, string_param(call.params(), "taskId", wire::kInvalidTaskId));
    StateHold held(call);
    CoreState& state = call.state();
    TRY_ASSIGN(task, look_up_task(state, task_id));
    return task_view_to_value(task);
}

MethodResult task_list(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    const TaskList list = list_tasks(state.task_store);
    // The lambda refers to the local list, so serialized_result has to run it before this method
    // returns and must not keep it.
    return serialized_result([&] { return task_list_to_value(list); });
}

// Refuses in a fixed order: missing task, unreadable draft, grant lookup, grant revision, grant
// state, then the store's own failure. The draft is parsed before the lock, so malformed input
// never waits for it.
MethodResult task_create(MethodCall& call) {
    const nlohmann::json* member = param_member(call.params(), "task");
    if (member == nullptr) return core_error(wire::kInvalidTask, "params.task is required");
    auto draft = read_task_draft(*member);
    if (!draft) return core_error(wire::kInvalidTask, draft.error());
    const std::uint64_t now = call.now();

    StateHold held(call);
    CoreState& state = call.state();
    // The same clock reading judges the grant here and is passed to create_task below, so both
    // steps agree on the time.
    TRY_ASSIGN(view, look_up_grant_view(state, draft->grantId, now, "bound grant was not found"));
    // The match is exact in both directions: with the grant at revision 4, a draft naming 3 or 5
    // is refused. As this comes before the state test, a stale draft on a revoked grant is told of
    // the conflict.
    if (view.revision != draft->grantRevision) {
        return core_error(
            wire::kGrantRevisionConflict,
            binds_revision_text("task", "grant", draft->grantRevision, view.revision));
    }
    // A pending grant is accepted: the task waits in DRAFT for its activation.
    if (view.state != GrantViewState::kPending && view.state != GrantViewState::kActive) {
        return core_error(wire::kGrantNotUsable, "bound grant is revoked or expired");
    }
    // Runs under the same hold as the grant checks, so no other method that takes this lock can
    // change the grant between check and creation.
    auto created = create_task(state.task_store, *draft, now);
    if (!created) return core_error(wire::kTaskCreateFailed, created.error());
    call.log(kTagTaskCreated, change_log_text(draft->taskId, created->revision));
    return task_view_to_value(*created);
}

MethodResult task_update(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    // Without a patch member this default patch still goes to the store along with the expected
    // revision; only a patch that is present but unreadable is refused.
    TaskPatch patch;
    if (const nlohmann::json* member = param_member(call.params(), "patch")) {
        auto read = read_task_patch(*member);
        if (!read) return core_error(wire::kInvalidTaskPatch, read.error());
        patch = std::move(*read);
    }
    const std::uint64_t now = call.now();

    StateHold held(call);
    CoreState& state = call.state();
    auto updated =
        update_task(state.task_store, params.taskId, params.expectedRevision, patch, now);
    if (!updated)
        return std::unexpected(task_store_error(updated.error(), wire::kTaskUpdateFailed));
    call.log(kTagTaskUpdated, change_log_text(params.taskId, updated->revision));
    return task_view_to_value(*updated);
}

MethodResult task_resumable_list(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    const std::vector<TaskView> views = list_resumable_tasks(state.task_store);
    return serialized_result([&] { return task_views_to_value(views); });
}

// Records the request alone; the acknowledgement is a separate method, task.lifecycle.cancel.ack.
MethodResult task_cancel_request(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    const std::uint64_t now = call.now();

    StateHold held(call);
    CoreState& state = call.state();
    auto requested =
        request_task_cancel(state.task_store, params.taskId, params.expectedRevision, now);
    if (!requested) {
        return std::unexpected(task_store_error(requested.error(), wire::kTaskCancelFailed));
    }
    // Logged also when the task was already waiting for its cancellation.
    call.log(kTagTaskCancelRequested, change_log_text(params.taskId, requested->revision));
    return task_view_to_value(*requested);
}

// Task id and revision are read before the checkpoint, so a fault in them is answered first.
// Unlike create, update and cancel, a successful attach writes no log line.
MethodResult task_checkpoint_attach(MethodCall& call) {
    TRY_ASSIGN(params, read_task_revision_params(call.params()));
    const nlohmann::json* member = param_member(call.params(), "checkpoint");
    if (member == nullptr)
        return core_error(wire::kInvalidCheckpoint, "params.checkpoint is required");
    auto reference = read_checkpoint_reference(*member);
    if (!reference) return core_error(wire::kInvalidCheckpoint, reference.error());
    const std::uint64_t now = call.now();

    // The reference is the client's statement, recorded as sent: nothing
    // tests that the checkpoint exists or suits the task's state.
    StateHold held(call);
    CoreState& state = call.state();
    auto attached = attach_task_checkpoint(state.task_store, params.taskId, params.expectedRevision,
                                           *reference, now);
    if (!attached) {
        return std::unexpected(task_store_error(attached.error(), wire::kCheckpointAttachFailed));
    }
    return task_view_to_value(*attached);
}

}  // namespace

// Each of these handlers takes its own StateHold, in keeping with the kHeld they are registered
// under; a method added to this list has to do the same.
void register_task_methods(MethodTable& table) {
    table.add(StateLock::kHeld, {{"task.get", task_get},
                                 {"task.list", task_list},
                                 {"task.create", task_create},
                                 {"task.update", task_update},
                                 {"task.resumable.list", task_resumable_list},
                                 {"task.cancel.request", task_cancel_request},
                                 {"task.checkpoint.attach", task_checkpoint_attach}});
}

}  // namespace kelvra
