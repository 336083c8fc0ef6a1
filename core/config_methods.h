#pragma once

#include "core/method_table.h"

namespace kelvra {

// "config.get", "config.update".
void register_config_methods(MethodTable& table);

}  // namespace kelvra
