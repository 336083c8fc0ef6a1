#pragma once
// The executor's method families: sessions ("executor.session.*"), context
// reads ("executor.context.*") and the task lifecycle moves
// ("task.lifecycle.running" and the owner's four actions).
//
// Every case reads its parameters, then the clock once, then takes the
// service-state lock and keeps it until its answer is built; that one time
// serves every check of the request, even when the lock was waited for.
// A session identifier is a bearer credential: no case writes it to the log
// or the audit journal.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/method_support.h"
#include "core/method_table.h"
#include "executor/executor_session.h"
#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "tasks/task_records.h"

namespace kelvra {

struct CoreState;

void register_executor_session_methods(MethodTable& table);
void register_executor_context_methods(MethodTable& table);
void register_task_lifecycle_methods(MethodTable& table);
void register_executor_mutation_methods(MethodTable& table);

// A session registry's refusal: each kind the registry tells apart has its
// own code, anything else answers `fallback`; the message is the registry's
// text.
CoreError session_error(const KindedError<SessionErrorKind>& error, std::string_view fallback);

// The task as the cancel observation compares it with a session.
SessionTaskSnapshot session_task_snapshot(const TaskView& task);

// A fresh session under the task's admission.
[[nodiscard]] SessionResult<ExecutorSession> claim_admitted_session(
    CoreState& state, const ReadySessionAdmission& admission, std::uint64_t now);

// A running executor's read or change once the case's own parameters are
// read: the session identifier's form, then the service-state lock (held in
// `state` until the answer is built), then the context load in its fixed
// order.
struct RunningContext {
    LockedState state;
    std::string sessionId;  // the parsed form of `run.sessionId`
    TaskView task;
    WorkspaceGrantView view;    // the grant's current view; `view.grant` is its definition
    VerifiedActiveGrant grant;  // the active grant as the context load verified it
};
[[nodiscard]] CoreResult<RunningContext> enter_running_context(MethodCall& call,
                                                               const RunParams& run);

}  // namespace kelvra
