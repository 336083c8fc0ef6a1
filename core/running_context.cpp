/*
 * Admits a running executor's call by checking, in a fixed order, the session identifier's form,
 * the task, the session and the workspace grant. The first check that fails ends the call with its
 * own error. One `now` serves the session and grant checks, so they judge expiry at the same
 * moment.
 */
#include "core/running_context.h"

#include <utility>

#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/wire_codes.h"
#include "protocol/try.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

CoreResult<void> check_running_context(CoreState& state, RunningContext& context,
                                       const RunParams& run, std::uint64_t now) {
    const std::uint64_t expected_revision = run.expectedRevision;
    TRY_ASSIGN(task, look_up_task_at(state, run.taskId, expected_revision));
    // The revision bound also keeps the subtraction below from going under 1: a run at revision 5
    // has its session verified against revision 4.
    if (expected_revision < 2 || task.state != TaskState::kRunning) {
        return core_error(wire::kExecutorContextRequiresRunning,
                          "read-only executor context requires the durable task to be RUNNING");
    }
    auto verified =
        state.executor_sessions.verify(task.taskId, expected_revision - 1, context.sessionId, now);
    if (!verified) {
        return std::unexpected(session_error(verified.error(), wire::kExecutorSessionVerifyFailed));
    }
    auto grant = active_grant_of(state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error(), wire::kGrantNotActive));
    if (auto admitted = grant_admits_task(*grant, task, task.requestedCapabilities, now);
        !admitted) {
        return core_error(wire::kExecutorContextGrantDenied, admitted.error());
    }
    TRY_ASSIGN(view, look_up_grant_view(state, task.grantBinding.grantId, now, kGrantNotFoundText));
    // The context is filled after the last check, because `task` is still read by the grant
    // lookups above.
    context.task = std::move(task);
    context.view = std::move(view);
    context.grant = std::move(*grant);
    return {};
}

}  // namespace

CoreResult<RunningContext> enter_running_context(MethodCall& call, const RunParams& run) {
    TRY_ASSIGN(session_id, parse_session_id_param(run.sessionId));
    RunningContext context{std::move(session_id), {}, {}, {}};
    TRY(check_running_context(call.state(), context, run, call.now()));
    return context;
}

}  // namespace kelvra
