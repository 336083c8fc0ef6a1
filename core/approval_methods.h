#pragma once

#include "core/method_table.h"

namespace kelvra {

// "approval.status", "approval.challenge.create", "approval.challenge.cancel",
// "approval.challenge.confirm".
void register_approval_methods(MethodTable& table);

}  // namespace kelvra
