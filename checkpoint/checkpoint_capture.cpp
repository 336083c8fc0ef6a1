/*
 * Copies a set of workspace files into a new checkpoint folder and publishes that folder in one
 * rename. A request is first turned into a list of validated files whose recorded sizes serve as
 * the baseline for later checks. Each file is then examined, copied while being hashed, examined
 * again and read a second time, and any difference ends the capture. The resulting records go into
 * a manifest together with an evidence hash computed from its material. Everything is built under
 * a staging name, flushed, renamed to the final name, and read back from there to produce the
 * summary. The order of these steps matters: nothing may appear under the final name before its
 * contents have been flushed.
 */
#include "checkpoint/checkpoint_capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <set>

#include "checkpoint/checkpoint_root.h"
#include "guard/grant_validation.h"
#include "guard/path_walk.h"
#include "protocol/crypto.h"
#include "protocol/saturating.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

std::string sys(int error) {
    return system_error_text(error);
}

// The source reached beneath the root without following any link.
SysResult<int> open_source(Env& env, const std::string& root, const std::string& source,
                           int flags) {
    return open_beneath(env, root, source, flags);
}

// The source's own metadata (a link at its end not followed).
SysResult<struct stat> source_metadata(Env& env, const std::string& root,
                                       const std::string& source) {
    // O_PATH yields a descriptor good enough for fstat without opening the file for reading, so a
    // FIFO cannot block here and the file's own read permission is not needed.
    auto fd = open_source(env, root, source, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer{env, *fd};
    return env.fstat(*fd);
}

// A walk that meets a ".." (EXDEV) or a link where a folder stood (ENOTDIR,
// ELOOP) no longer reaches the source where its canonical path says.
bool left_canonical_location(int error) {
    return error == EXDEV || error == ENOTDIR || error == ELOOP;
}

// One wording shared by validation and the recheck, so a moved source reads the same whichever of
// them notices it.
std::string identity_changed_text(const std::string& relative) {
    return "checkpoint source canonical identity changed before capture: " + relative;
}

// Flushes the staged checkpoint's blobs and manifest, then its blob folder
// and its own folder. Each file is opened again read-only: a flush reaches
// the file, whichever descriptor asks for it. The files come first: their
// commit carries the folders' new entries too, so the folders' own flushes
// then find little left to write.
TextResult<void> flush_staged_checkpoint(Env& env, const std::string& staging_dir,
                                         const std::string& blobs, const std::string& manifest_path,
                                         const std::vector<SnapshotFileRecord>& records) {
    // The second argument only names the file's role in the error text.
    const auto flush_file = [&](const std::string& path,
                                std::string_view what) -> TextResult<void> {
        auto fd = env.open(path, O_RDONLY | O_NOFOLLOW);
        if (!fd) return text_error("cannot flush " + std::string(what) + ": " + sys(fd.error()));
        FdCloser closer{env, *fd};
        if (auto synced = env.fsync(*fd); !synced) {
            return text_error("cannot flush " + std::string(what) + ": " + sys(synced.error()));
        }
        return {};
    };
    for (const SnapshotFileRecord& record : records) {
        TRY(flush_file(checkpoint_join(blobs, record.blobName), "checkpoint blob"));
    }
    TRY(flush_file(manifest_path, "checkpoint manifest"));
    // The blob folder is flushed before its parent, so the order runs from the innermost entries
    // outwards.
    if (auto synced = fsync_dir(env, blobs); !synced) {
        return text_error("cannot flush checkpoint blob directory: " + sys(synced.error()));
    }
    if (auto synced = fsync_dir(env, staging_dir); !synced) {
        return text_error("cannot flush checkpoint staging directory: " + sys(synced.error()));
    }
    return {};
}

}  // namespace

TextResult<std::vector<ValidatedSourceFile>> validate_checkpoint_request(
    Env& env, const CheckpointRequest& request) {
    // Only success matters at this point, and the returned values are dropped. create_checkpoint
    // calls the same checks again and puts their results into the manifest.
    if (auto id = validate_checkpoint_identifier(request.taskId, "taskId"); !id) {
        return std::unexpected(id.error());
    }
    if (auto rev = validate_checkpoint_revision(request.taskRevision, "taskRevision"); !rev) {
        return std::unexpected(rev.error());
    }
    if (auto id = validate_checkpoint_identifier(request.grantId, "grantId"); !id) {
        return std::unexpected(id.error());
    }
    if (auto rev = validate_checkpoint_revision(request.grantRevision, "grantRevision"); !rev) {
        return std::unexpected(rev.error());
    }
    if (request.files.empty()) return text_error("at least one checkpoint file is required");
    if (request.files.size() > kCheckpointMaxFiles) {
        return text_error("checkpoint exceeds the 128-file safety limit");
    }
    std::vector<ValidatedSourceFile> out;
    std::set<std::string> seen;
    // Running sum of the sizes seen by stat. No content has been read yet, so the copy has to
    // confirm these numbers later.
    uint64_t total = 0;
    for (const CheckpointSourceFile& file : request.files) {
        auto relative = normalize_checkpoint_relative_path(file.relativePath);
        if (!relative) return std::unexpected(relative.error());
        // Compared after normalization, so two spellings that normalize to the same path count as
        // duplicates. Source paths are not compared with each other, only the relative ones.
        if (!seen.insert(*relative).second) {
            return text_error("checkpoint contains duplicate relative paths");
        }
        // A check on the path text alone, made before the file system is touched for this file. An
        // empty workspace root fails it too, since it does not start with a slash.
        if (!file.sourcePath.starts_with('/') || !request.workspaceRoot.starts_with('/') ||
            !path_within(request.workspaceRoot, file.sourcePath)) {
            return text_error("checkpoint source path must be absolute and pre-resolved");
        }
        auto st = source_metadata(env, request.workspaceRoot, file.sourcePath);
        // At this stage only EXDEV is reported as a changed identity. ENOTDIR and ELOOP fall
        // through to the general stat error below, whereas the recheck treats all three alike.
        if (!st && st.error() == EXDEV) return text_error(identity_changed_text(*relative));
        if (!st) {
            return text_error("cannot stat checkpoint source " + *relative + ": " +
                              sys(st.error()));
        }
        // Only regular files: a FIFO would block the reader, a device or
        // socket has no content worth sealing, a link could lead anywhere.
        if (!S_ISREG(st->st_mode)) {
            return text_error("checkpoint source is not a regular file: " + *relative);
        }
        const uint64_t bytes = static_cast<uint64_t>(st->st_size);
        if (bytes > kCheckpointMaxFileBytes) {
            return text_error("checkpoint source exceeds the 8 MiB per-file limit: " + *relative);
        }
        // The sum saturates instead of wrapping, so it cannot overflow back under the limit. The
        // comparison is strict: four files of 8 MiB reach exactly 32 MiB and pass, while one more
        // byte in a fifth file is refused.
        total = sat::add(total, bytes);
        if (total > kCheckpointMaxTotalBytes) {
            return text_error("checkpoint exceeds the 32 MiB safety limit");
        }
        // The size stored here is what recheck_checkpoint_source and create_checkpoint later
        // compare against.
        out.push_back({std::move(*relative), file.sourcePath, request.workspaceRoot, bytes});
    }
    return out;
}

TextResult<uint64_t> project_checkpoint_bytes(Env& env, const CheckpointRequest& request) {
    auto files = validate_checkpoint_request(env, request);
    if (!files) return std::unexpected(files.error());
    uint64_t total = 0;
    // Validation has already bounded this sum by the total limit, so a successful answer never
    // exceeds it.
    for (const ValidatedSourceFile& file : *files) total = sat::add(total, file.bytes);
    return total;
}

// Compares type and size only. An edit that keeps the size passes here and is left to the second
// hash in create_checkpoint.
TextResult<void> recheck_checkpoint_source(Env& env, const ValidatedSourceFile& file) {
    auto st = source_metadata(env, file.workspaceRoot, file.sourcePath);
    if (!st && left_canonical_location(st.error())) {
        return text_error(identity_changed_text(file.relativePath));
    }
    if (!st) return text_error("cannot restat checkpoint source: " + sys(st.error()));
    if (!S_ISREG(st->st_mode)) {
        return text_error("checkpoint source changed type before capture: " + file.relativePath);
    }
    if (static_cast<uint64_t>(st->st_size) != file.bytes) {
        return text_error("checkpoint source changed size before capture: " + file.relativePath);
    }
    return {};
}

TextResult<CapturedBlob> capture_checkpoint_file(Env& env, const ValidatedSourceFile& file,
                                                 const std::string& blob_path) {
    // The path may have been swapped since it was last examined. With O_NONBLOCK, opening a FIFO
    // for reading returns at once instead of waiting for a writer, and the type check below then
    // refuses it.
    auto source =
        open_source(env, file.workspaceRoot, file.sourcePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!source) return text_error("cannot open checkpoint source: " + sys(source.error()));
    FdCloser source_closer{env, *source};
    // Asks the open descriptor, not the path, so the answer concerns the very file that will be
    // read, even if the path is replaced meanwhile.
    auto st = env.fstat(*source);
    if (!st) return text_error("cannot open checkpoint source: " + sys(st.error()));
    if (!S_ISREG(st->st_mode)) {
        return text_error("checkpoint source is not a regular file: " + file.relativePath);
    }
    // O_EXCL makes an existing entry at this name an error, so a blob is never written over
    // another one. Mode 0600 keeps it to the owner.
    auto blob = env.open(blob_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!blob) return text_error("cannot create checkpoint blob: " + sys(blob.error()));
    FdCloser blob_closer{env, *blob};

    // On the stack: memory taken for every capture and given back costs
    // page faults each time.
    std::array<char, kCheckpointChunkBytes> buffer;
    // Fed with the same chunks that are written to the blob, so the digest describes the copied
    // bytes without reading the blob back.
    Sha256 hash;
    uint64_t total = 0;
    for (;;) {
        // A read may return less than a full buffer. Only a count of zero means the end of the
        // file.
        auto n = env.read(*source, buffer.data(), buffer.size());
        if (!n) return text_error("cannot read checkpoint source: " + sys(n.error()));
        if (*n == 0) break;
        total = sat::add(total, *n);
        // Tested before the write, so the blob never holds more than the limit. A file of exactly
        // 8 MiB passes; if it gains one byte during the copy, the next read takes the total over
        // and the capture fails. This also ends the loop for a file that keeps growing.
        if (total > kCheckpointMaxFileBytes) {
            return text_error("checkpoint source grew beyond the 8 MiB per-file limit");
        }
        const std::string_view chunk(buffer.data(), *n);
        if (auto written = write_all(env, *blob, chunk); !written) {
            return text_error("cannot write checkpoint blob: " + sys(written.error()));
        }
        hash.update(chunk);
    }
    // Closed explicitly so that an error reported by close fails the capture instead of going
    // unnoticed.
    if (auto closed = blob_closer.close(); !closed) {
        return text_error("cannot write checkpoint blob: " + sys(closed.error()));
    }
    return CapturedBlob{total, hash.finish_hex()};
}

TextResult<VerifiedCheckpointSummary> create_checkpoint(Env& env, const std::string& root,
                                                        const CheckpointRequest& request,
                                                        uint64_t created_unix,
                                                        const CheckpointIdSource& new_id) {
    if (created_unix == 0) return text_error("checkpoint timestamp must be non-zero");
    auto count = count_checkpoints(env, root);
    if (!count) return std::unexpected(count.error());
    // With 511 checkpoints present the new one is allowed and becomes the 512th; with 512 present
    // it is refused.
    if (*count >= kCheckpointMaxCount) {
        return text_error("checkpoint store reached the 512-checkpoint safety limit");
    }
    // Runs before any folder is made, so a refused request leaves nothing on disk.
    auto files = validate_checkpoint_request(env, request);
    if (!files) return std::unexpected(files.error());

    std::string checkpoint_id;
    // An empty function, which is the default argument, tests false and selects the random
    // identifier.
    if (new_id) {
        auto id = new_id();
        if (!id) return std::unexpected(id.error());
        checkpoint_id = std::move(*id);
    } else {
        auto uuid = new_uuid_v4_simple();
        if (!uuid) return std::unexpected(uuid.error());
        checkpoint_id = "cp-" + *uuid;
    }
    const std::string final_dir = checkpoint_join(root, checkpoint_id);
    // The staging folder sits beside the final one in the same root, so publishing is a rename
    // within one folder and moves no data.
    const std::string staging_dir = final_dir + std::string(kCheckpointStagingSuffix);
    // The staging name is checked as well, because an interrupted capture can leave one behind.
    // These checks give a clear message early; mkdir and the rename that refuses to replace still
    // hold if a name appears afterwards.
    if (path_exists(env, final_dir) || path_exists(env, staging_dir)) {
        return text_error("generated checkpoint identifier already exists");
    }
    // From here on an error return leaves the staging folder in place. It has not been given the
    // final name, so it does not become a checkpoint.
    if (auto made = env.mkdir(staging_dir, 0700); !made) {
        return text_error("cannot create checkpoint staging directory: " + sys(made.error()));
    }
    const std::string blobs = checkpoint_join(staging_dir, kCheckpointBlobDirName);
    if (auto made = env.mkdir(blobs, 0700); !made) {
        return text_error("cannot create checkpoint blob directory: " + sys(made.error()));
    }
    env.crash_point("checkpoint.staging_created");

    std::vector<SnapshotFileRecord> records;
    uint64_t total = 0;
    // The index names the blob and the records are appended in the same order, so the manifest
    // lists the files as the request did.
    for (std::size_t i = 0; i < files->size(); ++i) {
        const ValidatedSourceFile& file = (*files)[i];
        if (auto same = recheck_checkpoint_source(env, file); !same)
            return std::unexpected(same.error());
        const std::string blob_name = checkpoint_blob_name(i);
        auto copied = capture_checkpoint_file(env, file, checkpoint_join(blobs, blob_name));
        if (!copied) return std::unexpected(copied.error());
        // Catches a change between the recheck and the end of the copy. A file validated at 100
        // bytes that yields 120 is refused, even if it shrinks back before the next recheck.
        if (copied->bytes != file.bytes) {
            return text_error("checkpoint source changed size during capture: " +
                              file.relativePath);
        }
        if (auto same = recheck_checkpoint_source(env, file); !same)
            return std::unexpected(same.error());
        // Opens the source afresh by its path and hashes it again. This finds edits that keep the
        // size, such as "abc" becoming "abd" during the copy, which the size checks cannot see.
        auto again = hash_checkpoint_opened(env,
                                            open_source(env, file.workspaceRoot, file.sourcePath,
                                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
                                            file.bytes);
        if (!again) return std::unexpected(again.error());
        if (*again != copied->sha256) {
            return text_error("checkpoint source changed content during capture: " +
                              file.relativePath);
        }
        total = sat::add(total, copied->bytes);
        if (total > kCheckpointMaxTotalBytes) {
            return text_error("checkpoint exceeds the 32 MiB safety limit");
        }
        // The digest is moved out here, so this must stay after the comparison with the second
        // hash.
        records.push_back({file.relativePath, blob_name, copied->bytes, std::move(copied->sha256)});
        env.crash_point("checkpoint.blob_written");
    }

    auto task_id = validate_checkpoint_identifier(request.taskId, "taskId");
    if (!task_id) return std::unexpected(task_id.error());
    auto grant_id = validate_checkpoint_identifier(request.grantId, "grantId");
    if (!grant_id) return std::unexpected(grant_id.error());
    if (auto rev = validate_checkpoint_revision(request.taskRevision, "taskRevision"); !rev) {
        return std::unexpected(rev.error());
    }
    if (auto rev = validate_checkpoint_revision(request.grantRevision, "grantRevision"); !rev) {
        return std::unexpected(rev.error());
    }
    CheckpointManifest manifest{.material = {.schemaVersion = 1,
                                             .checkpointId = checkpoint_id,
                                             .taskId = std::move(*task_id),
                                             .taskRevision = request.taskRevision,
                                             .grantId = std::move(*grant_id),
                                             .grantRevision = request.grantRevision,
                                             .createdUnix = created_unix,
                                             .totalBytes = total,
                                             .files = std::move(records)},
                                .evidenceHash = {}};
    // Checked before the evidence is computed, so no hash is made or written for material that
    // breaks the manifest's rules.
    if (auto valid = validate_manifest_material(manifest.material); !valid) {
        return std::unexpected(valid.error());
    }
    // The hash covers the material as it stands now. A later change to any field in it would need
    // a new hash before the manifest is written.
    auto evidence = compute_checkpoint_evidence(manifest.material);
    if (!evidence) return std::unexpected(evidence.error());
    manifest.evidenceHash = std::move(*evidence);
    const std::string manifest_path = checkpoint_join(staging_dir, kCheckpointManifestName);
    // Flushing is left to the caller, and flush_staged_checkpoint below does it along with the
    // blobs.
    if (auto written =
            write_checkpoint_manifest(env, manifest_path, manifest, FileFlush::kByCaller);
        !written) {
        return std::unexpected(written.error());
    }
    env.crash_point("checkpoint.manifest_written");

    // Every blob, the manifest and both folders' entries must be on disk
    // before the rename can publish them. They are flushed only now, once
    // every file is made: a flush between two creations would make the
    // second wait for the first one's commit.
    if (auto flushed = flush_staged_checkpoint(env, staging_dir, blobs, manifest_path,
                                               manifest.material.files);
        !flushed) {
        return std::unexpected(flushed.error());
    }
    env.crash_point("checkpoint.staging_flushed");
    // The moment of publication. If another folder has taken the final name since the earlier
    // check, the rename fails and that folder is left untouched.
    if (auto renamed = rename_without_replace(env, staging_dir, final_dir); !renamed) {
        return text_error("cannot commit checkpoint directory: " + sys(renamed.error()));
    }
    env.crash_point("checkpoint.committed");
    // The rename changed the root's entries, so the root must be flushed for the new name to
    // survive a power loss. A failure is reported even though the folder already bears its final
    // name.
    if (auto synced = fsync_dir(env, root); !synced) {
        return text_error("cannot flush checkpoint root: " + sys(synced.error()));
    }
    env.crash_point("checkpoint.root_flushed");
    // Loads the checkpoint from its final place, so the summary comes from what was stored and not
    // from the values held in memory.
    auto summary = load_verified_checkpoint(env, root, checkpoint_id);
    if (!summary) return text_error(std::move(summary.error().text));
    return std::move(*summary);
}

}  // namespace kelvra
