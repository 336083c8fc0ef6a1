#pragma once

#include "core/method_table.h"

namespace kelvra {

// "guard.policy", "guard.workspace.validate", "guard.evaluate".
void register_guard_methods(MethodTable& table);

}  // namespace kelvra
