// Uses of the service-state lock for
// tests/common/expect-analysis-errors: CASE 0 keeps the
// contract written in core/core_state.h, every other CASE breaks it once.
#include "core/core_state.h"
#include "core/refused_authentication.h"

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
#endif
}

}  // namespace kelvra
