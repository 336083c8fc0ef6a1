#pragma once
// The durable record of one restore: `restore-transactions/restore-<32 hex>/`
// beside the checkpoint root, holding `transaction.json` and zero-byte
// markers whose presence says how far the restore got:
//
//   prepared      the document is complete and flushed; no workspace file touched
//   committing    durable before the first workspace rename
//   committed     final: every file holds the source content
//   rolling-back  a rollback from the safety checkpoint started
//   rolled-back   final: every file holds the safety content
//
// Markers are empty, so what makes one count is the folder entry: each is
// created, flushed, and then its folder is flushed before the next step
// relies on it. Nothing here ever deletes a document or a marker of a
// prepared transaction; finished transactions stay as history and count
// toward the 512-transaction ceiling. Only the folder of a restore that
// stopped before "prepared", which touched no workspace file, is removed by
// the recovery that finds it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::size_t kRestoreTransactionLimit = 512;
inline constexpr uint64_t kRestoreTransactionMaxBytes = 1024ull * 1024;
inline constexpr std::string_view kRestoreTransactionRootName = "restore-transactions";
inline constexpr std::string_view kRestoreTransactionFileName = "transaction.json";
inline constexpr std::string_view kRestoreTransactionPrefix = "restore-";

inline constexpr std::string_view kMarkerPrepared = "prepared";
inline constexpr std::string_view kMarkerCommitting = "committing";
inline constexpr std::string_view kMarkerCommitted = "committed";
inline constexpr std::string_view kMarkerRollingBack = "rolling-back";
inline constexpr std::string_view kMarkerRolledBack = "rolled-back";

struct RestoreTransactionDocument {
    uint32_t schemaVersion = 1;
    std::string transactionId;
    std::string sourceCheckpointId;
    std::string safetyCheckpointId;
    std::string taskId;
    uint64_t approvedTaskRevision = 0;
    uint64_t currentTaskRevision = 0;
    std::string grantId;
    uint64_t grantRevision = 0;
    std::string workspaceRoot;
    std::vector<std::string> relativePaths;
    uint64_t createdUnix = 0;
    std::string evidenceHash;
    bool operator==(const RestoreTransactionDocument&) const = default;
};

// The transaction root for a checkpoint root: its parent joined with
// "restore-transactions".
[[nodiscard]] TextResult<std::string> restore_transaction_root(const std::string& checkpoint_root);

[[nodiscard]] TextResult<std::string> hash_restore_transaction(
    const RestoreTransactionDocument& document);
[[nodiscard]] TextResult<void> check_restore_transaction_fields(
    const RestoreTransactionDocument& document);
[[nodiscard]] TextResult<void> validate_restore_transaction(
    const RestoreTransactionDocument& document);

// The stored form: two-space indent, declared order, no final line end.
std::string restore_transaction_text(const RestoreTransactionDocument& document);
[[nodiscard]] TextResult<RestoreTransactionDocument> parse_restore_transaction(
    std::string_view text);

// Creates `transaction.json` exclusively, flushes it and then the folder.
[[nodiscard]] TextResult<void> write_restore_transaction(
    Env& env, const std::string& directory, const RestoreTransactionDocument& document);
[[nodiscard]] TextResult<RestoreTransactionDocument> read_restore_transaction(
    Env& env, const std::string& directory);
// Writing a marker that exists already changes nothing and succeeds.
[[nodiscard]] TextResult<void> write_restore_marker(Env& env, const std::string& directory,
                                                    std::string_view marker);
// Whether the marker is a regular file in the folder (links followed).
[[nodiscard]] bool has_restore_marker(Env& env, const std::string& directory,
                                      std::string_view marker);
[[nodiscard]] TextResult<std::size_t> count_restore_transactions(Env& env, const std::string& root);

}  // namespace kelvra
