#pragma once

#include "core/method_table.h"

namespace kelvra {

// "executor.context.snapshot", "executor.context.file.read", "executor.context.search",
// "executor.context.git.read".
void register_executor_context_methods(MethodTable& table);

}  // namespace kelvra
