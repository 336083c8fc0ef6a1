#pragma once
// Puts a verified checkpoint's content back into a workspace as one restore
// transaction, undoes it from the safety checkpoint when a replacement fails,
// and finishes at start every transaction that never reached a final marker.
//
// Durability order of a restore:
//   1. the transaction folder is made and its parent flushed; the document is
//      written, flushed, its folder flushed; then "prepared";
//   2. the owner's proof is consumed, then "committing" is made durable
//      before the first workspace rename, so its absence proves that no
//      workspace file was touched;
//   3. each file that differs from the source: a hidden temporary beside the
//      target is written, given the target's mode and flushed; the target is
//      renamed to a hidden backup and must hold its safety content there
//      (else it goes back: the owner saved meanwhile), the temporary is
//      renamed to the target (both renames without replacing anything), the
//      backup is removed and the folder flushed;
//   4. then "committed".
// Every workspace step works through the target's folder, opened beneath
// the root without following links. A failure before the first rename closes
// the transaction without touching a file. A rollback puts the safety content
// back only over files that hold the source content (over every file not at
// its safety content when the source checkpoint is gone or damaged) and ends
// in "rolled-back". A transaction that cannot be finished stays open and
// blocks new restores; it never stops the Core's start.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/checkpoint_verify.h"
#include "checkpoint/restore_transaction.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::string_view kRestoreFailedRolledBack = "RESTORE_FAILED_ROLLED_BACK";
inline constexpr std::string_view kRestoreRollbackFailed = "RESTORE_ROLLBACK_FAILED";
// What the Core tells apart in a failed restore: the workspace put back as it
// was, the putting back failed too, and a restore refused before it began.
enum class RestoreErrorKind { kOther, kRolledBack, kRollbackFailed };
inline constexpr std::string_view kRestoreTempNameTooLong =
    "restore target file name is too long for a temporary file";
inline constexpr std::string_view kRestoreTargetChanged =
    "restore target changed before its replacement";

struct RestoreResult {
    uint32_t schemaVersion = 1;
    std::string transactionId;
    std::string sourceCheckpointId;
    std::string safetyCheckpointId;
    uint64_t restoredFiles = 0;
    uint64_t restoredBytes = 0;
    bool rolledBack = false;
};

struct PreparedRestoreTransaction {
    std::string directory;
    RestoreTransactionDocument document;
};

// One file's replacement: the blob that holds the new content, and the
// content the target must still hold when it is replaced.
struct RestoreReplacement {
    std::string blob;
    std::string sha256;
    uint64_t bytes = 0;
    std::string currentSha256;
    uint64_t currentBytes = 0;
    // The target is missing and is made anew; one that appears meanwhile is
    // left as it is.
    bool createMissing = false;
};

// Consumes the owner's approval for this restore; an error text refuses it.
using RestoreProofConsumer = std::function<TextResult<void>()>;
// Receives a line for the Core log (a transaction skipped at recovery).
using RestoreNote = std::function<void(std::string_view)>;

// Whether a file name leaves room for the hidden temporary and backup names.
[[nodiscard]] bool restore_temp_name_fits(std::string_view file_name);
std::string restore_temp_path(const std::string& target, std::string_view transaction_id,
                              std::size_t index, std::string_view suffix);

[[nodiscard]] KindedResult<RestoreResult, RestoreErrorKind> restore_checkpoint(
    Env& env, const std::string& checkpoint_root, const std::string& source_id,
    const std::string& safety_id, const std::string& workspace_root, uint64_t approved_revision,
    uint64_t current_revision, const RestoreProofConsumer& consume_proof, uint64_t now,
    const RestoreNote& note = {});

// Refuses a new transaction when the store holds 512 already; checked before
// anything is spent on a restore, and again when its transaction is made.
[[nodiscard]] TextResult<void> check_restore_transaction_room(Env& env,
                                                              const std::string& checkpoint_root);

[[nodiscard]] TextResult<PreparedRestoreTransaction> prepare_restore_transaction(
    Env& env, const std::string& checkpoint_root, const VerifiedCheckpointSummary& source,
    const std::string& safety_id, const std::string& canonical_root, uint64_t approved_revision,
    uint64_t current_revision, uint64_t now);

// `touched` (when given) tells whether any workspace entry was renamed: a
// failure before that leaves nothing to roll back.
[[nodiscard]] TextResult<void> apply_restore_transaction(Env& env,
                                                         const std::string& checkpoint_root,
                                                         const RestoreTransactionDocument& document,
                                                         bool* touched = nullptr);
// Rewrites only the files that hold the source content; a file that holds
// neither content, or that is no longer a regular file in a folder within
// the root, is left as it is, with a line for `note`. Without a verified
// source checkpoint every regular file not at its safety content is
// rewritten, and a removed one made again, each one noted; a source that
// could not be opened for lack of descriptors fails the rollback instead,
// leaving the transaction open for a later one.
[[nodiscard]] TextResult<void> roll_back_restore_transaction(
    Env& env, const std::string& checkpoint_root, const RestoreTransactionDocument& document,
    const RestoreNote& note = {});

// What a caller of one replacement tells apart: a target saved by someone
// else meanwhile is theirs, any other failure ends the step.
enum class ReplacementErrorKind { kOther, kTargetChanged };

// Replaces `name` in the opened `folder`. `touched` becomes true once the
// workspace entry was renamed for good (or a backup could not go back).
// A target that does not hold the expected current content at the moment of
// its rename fails with kTargetChanged (text kRestoreTargetChanged) and is
// left in place.
[[nodiscard]] KindedResult<void, ReplacementErrorKind> apply_restore_replacement(
    Env& env, int folder, const std::string& name, const RestoreReplacement& replacement,
    std::string_view transaction_id, std::size_t index, bool& touched);

[[nodiscard]] TextResult<std::string> resolve_restore_target(Env& env,
                                                             const std::string& canonical_root,
                                                             const std::string& relative_path,
                                                             bool existing_required);
[[nodiscard]] TextResult<std::string> resolve_restore_root(Env& env, const std::string& root);

[[nodiscard]] TextResult<void> check_restore_checkpoint_pair(
    const VerifiedCheckpointSummary& source, const VerifiedCheckpointSummary& safety,
    uint64_t approved_revision, uint64_t current_revision);
[[nodiscard]] TextResult<void> check_workspace_matches_safety(
    Env& env, const std::string& checkpoint_root, const VerifiedCheckpointSummary& safety,
    const std::string& canonical_root);
[[nodiscard]] TextResult<void> check_transaction_matches_safety(
    const RestoreTransactionDocument& document, const VerifiedCheckpointSummary& safety);

// A transaction that could not be finished: it stays open, and is tried
// again before every restore and at every start.
struct UnfinishedRestore {
    std::string directory;
    std::string reason;
};

// Finishes every unfinished transaction, the latest first: one without
// "committing" is closed as rolled back without touching files; one with
// "committing" is rolled back from its safety checkpoint, leaving alone
// what a later acknowledged restore changed. A folder without "prepared" is
// skipped (noted). Answers the transactions that stay open; only a
// transaction root that cannot be read is an error.
[[nodiscard]] TextResult<std::vector<UnfinishedRestore>> finish_restore_transactions(
    Env& env, const std::string& checkpoint_root, const RestoreNote& note = {});

// At start: finishes what it can and notes each transaction that stays open;
// none of them stops the start.
[[nodiscard]] TextResult<void> recover_restore_transactions(Env& env,
                                                            const std::string& checkpoint_root,
                                                            const RestoreNote& note = {});

// Before a new restore: finishes what it can; refuses, naming the folder,
// while a transaction stays open, since a new restore over its files would
// later be undone by it.
[[nodiscard]] TextResult<void> finish_before_restore(Env& env, const std::string& checkpoint_root,
                                                     const RestoreNote& note = {});

}  // namespace kelvra
