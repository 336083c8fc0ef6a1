#pragma once
// The security audit journal `audit/security-audit.jsonl`: one compact JSON
// record per line, numbered from 1 and chained by SHA-256 (each record names
// the hash of the one before). Append-only; verified whole at every start;
// never repaired or rewritten.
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

// The open journal. Lives in the service state; every append runs under the
// service-state lock, so it has no lock of its own.
struct AuditJournal {
    std::string path;
    std::string headHash = kAuditZeroHash;
    uint64_t records = 0;
    Env* env = &default_env();
    // Set when a failed append could not be cut back: the file may end in a
    // partial line, and appending after it would bury that line inside the
    // chain. Every later append answers this text.
    std::optional<std::string> refusal;
};

// Creates the folder and file when missing, then verifies the whole chain.
[[nodiscard]] TextResult<AuditJournal> open_audit_journal(const std::string& path,
                                                          Env& env = default_env());

// Appends one record durably. The caller holds the service-state lock and
// passes `now_unix()`. Memory changes only after the line is flushed.
[[nodiscard]] TextResult<AuditStatus> append_audit_record(AuditJournal& journal, AuditEvent event,
                                                          uint64_t now);

AuditStatus audit_status(const AuditJournal& journal);

// {"headHash","records","schemaVersion","verified"} with sorted keys; while
// appends are refused also "appendsRefused": true and "refusal": the text.
nlohmann::json audit_status_to_value(const AuditStatus& status);

}  // namespace kelvra
