/*
 * Proves that a stored checkpoint is complete and unchanged, and turns the result into a summary
 * and JSON. fetch_checkpoint_manifest reads and validates the manifest; verify_checkpoint builds
 * on it, recomputes the evidence hash, then compares the blob folder and the blobs' contents with
 * the records. load_verified_checkpoint runs that verification and copies out what callers may
 * see, which checkpoint_summary_to_value renders. The first mismatch ends the work with an error,
 * and nothing on disk is changed.
 */
#include "checkpoint/checkpoint_verify.h"

#include <set>

#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

std::string sys(int error) {
    return system_error_text(error);
}

// A system call that failed while reading the checkpoint: `what` and the
// system's words, kinded so that a lack of descriptors is not taken for a
// damaged checkpoint.
std::unexpected<KindedError<CheckpointVerifyErrorKind>> call_failed(std::string_view what,
                                                                    int error) {
    return kinded_error(is_out_of_descriptors(error) ? CheckpointVerifyErrorKind::kOutOfDescriptors
                                                     : CheckpointVerifyErrorKind::kUnproven,
                        std::string(what) + ": " + sys(error));
}

}  // namespace

// Answers a manifest that is well formed and sits in the folder it names. Its evidence hash and
// blobs are not compared here, so callers that rely on the contents need verify_checkpoint.
CheckpointVerifyResult<CheckpointManifest> fetch_checkpoint_manifest(
    Env& env, const std::string& root, const std::string& checkpoint_id) {
    // Must precede the join below, because the id becomes part of a path.
    if (auto id = validate_checkpoint_id(checkpoint_id); !id) return std::unexpected(id.error());
    const std::string path =
        checkpoint_join(checkpoint_join(root, checkpoint_id), kCheckpointManifestName);
    // lstat does not follow a link, so a linked manifest counts as not regular. An oversized file
    // is refused before any of it is read.
    auto st = env.lstat(path);
    if (!st) return call_failed("cannot stat checkpoint manifest", st.error());
    if (!S_ISREG(st->st_mode)) return text_error("checkpoint manifest is not a regular file");
    if (static_cast<uint64_t>(st->st_size) > kCheckpointMaxManifestBytes) {
        return text_error("checkpoint manifest exceeds the 1 MiB safety limit");
    }
    // The file can change after the lstat, so the read carries the limit itself, and its two
    // refusals are given the same words as above.
    auto document = read_regular_file(env, path, kCheckpointMaxManifestBytes);
    if (!document) {
        switch (document.error().kind) {
            case ReadError::kTooLarge:
                return text_error("checkpoint manifest exceeds the 1 MiB safety limit");
            case ReadError::kNotRegular:
                return text_error("checkpoint manifest is not a regular file");
            // Leaves the switch for the call below, which keeps the error number and so can tell a
            // lack of descriptors from damage.
            case ReadError::kSystem:
                break;
        }
        return call_failed("cannot read checkpoint manifest", document.error().error_number);
    }
    auto manifest = parse_checkpoint_manifest(*document);
    if (!manifest) return text_error("invalid checkpoint manifest: " + manifest.error());
    if (auto valid = validate_checkpoint_manifest(*manifest); !valid) {
        return std::unexpected(valid.error());
    }
    // A checkpoint folder that was copied or renamed still holds a consistent manifest; this
    // comparison catches it. It is by exact text, so the same digits in another case do not match.
    if (manifest->material.checkpointId != checkpoint_id) {
        return text_error("checkpoint directory ID does not match the manifest");
    }
    return manifest;
}

// Goes from cheap to costly: manifest, evidence hash, names in the blob folder, then size and
// content of each blob. The blob records are used only after the evidence hash has matched.
CheckpointVerifyResult<VerifiedCheckpoint> verify_checkpoint(Env& env, const std::string& root,
                                                             const std::string& checkpoint_id) {
    if (auto id = validate_checkpoint_id(checkpoint_id); !id) return std::unexpected(id.error());
    auto manifest = fetch_checkpoint_manifest(env, root, checkpoint_id);
    if (!manifest) return std::unexpected(manifest.error());
    // Recomputed from the parsed fields, not from the stored bytes, so spacing and unknown keys in
    // the document have no effect on it.
    auto evidence = compute_checkpoint_evidence(manifest->material);
    if (!evidence) return std::unexpected(evidence.error());
    if (*evidence != manifest->evidenceHash) {
        return text_error("checkpoint manifest evidence hash mismatch");
    }

    // Validation has already refused duplicate blob names, so this set has as many names as there
    // are records.
    std::set<std::string> expected;
    for (const SnapshotFileRecord& record : manifest->material.files) {
        expected.insert(record.blobName);
    }
    const std::string blobs =
        checkpoint_join(checkpoint_join(root, checkpoint_id), kCheckpointBlobDirName);
    auto names = env.list_dir(blobs);
    if (!names) return call_failed("cannot list checkpoint blobs", names.error());
    std::set<std::string> found;
    for (const std::string& name : *names) {
        auto st = env.lstat(checkpoint_join(blobs, name));
        if (!st) return call_failed("cannot stat checkpoint blob", st.error());
        if (!S_ISREG(st->st_mode)) {
            return text_error("checkpoint blob directory contains a non-regular file");
        }
        found.insert(name);
    }
    // Equality works both ways: with two blobs recorded, a folder holding one or three fails. An
    // extra file is therefore an error, not something to ignore.
    if (found != expected) return text_error("checkpoint blob set does not match the manifest");

    uint64_t sum = 0;
    for (const SnapshotFileRecord& record : manifest->material.files) {
        const std::string path = checkpoint_join(blobs, record.blobName);
        auto st = env.lstat(path);
        if (!st) return call_failed("cannot stat checkpoint blob", st.error());
        if (!S_ISREG(st->st_mode)) return text_error("checkpoint blob is not a regular file");
        // Compared before hashing because the hash stops one byte past the recorded size; a wrong
        // length also gets a clearer message than a digest mismatch.
        if (static_cast<uint64_t>(st->st_size) != record.bytes) {
            return text_error("checkpoint blob size mismatch for " + record.relativePath);
        }
        // Opened here, not through hash_checkpoint_blob, whose text error would lose the error
        // number that call_failed needs. hash_checkpoint_opened then closes the descriptor.
        auto fd = open_checkpoint_blob(env, path);
        if (!fd) return call_failed("cannot open checkpoint blob", fd.error());
        auto digest = hash_checkpoint_opened(env, fd, record.bytes);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != record.sha256) {
            return text_error("checkpoint blob hash mismatch for " + record.relativePath);
        }
        sum = sat::add(sum, record.bytes);
    }
    if (sum != manifest->material.totalBytes) {
        return text_error("checkpoint total byte count does not match the manifest");
    }
    // The manifest is moved out, so nothing may read it after this line; the sum is a separate
    // value and is unaffected.
    return VerifiedCheckpoint{std::move(*manifest), sum};
}

CheckpointVerifyResult<VerifiedCheckpointSummary> load_verified_checkpoint(
    Env& env, const std::string& root, const std::string& checkpoint_id) {
    // The manifest the verification read and checked is the one answered:
    // reading it again would cost a second read and parse, and could answer
    // a manifest other than the one verified.
    auto verified = verify_checkpoint(env, root, checkpoint_id);
    if (!verified) return std::unexpected(verified.error());
    // Both names lead into `verified`, which lives until the return; the summary takes copies.
    const CheckpointManifest* manifest = &verified->manifest;
    const CheckpointManifestMaterial& m = manifest->material;
    // Designated initializers must follow the order in which the struct declares its members. The
    // blob names are not passed on, and verified may be set to true because a failed verification
    // has already returned.
    VerifiedCheckpointSummary summary{.schemaVersion = m.schemaVersion,
                                      .checkpointId = m.checkpointId,
                                      .taskId = m.taskId,
                                      .taskRevision = m.taskRevision,
                                      .grantId = m.grantId,
                                      .grantRevision = m.grantRevision,
                                      .createdUnix = m.createdUnix,
                                      .totalBytes = m.totalBytes,
                                      .evidenceHash = manifest->evidenceHash,
                                      .files = {},
                                      .verified = true};
    for (const SnapshotFileRecord& record : m.files) {
        summary.files.push_back({record.relativePath, record.bytes, record.sha256});
    }
    return summary;
}

// Uses plain json, which sorts its keys, unlike the ordered form the evidence hash needs. The
// output is for showing a checkpoint and cannot stand in for checkpoint_evidence_bytes.
nlohmann::json checkpoint_summary_to_value(const VerifiedCheckpointSummary& summary) {
    nlohmann::json files = nlohmann::json::array();
    for (const VerifiedCheckpointFile& file : summary.files) {
        // A braced list whose elements are all pairs starting with a string becomes an object, so
        // each file is one object in the array.
        files.push_back(
            {{"relativePath", file.relativePath}, {"bytes", file.bytes}, {"sha256", file.sha256}});
    }
    return nlohmann::json{{"schemaVersion", summary.schemaVersion},
                          {"checkpointId", summary.checkpointId},
                          {"kind", kContentSnapshotKind},
                          {"taskId", summary.taskId},
                          {"taskRevision", summary.taskRevision},
                          {"grantId", summary.grantId},
                          {"grantRevision", summary.grantRevision},
                          {"createdUnix", summary.createdUnix},
                          {"totalBytes", summary.totalBytes},
                          {"evidenceHash", summary.evidenceHash},
                          {"files", std::move(files)},
                          {"verified", summary.verified}};
}

}  // namespace kelvra
