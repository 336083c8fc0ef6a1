#pragma once
// Builds valid journal lines without going through appends, so tests can lay
// out large or damaged journals quickly.

#include <string>
#include <vector>

#include "core/audit_journal.h"

namespace kelvra::testing {

inline AuditEvent sample_event(uint64_t n) {
    AuditEvent event =
        new_audit_event("GUARD_DECISION", AuditDecision::kAllow, "GUARD_ALLOWED", "read_file",
                        "repository.read", "grant-1", "task-1", "evidence");
    event.operationId = "op-test-" + std::to_string(n);
    return event;
}

// `count` chained lines (each ending in "\n"). With `line_bytes` set, every
// line is padded with an extra member to exactly that many bytes.
inline std::vector<std::string> make_chain(uint64_t count, std::size_t line_bytes = 0,
                                           std::string head = kAuditZeroHash, uint64_t first = 1) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (uint64_t i = first; i < first + count; ++i) {
        AuditRecord record;
        record.material.sequence = i;
        record.material.timestampUnix = 1700000000 + i;
        record.material.event = sample_event(i);
        record.material.previousHash = head;
        record.recordHash = *hash_audit_record(record.material);
        head = record.recordHash;
        std::string line = audit_record_json(record);
        if (line_bytes != 0) {
            line.pop_back();  // '}'
            const std::string prefix = ",\"pad\":\"";
            const std::size_t fixed = line.size() + prefix.size() + 2 + 1;  // "\"}" and "\n"
            line += prefix + std::string(line_bytes - fixed, 'p') + "\"}";
        }
        lines.push_back(line + "\n");
    }
    return lines;
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
}

}  // namespace kelvra::testing
