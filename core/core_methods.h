#pragma once

#include "core/method_table.h"

namespace kelvra {

// "core.health", "core.shutdown", "core.status".
void register_core_methods(MethodTable& table);

}  // namespace kelvra
