// Uses of the service-state lock for
// tests/common/expect-analysis-errors: CASE 0 keeps the contract written in
// core/core_state.h and core/method_table.h, every other CASE breaks it once.
#include "core/core_state.h"
#include "core/refused_authentication.h"
#include "core/running_context.h"

namespace kelvra {

uint64_t use_state(CoreService& service) {
#if CASE == 0
    {
        MutexLock held(service.state_lock);
        write_remaining_refusals(service, 0);
        if (service.state.recoveryCount != 0) return 1;
    }
    (void)append_audit_event(service, AuditEvent{}, 0);
    return 0;
#elif CASE == 1
    // The state read without its lock.
    return service.state.recoveryCount;
#elif CASE == 2
    // The journal appended to with the lock held: append_audit_event takes
    // it again.
    MutexLock held(service.state_lock);
    (void)append_audit_event(service, AuditEvent{}, 0);
    return 0;
#elif CASE == 3
    // What needs the lock held, called without it.
    write_remaining_refusals(service, 0);
    return 0;
#else
    (void)service;
    return 0;
#endif
}

// A method handler, which reaches the state only through its call.
uint64_t handle(MethodCall& call) {
#if CASE == 0
    uint64_t recoveries = 0;
    {
        StateHold held(call);
        CoreState& state = call.state();
        recoveries = state.recoveryCount;
    }
    (void)call.append_audit_event(AuditEvent{});
    {
        StateHold held(call);
        recoveries += call.state().recoveryCount;
        if (!enter_running_context(call, RunParams{})) ++recoveries;
    }
    return recoveries;
#elif CASE == 4
    // The state reached without the lock.
    return call.state().recoveryCount;
#elif CASE == 5
    // The state reached again after the hold's block, as a method that lets
    // the lock go for an outside run could.
    { StateHold held(call); }
    return call.state().recoveryCount;
#elif CASE == 6
    // An audit event appended by a handler that holds the lock:
    // append_audit_event takes it again.
    StateHold held(call);
    (void)call.append_audit_event(AuditEvent{});
    return 0;
#elif CASE == 7
    // A step that needs the lock held, called without it.
    return enter_running_context(call, RunParams{}) ? 1 : 0;
#else
    (void)call;
    return 0;
#endif
}

}  // namespace kelvra
