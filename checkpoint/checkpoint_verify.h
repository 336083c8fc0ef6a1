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

// Reads and validates `<root>/<checkpointId>/manifest.json`; the size is
// checked before the file is read.
[[nodiscard]] TextResult<CheckpointManifest> fetch_checkpoint_manifest(
    Env& env, const std::string& root, const std::string& checkpoint_id);
[[nodiscard]] TextResult<VerifiedCheckpoint> verify_checkpoint(Env& env, const std::string& root,
                                                               const std::string& checkpoint_id);
// Verifies, then builds the summary from a second reading of the manifest, so
// a manifest changed during the blob checks is not reported as proven.
[[nodiscard]] TextResult<VerifiedCheckpointSummary> load_verified_checkpoint(
    Env& env, const std::string& root, const std::string& checkpoint_id);

// The summary as a result object (keys in ascending order).
nlohmann::json checkpoint_summary_to_value(const VerifiedCheckpointSummary& summary);

}  // namespace kelvra
