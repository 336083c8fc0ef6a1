#pragma once

#include "core/method_table.h"

namespace kelvra {

// "task.get", "task.list", "task.create", "task.update", "task.resumable.list",
// "task.cancel.request", "task.checkpoint.attach".
void register_task_methods(MethodTable& table);

}  // namespace kelvra
