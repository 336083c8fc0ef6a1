#pragma once
// Registration of the grant, guard and approval method families.

#include "core/method_table.h"

namespace kelvra {

// "guard.grant.get", "guard.grant.list", "guard.grant.stage".
void register_grant_methods(MethodTable& table);
// "guard.policy", "guard.workspace.validate", "guard.evaluate".
void register_guard_methods(MethodTable& table);
// "approval.status", "approval.challenge.create", "approval.challenge.cancel",
// "approval.challenge.confirm".
void register_approval_methods(MethodTable& table);

}  // namespace kelvra
