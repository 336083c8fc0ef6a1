#pragma once

#include "core/method_table.h"

namespace kelvra {

// "resource.evaluate", "resource.admitDisk".
void register_resource_methods(MethodTable& table);

}  // namespace kelvra
