#pragma once

#include "core/method_table.h"

namespace kelvra {

// "audit.status".
void register_audit_methods(MethodTable& table);

}  // namespace kelvra
