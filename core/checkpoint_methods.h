#pragma once

#include "core/method_table.h"

namespace kelvra {

// "checkpoint.create", "checkpoint.verify".
void register_checkpoint_methods(MethodTable& table);

}  // namespace kelvra
