/*
 * Counts each refused authentication, answers it with an error, and writes a journal record and
 * log line when the counter makes one due. If the service-state lock is free, waiting records and
 * then the new one are written at once; otherwise the new one is queued, and the recorder's thread
 * later comes back through `write_deferred_refusals`. The recorder's own mutex is taken inside the
 * state lock here, never the other way round.
 */
#include "core/refused_authentication.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/core_log.h"
#include "core/wire_codes.h"

namespace kelvra {
namespace {

// Writes one due record.
void write_due(CoreService& service, const RefusalRecorder::Due& due)
    EXCLUSIVE_LOCKS_REQUIRED(service.state_lock) {
    AuditJournal& journal = service.state.audit_journal;
    bool journal_failed = false;
    if (refused_authentication_journaled(journal)) {
        AuditEvent event =
            new_audit_event("AUTH_DENIED", AuditDecision::kDeny, "INVALID_OWNER_TOKEN", due.method,
                            std::nullopt, std::nullopt, std::nullopt, due.id);
        // A record standing for 5 refusals ends its id in ":refusals-5"; a single refusal keeps
        // the plain id.
        if (due.refusals > 1) event.operationId += ":refusals-" + std::to_string(due.refusals);
        journal_failed = !append_audit_record(journal, std::move(event), due.now);
    }
    // Logged even when the journal append failed, and stamped with the refusal's time, however
    // long the record waited.
    log_event_at(service.env, due.now, kTagAuthDenied,
                 denied_log_message(due.method, due.refusals));
    if (journal_failed)
        log_event_at(service.env, due.now, kTagAuditWriteFailed, kAuditWriteFailedAuth);
}

// The deferred records first: the journal keeps the refusals in their order.
void write_deferred(CoreService& service) EXCLUSIVE_LOCKS_REQUIRED(service.state_lock) {
    for (const RefusalRecorder::Due& due : service.refusals.take_deferred())
        write_due(service, due);
}

void record_refused_authentication(CoreService& service, std::string_view method,
                                   std::string_view id) LOCKS_EXCLUDED(service.state_lock) {
    // The clock is read once, before any lock, like every request's.
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, service.env.now_unix()));
    std::optional<RefusalRecorder::Due> due = service.refusals.count(now, method, id);
    if (!due) return;
    if (!service.state_lock.try_lock()) {
        service.refusals.defer(service, std::move(*due));
        return;
    }
    // `try_lock` already took the lock, so the guard only adopts it and releases it on return.
    MutexLock state(service.state_lock, kAdoptLock);
    write_deferred(service);
    write_due(service, *due);
}

}  // namespace

void CoreService::write_deferred_refusals() {
    MutexLock state(state_lock);
    write_deferred(*this);
}

CoreResponse refuse_authentication(CoreService& service, std::string id, std::string_view method) {
    // Must come before the move below, since the recorder reads `id` through a view.
    record_refused_authentication(service, method, id);
    return error_response(std::move(id), wire::kUnauthorized, "invalid owner Core token");
}

void write_remaining_refusals(CoreService& service, uint64_t now) {
    write_deferred(service);
    // Refusals that never became a due record get only this total in the log, without a journal
    // record.
    if (const uint64_t unlogged = service.refusals.take_uncounted(); unlogged != 0) {
        log_event_at(service.env, now, kTagAuthDenied, "refusals=" + std::to_string(unlogged));
    }
}

}  // namespace kelvra
