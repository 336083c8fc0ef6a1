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

// The first code whose marker the text contains, else `fallback`; the message
// is the text unchanged.
CoreError code_by_marker(
    const std::string& text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> markers,
    std::string_view fallback);

// The task as the cancel observation compares it with a session.
SessionTaskSnapshot session_task_snapshot(const TaskView& task);

// "TASK_REVISION_CONFLICT expected=<e> actual=<a>".
std::string task_revision_conflict_text(std::uint64_t expected, std::uint64_t actual);

// The task looked up by the case itself: "INVALID_TASK_ID" with the store's
// text, or "TASK_NOT_FOUND".
CoreResult<TaskView> look_up_task(const CoreState& state, std::string_view task_id);

// The session identifier parameter after its presence was checked.
CoreResult<std::string> parse_session_id_param(const std::string& given);

struct ExecutorContext {
    TaskView task;
    WorkspaceGrant grant;  // the definition of the grant's current view
};

// The context load of every executor read and change, in its fixed order.
CoreResult<ExecutorContext> load_executor_context(CoreState& state, std::string_view task_id,
                                                  std::uint64_t expected_revision,
                                                  const std::string& session_id, std::uint64_t now);

}  // namespace kelvra
