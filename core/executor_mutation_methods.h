#pragma once

#include "core/method_table.h"

namespace kelvra {

// "executor.mutation.file.replace.once".
void register_executor_mutation_methods(MethodTable& table);

}  // namespace kelvra
