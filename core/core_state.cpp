/*
 * Counts the connections being served, triggers the stop and appends audit events under the state
 * lock.
 */
#include "core/core_state.h"

#include <unistd.h>

namespace kelvra {

void ConnectionTracker::begin_serving() {
    MutexLock guard(mutex_);
    ++serving_;
}

void ConnectionTracker::end_serving() {
    MutexLock guard(mutex_);
    // Keeps an unmatched call from wrapping the unsigned count.
    if (serving_ > 0) --serving_;
    if (serving_ == 0) idle_.notify_all();
}

bool ConnectionTracker::wait_until_idle(std::chrono::milliseconds limit) {
    // One fixed deadline, so repeated wake-ups cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mutex_);
    while (serving_ != 0) {
        // The count can reach zero just as time runs out, so it decides the answer.
        if (!idle_.wait_until(mutex_, deadline)) return serving_ == 0;
    }
    return true;
}

bool request_service_stop(CoreService& service) {
    // Set before the wake-up, so a woken loop already finds the flag; a repeated call wakes again
    // but answers false.
    const bool first = !service.shutdown_requested.exchange(true);
    const int wake = service.stop_wake.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    return first;
}

TextResult<void> append_audit_event(CoreService& service, AuditEvent event, uint64_t now) {
    MutexLock guard(service.state_lock);
    auto appended = append_audit_record(service.state.audit_journal, std::move(event), now);
    if (!appended) return std::unexpected(appended.error());
    return {};
}

}  // namespace kelvra
