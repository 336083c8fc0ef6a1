#pragma once
// Capture of workspace files into a new sealed checkpoint.
//
// Durability order (each step flushed before the next relies on it):
//   1. every blob and the manifest are written and fsynced in the staging
//      folder `<id>.new`;
//   2. `blobs/` and then the staging folder are fsynced, so their entries
//      exist on disk;
//   3. the staging folder is renamed to `<id>` with RENAME_NOREPLACE;
//   4. the root is fsynced, and only then is the checkpoint verified and
//      handed back, before anything durable (a task reference) names it.
// A crash before 3 leaves a staging folder, which is never read or counted; a
// crash after 3 leaves a complete checkpoint.
//
// Sources change under us at will: each is examined at validation, before
// and after its copy, and hashed a second time; any change fails the capture.
// Each examination, the copy and the second hash open the source beneath the
// workspace root one component at a time without following a link, so a link
// swapped in for a parent folder cannot make the capture read or seal a file
// outside the root.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_verify.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

struct CheckpointSourceFile {
    std::string relativePath;  // workspace-relative; normalized by the capture
    std::string sourcePath;    // absolute and canonical (the guard's canonical target)
};

struct CheckpointRequest {
    std::string taskId;
    uint64_t taskRevision = 0;
    std::string grantId;
    uint64_t grantRevision = 0;
    std::vector<CheckpointSourceFile> files;  // the manifest's order
    // The canonical workspace root every source lies beneath; "/" admits
    // any canonical source, and still no link is followed on the way.
    std::string workspaceRoot = "/";
};

struct ValidatedSourceFile {
    std::string relativePath;  // normalized
    std::string sourcePath;
    std::string workspaceRoot;  // the request's
    uint64_t bytes = 0;         // size when validated
};

// What a capture draws its fresh identifier from; tests replace it.
using CheckpointIdSource = std::function<TextResult<std::string>()>;

[[nodiscard]] TextResult<std::vector<ValidatedSourceFile>> validate_checkpoint_request(
    Env& env, const CheckpointRequest& request);
// The bytes the checkpoint's blobs will hold; reads metadata only.
[[nodiscard]] TextResult<uint64_t> project_checkpoint_bytes(Env& env,
                                                            const CheckpointRequest& request);

// Captures, commits and verifies a checkpoint; answers its summary.
[[nodiscard]] TextResult<VerifiedCheckpointSummary> create_checkpoint(
    Env& env, const std::string& root, const CheckpointRequest& request, uint64_t created_unix,
    const CheckpointIdSource& new_id = {});

struct CapturedBlob {
    uint64_t bytes = 0;
    std::string sha256;
};
// Copies a regular source, opened beneath the workspace root, into a new blob
// (created exclusively); refuses a source that grows past 8 MiB while it is
// copied. The blob is not flushed here: `create_checkpoint` flushes every
// file and folder of the staged checkpoint in one step before it publishes
// it, so the disk is not asked to wait once per file.
[[nodiscard]] TextResult<CapturedBlob> capture_checkpoint_file(Env& env,
                                                               const ValidatedSourceFile& source,
                                                               const std::string& blob_path);
// Confirms that the source is still the regular file of the validated size at
// the same canonical location: reached beneath the root without a link.
[[nodiscard]] TextResult<void> recheck_checkpoint_source(Env& env, const ValidatedSourceFile& file);

}  // namespace kelvra
