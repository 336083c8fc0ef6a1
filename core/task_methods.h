#pragma once
// The task method family and the bridge from a verified grant to the task
// admissions' grant test.

#include "core/grant_lifecycle.h"
#include "core/method_table.h"
#include "tasks/task_state_machine.h"

namespace kelvra {

// "task.get", "task.list", "task.create", "task.update",
// "task.resumable.list", "task.cancel.request", "task.checkpoint.attach",
// "task.lifecycle.policy".
void register_task_methods(MethodTable& table);

// The admissions' grant test over a verified active grant
// (`check_grant_admits_task`). The grant must outlive the returned check.
GrantAdmissionCheck grant_admission_check(const VerifiedActiveGrant& grant);

}  // namespace kelvra
