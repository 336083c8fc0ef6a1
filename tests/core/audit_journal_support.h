#pragma once
// Builds valid journal lines without going through appends, so tests can lay
// out large or damaged journals quickly.

#include <algorithm>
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

// A chain of exactly `total` bytes (at least 16 KiB) in the journal's own
// form, so it verifies through the fast path; line lengths vary through the
// operationId's length.
inline std::string make_chain_of_bytes(uint64_t total) {
    std::string out;
    std::string head = kAuditZeroHash;
    uint64_t sequence = 1;
    auto line_with = [&](std::size_t id_length) {
        AuditRecord record;
        record.material.sequence = sequence;
        record.material.timestampUnix = 1700000000 + sequence;
        record.material.event = sample_event(sequence);
        record.material.event.operationId = "op-" + std::string(id_length - 3, 'o');
        record.material.previousHash = head;
        record.recordHash = *hash_audit_record(record.material);
        return std::make_pair(audit_record_json(record) + "\n", record.recordHash);
    };
    auto take = [&](std::size_t id_length) {
        auto [line, hash] = line_with(id_length);
        out += line;
        head = hash;
        ++sequence;
    };
    constexpr std::size_t kShortest = 4;
    constexpr std::size_t kLongest = 128;
    // Lengths of the shortest and longest line; measured again near the end,
    // where they decide.
    std::size_t shortest = line_with(kShortest).first.size();
    std::size_t longest = line_with(kLongest).first.size();
    for (;;) {
        const uint64_t left = total - out.size();
        if (left <= 20 * longest) {
            shortest = line_with(kShortest).first.size();
            longest = line_with(kLongest).first.size();
        }
        // Far from the end: middling lines. Near it: share what is left
        // evenly over as many lines as can each take their share (with 16 or
        // so lines left, every share lies between the two lengths).
        if (left > 16 * longest) {
            take(64);
            continue;
        }
        const uint64_t lines = left / shortest;
        if (lines <= 1) {
            take(kShortest + static_cast<std::size_t>(left - shortest));
            return out;
        }
        const uint64_t share = std::clamp<uint64_t>(left / lines, shortest, longest);
        take(kShortest + static_cast<std::size_t>(share - shortest));
    }
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
}

}  // namespace kelvra::testing
