#include "core/refusal_recorder.h"

#include <system_error>

#include "core/core_log.h"
#include "core/core_state.h"
#include "core/wire_codes.h"
#include "protocol/saturating.h"

namespace kelvra {
namespace {

// Writes one due record; the caller holds the service-state lock.
void write_due(CoreService& service, const RefusalRecorder::Due& due) {
    AuditJournal& journal = service.state.audit_journal;
    bool journal_failed = false;
    if (refused_authentication_journaled(journal)) {
        AuditEvent event =
            new_audit_event("AUTH_DENIED", AuditDecision::kDeny, "INVALID_OWNER_TOKEN", due.method,
                            std::nullopt, std::nullopt, std::nullopt, due.id);
        if (due.refusals > 1) event.operationId += ":refusals-" + std::to_string(due.refusals);
        journal_failed = !append_audit_record(journal, std::move(event), due.now);
    }
    log_event_at(service.env, due.now, kTagAuthDenied,
                 denied_log_message(due.method, due.refusals));
    if (journal_failed)
        log_event_at(service.env, due.now, kTagAuditWriteFailed, kAuditWriteFailedAuth);
}

// The deferred records first: the journal keeps the refusals in their order.
void write_deferred(CoreService& service) {
    for (const RefusalRecorder::Due& due : service.refusals.take_deferred())
        write_due(service, due);
}

void record_refused_authentication(CoreService& service, std::string_view method,
                                   std::string_view id) {
    // The clock is read once, before any lock, like every request's.
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, service.env.now_unix()));
    std::optional<RefusalRecorder::Due> due = service.refusals.count(now, method, id);
    if (!due) return;
    std::unique_lock<std::mutex> state(service.state_lock, std::try_to_lock);
    if (!state.owns_lock()) {
        service.refusals.defer(service, std::move(*due));
        return;
    }
    write_deferred(service);
    write_due(service, *due);
}

}  // namespace

RefusalRecorder::~RefusalRecorder() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<RefusalRecorder::Due> RefusalRecorder::count(uint64_t now, std::string_view method,
                                                           std::string_view id) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t refusals = counter_.admit(now);
    if (refusals == 0) return std::nullopt;
    return Due{now, std::string(method), std::string(id), refusals};
}

void RefusalRecorder::defer(CoreService& service, Due due) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (deferred_.size() < kMaxDeferredRefusalRecords) {
            deferred_.push_back(std::move(due));
        } else {
            // The newest record stands for itself and every refusal not
            // written since: merged, it stands for the new one's too.
            due.refusals = sat::add(due.refusals, deferred_.back().refusals);
            deferred_.back() = std::move(due);
        }
        if (!thread_.joinable() && !stopping_) {
            try {
                thread_ = std::thread(&RefusalRecorder::run, this, std::ref(service));
            } catch (const std::system_error&) {
                // No thread now: the next refusal that finds the lock free,
                // or the clean stop, writes what waits.
            }
        }
    }
    wake_.notify_one();
}

std::deque<RefusalRecorder::Due> RefusalRecorder::take_deferred() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(deferred_, {});
}

uint64_t RefusalRecorder::take_uncounted() {
    std::lock_guard<std::mutex> guard(mutex_);
    return counter_.take_unwritten();
}

void RefusalRecorder::run(CoreService& service) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !deferred_.empty(); });
            if (stopping_) return;
        }
        std::lock_guard<std::mutex> state(service.state_lock);
        write_deferred(service);
    }
}

CoreResponse refuse_authentication(CoreService& service, std::string id, std::string_view method) {
    record_refused_authentication(service, method, id);
    return error_response(std::move(id), wire::kUnauthorized, "invalid owner Core token");
}

void write_remaining_refusals(CoreService& service, uint64_t now) {
    write_deferred(service);
    if (const uint64_t unlogged = service.refusals.take_uncounted(); unlogged != 0) {
        log_event_at(service.env, now, kTagAuthDenied, "refusals=" + std::to_string(unlogged));
    }
}

}  // namespace kelvra
