#include "core/core_state.h"

#include <unistd.h>

namespace kelvra {

void ConnectionTracker::begin_serving() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++serving_;
}

void ConnectionTracker::end_serving() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (serving_ > 0) --serving_;
    if (serving_ == 0) idle_.notify_all();
}

bool ConnectionTracker::wait_until_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return serving_ == 0; });
}

bool request_service_stop(CoreService& service) {
    const bool first = !service.shutdown_requested.exchange(true);
    const int wake = service.stop_wake.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    return first;
}

TextResult<void> append_audit_event(CoreService& service, AuditEvent event, uint64_t now) {
    std::lock_guard<std::mutex> guard(service.state_lock);
    auto appended = append_audit_record(service.state.audit_journal, std::move(event), now);
    if (!appended) return std::unexpected(appended.error());
    return {};
}

}  // namespace kelvra
