#pragma once
// Proof that a committed checkpoint is complete and untouched: a well-formed
// manifest sealed by a matching evidence hash, a blob folder holding exactly
// the manifest's blobs, and every blob of its recorded size and digest.
// Verification only reads.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_manifest.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

struct VerifiedCheckpointFile {
    std::string relativePath;
    uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const VerifiedCheckpointFile&) const = default;
};

// Built only from a checkpoint that has just passed verification.
struct VerifiedCheckpointSummary {
    uint32_t schemaVersion = 1;
    std::string checkpointId;
    // kind: always CONTENT_SNAPSHOT
    std::string taskId;
    uint64_t taskRevision = 0;
    std::string grantId;
    uint64_t grantRevision = 0;
    uint64_t createdUnix = 0;
    uint64_t totalBytes = 0;
    std::string evidenceHash;
    std::vector<VerifiedCheckpointFile> files;
    bool verified = true;
    bool operator==(const VerifiedCheckpointSummary&) const = default;
};

struct VerifiedCheckpoint {
    CheckpointManifest manifest;  // blob names included
    uint64_t verifiedBytes = 0;   // summed over the verified blobs
};

// Why a checkpoint was not proven. kUnproven: it is missing, damaged or not
// what it claims. kOutOfDescriptors: the process had no descriptor left to
// open one of its files with, which says nothing of the checkpoint; the same
// check may pass once descriptors are free.
enum class CheckpointVerifyErrorKind { kUnproven, kOutOfDescriptors };
template <class T>
using CheckpointVerifyResult = KindedResult<T, CheckpointVerifyErrorKind>;

// Reads and validates `<root>/<checkpointId>/manifest.json`; the size is
// checked before the file is read.
[[nodiscard]] CheckpointVerifyResult<CheckpointManifest> fetch_checkpoint_manifest(
    Env& env, const std::string& root, const std::string& checkpoint_id);
[[nodiscard]] CheckpointVerifyResult<VerifiedCheckpoint> verify_checkpoint(
    Env& env, const std::string& root, const std::string& checkpoint_id);
// Verifies, then builds the summary from the manifest the verification read.
[[nodiscard]] CheckpointVerifyResult<VerifiedCheckpointSummary> load_verified_checkpoint(
    Env& env, const std::string& root, const std::string& checkpoint_id);

// The summary as a result object (keys in ascending order).
nlohmann::json checkpoint_summary_to_value(const VerifiedCheckpointSummary& summary);

}  // namespace kelvra
