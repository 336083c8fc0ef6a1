#pragma once
// The record format of the security audit journal: the event a caller hands
// over, its hashed material, the compact JSON line and the line reader.
//
// A line is one compact JSON object: the fifteen material keys in their fixed
// order, then `recordHash`, the SHA-256 of the material's compact JSON. The
// reader takes keys in any order, ignores unknown keys and refuses duplicates,
// and the hash is computed again from the values read, so only a change of a
// value breaks a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"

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

inline constexpr uint64_t kAuditMaxRecords = 100000;
inline constexpr uint64_t kAuditMaxLineBytes = 16384;  // with its line feed
inline constexpr uint64_t kAuditMaxFileBytes = 33554432;
inline const std::string kAuditZeroHash(64, '0');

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
[[nodiscard]] TextResult<void> validate_audit_event(const AuditEvent& event);
[[nodiscard]] TextResult<void> validate_audit_material(const AuditHashMaterial& material);

// The material as compact JSON (fifteen keys in order, absent digests null).
std::string audit_material_json(const AuditHashMaterial& material);
// Appends the material's compact JSON without its closing brace, so a
// caller can add `recordHash` or close it; buffers are reused across lines.
void append_audit_material_members(std::string& out, const AuditHashMaterial& material);
// SHA-256 of `audit_material_json`, lower-case hexadecimal.
[[nodiscard]] TextResult<std::string> hash_audit_record(const AuditHashMaterial& material);
// The journal line without its line feed: the material plus recordHash.
std::string audit_record_json(const AuditRecord& record);

// Reads one line (without line end) by the journal's reading rules. The
// error is the reader's message; callers add "invalid audit record: ".
[[nodiscard]] TextResult<AuditRecord> parse_audit_record(std::string_view line);
// The same, into a record whose buffers are reused from line to line.
[[nodiscard]] TextResult<void> parse_audit_record_into(std::string_view line, AuditRecord& out);
// The same rules through the general strict reader only (the journal reads
// its own plain lines with a faster reader first); for differential tests.
[[nodiscard]] TextResult<AuditRecord> parse_audit_record_strict(std::string_view line);

// A line exactly as the journal writes it: the sixteen keys in their order,
// no white space, no escapes, canonical integers, every value within its
// rule. Such a line's material is its own bytes up to `,"recordHash":`, so
// it can be verified without building a record or writing it again.
struct CanonicalAuditLine {
    uint64_t sequence = 0;
    std::string_view material;  // without the closing brace
    std::string_view previousHash;
    std::string_view recordHash;
};

// True when `line` is in the journal's own form and passes the material
// rules; false means "read it the general way", which then gives the exact
// error, if any.
bool read_canonical_audit_line(std::string_view line, CanonicalAuditLine& out);

// SHA-256 with one context reused for every record of a verification.
class AuditRecordHasher {
  public:
    AuditRecordHasher();
    ~AuditRecordHasher();
    AuditRecordHasher(const AuditRecordHasher&) = delete;
    AuditRecordHasher& operator=(const AuditRecordHasher&) = delete;
    // Whether SHA-256 of `material` followed by "}" is `expected_hex`.
    bool material_matches(std::string_view material, std::string_view expected_hex);

  private:
    void* ctx_;
    void* md_;
};

}  // namespace kelvra
