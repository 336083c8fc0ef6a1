// "audit.status": the audit journal's state, read under the service-state
// lock.

#include "core/audit_methods.h"

#include "core/audit_journal.h"
#include "core/core_state.h"

namespace kelvra {
namespace {

MethodResult audit_status_method(MethodCall& call) {
    StateHold held(call);
    CoreState& state = call.state();
    return serialized_result(
        [&] { return audit_status_to_value(audit_status(state.audit_journal)); });
}

}  // namespace

void register_audit_methods(MethodTable& table) {
    table.add("audit.status", StateLock::kHeld, audit_status_method);
}

}  // namespace kelvra
