#pragma once
// The common entry of the methods a running executor calls to read its
// workspace, change it or end its run: "executor.context.*",
// "executor.mutation.file.replace.once", "executor.session.complete.readonly"
// and "executor.session.complete.checkpointed".
//
// A session identifier is a bearer credential: no method writes it to the
// log or the audit journal.

#include <string>

#include "core/method_support.h"
#include "core/method_table.h"
#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "tasks/task_records.h"

namespace kelvra {

// A running executor's read or change once the case's own parameters are
// read and the service-state lock is taken (and held until the answer is
// built): the session identifier's form, then the context load in its fixed
// order.
struct RunningContext {
    std::string sessionId;  // the parsed form of `run.sessionId`
    TaskView task;
    WorkspaceGrantView view;    // the grant's current view; `view.grant` is its definition
    VerifiedActiveGrant grant;  // the active grant as the context load verified it
};
[[nodiscard]] CoreResult<RunningContext> enter_running_context(MethodCall& call,
                                                               const RunParams& run)
    EXCLUSIVE_LOCKS_REQUIRED(call.state_lock());

}  // namespace kelvra
