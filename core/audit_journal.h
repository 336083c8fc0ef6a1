#pragma once
// The security audit journal `audit/security-audit.jsonl`: one compact JSON
// record per line, numbered from 1 and chained by SHA-256 (each record names
// the hash of the one before). Append-only; verified whole at every start;
// never repaired or rewritten. A full journal is sealed whole by the next
// start (renamed beside the live one, see `AuditJournal`), never deleted.
//
// Two things at the start are not verification failures: an unfinished last
// line that starts exactly where the append's size note says (cut, and kept
// beside the journal), and a stale size note (removed). Both are logged.
//
// Durability order of an append: the line is written and fsync'd before the
// in-memory head moves, so an acknowledged record is on disk. A failed write
// or flush is cut back to the size noted before it, so the chain never holds
// a partial line followed by a later record; when even the cut fails, the
// journal refuses every later append of this run.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/audit_record.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

struct AuditStatus {
    uint32_t schemaVersion = 1;
    uint64_t records = 0;
    std::string headHash;
    // True while the file is known to hold exactly the verified chain. A
    // failed append that could not be cut back leaves that unknown: then
    // false, with the text every append answers in `refusal`.
    bool verified = true;
    std::optional<std::string> refusal;
};

// The end of the journal kept for the owner's own actions: refused
// authentications, which anyone on the machine can cause, are not journaled
// once the journal is this close to either limit.
inline constexpr uint64_t kAuditOwnerReserveBytes = 1048576;
inline constexpr uint64_t kAuditOwnerReserveRecords = kAuditMaxRecords / 32;

// Events that anyone on the machine can cause as often as they like are
// written out (journaled, logged) at most once a second: the first event of
// a new second is written and stands for itself and every event not written
// since. Guarded by its holder's lock.
struct OncePerSecond {
    uint64_t writtenUnix = 0;  // the second of the last write
    uint64_t unwritten = 0;    // events counted since, not written

    // Counts one event at `now`: how many the write due now stands for, or 0
    // when none is due this second.
    uint64_t admit(uint64_t now);
    // Counts one event that is not to be written.
    void count_only();
    // What was counted and never written (at the clean stop), and forgets it.
    uint64_t take_unwritten();
};

// The open journal. Lives in the service state; every append runs under the
// service-state lock, so it has no lock of its own.
//
// A journal that is full is sealed by the next start: the file is renamed to
// "<stem>.<first>-<last>.jsonl" beside the live one and kept, and the new live
// journal goes on with sequence last + 1, its first record naming the sealed
// head as previousHash. `records` counts the live file's records only.
struct AuditJournal {
    std::string path;
    std::string headHash = kAuditZeroHash;
    uint64_t records = 0;
    uint64_t firstSequence = 1;  // the live file's first sequence number
    uint64_t bytes = 0;          // the live file's size
    // Supplied by whoever builds the journal (open_audit_journal passes its
    // own): a journal without one cannot append.
    Env* env = nullptr;
    bool reserveLogged = false;
    // Set when a failed append could not be cut back: the file may end in a
    // partial line, and appending after it would bury that line inside the
    // chain. Every later append answers this text.
    std::optional<std::string> refusal;
};

// Creates the folder and file when missing, then verifies the whole chain.
[[nodiscard]] TextResult<AuditJournal> open_audit_journal(const std::string& path, Env& env);

// Appends one record durably. The caller holds the service-state lock and
// passes `now_unix(env)`. Memory changes only after the line is flushed.
[[nodiscard]] TextResult<AuditStatus> append_audit_record(AuditJournal& journal, AuditEvent event,
                                                          uint64_t now);

// At start, before the start's own record: when `next` would not fit (count
// or size limit), seals the live journal and begins a new one that continues
// its chain. Never deletes a record.
[[nodiscard]] TextResult<void> seal_audit_journal_when_full(AuditJournal& journal,
                                                            const AuditEvent& next, uint64_t now);

// Whether a record of refused authentications may be appended, under the
// service-state lock: not within the owner's reserve (the Core log says so
// once a run).
bool refused_authentication_journaled(AuditJournal& journal);

AuditStatus audit_status(const AuditJournal& journal);

// {"headHash","records","schemaVersion","verified"} with sorted keys; while
// appends are refused also "appendsRefused": true and "refusal": the text.
nlohmann::json audit_status_to_value(const AuditStatus& status);

}  // namespace kelvra
