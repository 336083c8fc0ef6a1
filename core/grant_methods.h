#pragma once

#include "core/method_table.h"

namespace kelvra {

// "guard.grant.get", "guard.grant.list", "guard.grant.stage".
void register_grant_methods(MethodTable& table);

}  // namespace kelvra
