#pragma once

#include "core/method_table.h"

namespace kelvra {

// "task.lifecycle.policy", "task.lifecycle.running", "task.lifecycle.awaitApproval",
// "task.lifecycle.ready", "task.lifecycle.pause", "task.lifecycle.cancel.ack".
void register_task_lifecycle_methods(MethodTable& table);

}  // namespace kelvra
