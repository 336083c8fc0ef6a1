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
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

enum class AuditDecision { kAllow, kDeny, kRecord };

// "ALLOW", "DENY", "RECORD".
std::string_view audit_decision_name(AuditDecision decision);

struct AuditEvent {
    std::string eventType;
    std::string operationId;
    std::string component;
    AuditDecision decision = AuditDecision::kRecord;
    std::string reasonCode;
    std::optional<std::string> operationSha256;
    std::optional<std::string> capabilitySha256;
    std::optional<std::string> pluginSha256;
    std::optional<std::string> grantSha256;
    std::optional<std::string> taskSha256;
    std::optional<std::string> evidenceSha256;

    bool operator==(const AuditEvent&) const = default;
};

// The hashed form of a record: schemaVersion, sequence, timestampUnix, the
// event's eleven fields, previousHash.
struct AuditHashMaterial {
    uint32_t schemaVersion = 1;
    uint64_t sequence = 0;
    uint64_t timestampUnix = 0;
    AuditEvent event;
    std::string previousHash;

    bool operator==(const AuditHashMaterial&) const = default;
};

struct AuditRecord {
    AuditHashMaterial material;
    std::string recordHash;
};

struct AuditStatus {
    uint32_t schemaVersion = 1;
    uint64_t records = 0;
    std::string headHash;
    bool verified = true;
};

inline constexpr uint64_t kAuditMaxRecords = 100000;
inline constexpr uint64_t kAuditMaxLineBytes = 16384;  // with its line feed
inline constexpr uint64_t kAuditMaxFileBytes = 33554432;
inline const std::string kAuditZeroHash(64, '0');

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

// Subjects are hashed into their digest fields; pluginSha256 is the digest of
// "local-core", component "core", operationId "op-" + a fresh UUID v4.
AuditEvent new_audit_event(std::string_view event_type, AuditDecision decision,
                           std::string_view reason_code,
                           std::optional<std::string_view> operation = std::nullopt,
                           std::optional<std::string_view> capability = std::nullopt,
                           std::optional<std::string_view> grant = std::nullopt,
                           std::optional<std::string_view> task = std::nullopt,
                           std::optional<std::string_view> evidence = std::nullopt);

// Nothing, or the message of the first failed rule.
TextResult<void> validate_audit_event(const AuditEvent& event);
TextResult<void> validate_audit_material(const AuditHashMaterial& material);

// The material as compact JSON (fifteen keys in order, absent digests null).
std::string audit_material_json(const AuditHashMaterial& material);
// SHA-256 of `audit_material_json`, lower-case hexadecimal.
TextResult<std::string> hash_audit_record(const AuditHashMaterial& material);
// The journal line without its line feed: the material plus recordHash.
std::string audit_record_json(const AuditRecord& record);

// Reads one line (without line end) by the journal's reading rules. The
// error is the reader's message; callers add "invalid audit record: ".
TextResult<AuditRecord> parse_audit_record(std::string_view line);
// The same rules through the general strict reader only (the journal reads
// its own plain lines with a faster reader first); for differential tests.
TextResult<AuditRecord> parse_audit_record_strict(std::string_view line);

// Creates the folder and file when missing, then verifies the whole chain.
TextResult<AuditJournal> open_audit_journal(const std::string& path, Env& env = default_env());

// Appends one record durably. The caller holds the service-state lock and
// passes `now_unix()`. Memory changes only after the line is flushed.
TextResult<AuditStatus> append_audit_record(AuditJournal& journal, AuditEvent event, uint64_t now);

AuditStatus audit_status(const AuditJournal& journal);

// {"headHash","records","schemaVersion","verified"} with sorted keys.
nlohmann::json audit_status_to_value(const AuditStatus& status);

}  // namespace kelvra
