#include "checkpoint/restore_apply.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "checkpoint/checkpoint_manifest.h"
#include "protocol/crypto.h"
#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// "." + name + ".kelvra-ai-" + 40-byte identifier + "-" + 4 digits + ".new"
constexpr std::size_t kTempNameExtraBytes = 1 + 11 + 40 + 1 + 4 + 4;

std::string sys(int error) {
    return system_error_text(error);
}

// Component by component, so "/work/a" does not contain "/work/ab".
bool within_root(std::string_view root, std::string_view path) {
    const auto r = path_components(root, true);
    const auto p = path_components(path, true);
    return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

struct SplitPath {
    std::string folder;
    std::string name;
};

TextResult<SplitPath> split_target(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return text_error("restore target has no parent");
    SplitPath out{slash == 0 ? std::string("/") : target.substr(0, slash),
                  target.substr(slash + 1)};
    if (out.name.empty() || out.name == "." || out.name == "..") {
        return text_error("restore target has no filename");
    }
    return out;
}

// The mode a new file gets: 0666 less the process's umask. Read from
// /proc once; asking umask(2) would briefly change it for every thread.
mode_t new_file_mode() {
    static const mode_t mode = [] {
        mode_t mask = 022;
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    mask = static_cast<mode_t>(value & 0777);
                    break;
                }
            }
            std::fclose(status);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

std::set<std::string> path_set(const std::vector<std::string>& paths) {
    return {paths.begin(), paths.end()};
}

std::vector<std::string> summary_paths(const VerifiedCheckpointSummary& summary) {
    std::vector<std::string> out;
    for (const VerifiedCheckpointFile& file : summary.files) out.push_back(file.relativePath);
    return out;
}

std::string blob_path(const std::string& checkpoint_root, const std::string& checkpoint_id,
                      const std::string& blob_name) {
    return checkpoint_join(
        checkpoint_join(checkpoint_join(checkpoint_root, checkpoint_id), kCheckpointBlobDirName),
        blob_name);
}

TextResult<void> flush_folders(Env& env, const std::set<std::string>& folders) {
    for (const std::string& folder : folders) {
        if (auto synced = fsync_dir(env, folder); !synced) {
            return text_error("cannot flush restore target folder: " + sys(synced.error()));
        }
    }
    return {};
}

// What a crash inside one file's replacement can leave under this
// transaction's names for the target: its own temporary file, or a backup
// beside a target that is missing (between the two renames) or present
// (before the backup was removed). Cleared so the rollback can reuse the
// names, without ever losing the target's last content.
TextResult<void> clear_replacement_leftovers(Env& env, const std::string& target,
                                             std::string_view transaction_id, std::size_t index) {
    auto split = split_target(target);
    if (!split) return std::unexpected(split.error());
    if (!restore_temp_name_fits(split->name))
        return text_error(std::string(kRestoreTempNameTooLong));
    const std::string temp = restore_temp_path(target, transaction_id, index, ".new");
    const std::string backup = restore_temp_path(target, transaction_id, index, ".bak");
    bool changed = false;
    if (auto st = env.lstat(temp); st && S_ISREG(st->st_mode)) {
        if (auto removed = env.unlink(temp); !removed) {
            return text_error("cannot remove restore transaction leftover: " +
                              sys(removed.error()));
        }
        changed = true;
    }
    if (auto st = env.lstat(backup); st && S_ISREG(st->st_mode)) {
        if (!path_exists(env, target)) {
            if (auto back = env.rename_noreplace(backup, target); !back) {
                return text_error("cannot restore transaction backup: " + sys(back.error()));
            }
        } else if (auto removed = env.unlink(backup); !removed) {
            return text_error("cannot remove restore transaction leftover: " +
                              sys(removed.error()));
        }
        changed = true;
    }
    if (changed) {
        if (auto synced = fsync_dir(env, split->folder); !synced) {
            return text_error("cannot flush restore target folder: " + sys(synced.error()));
        }
    }
    return {};
}

// Copies the blob into the new temporary file; the caller removes the file
// on failure.
TextResult<void> copy_blob_into(Env& env, int blob_fd, int temp_fd, const std::string& sha256,
                                uint64_t bytes, mode_t mode) {
    std::vector<char> buffer(kCheckpointChunkBytes, 0);
    Sha256 hash;
    uint64_t total = 0;
    for (;;) {
        auto n = env.read(blob_fd, buffer.data(), buffer.size());
        if (!n) return text_error("cannot read restore source blob: " + sys(n.error()));
        if (*n == 0) break;
        total = sat::add(total, *n);
        if (total > bytes) return text_error("restore source blob grew while reading");
        hash.update(std::string_view(buffer.data(), *n));
        if (auto written = write_all(env, temp_fd, std::string_view(buffer.data(), *n)); !written) {
            return text_error("cannot write restore replacement file: " + sys(written.error()));
        }
    }
    // The mode is set before the flush so that both reach the disk together.
    if (auto changed = env.fchmod(temp_fd, mode); !changed) {
        return text_error("cannot write restore replacement file: " + sys(changed.error()));
    }
    if (auto synced = env.fsync(temp_fd); !synced) {
        return text_error("cannot flush restore replacement file: " + sys(synced.error()));
    }
    if (total != bytes) return text_error("restore replacement byte count mismatch");
    if (hash.finish_hex() != sha256) return text_error("restore replacement hash mismatch");
    return {};
}

TextResult<void> replace_files(Env& env, const std::string& checkpoint_root,
                               const RestoreTransactionDocument& document,
                               const std::string& canonical_root, const std::string& checkpoint_id,
                               bool rolling_back) {
    auto manifest = fetch_checkpoint_manifest(env, checkpoint_root, checkpoint_id);
    if (!manifest) return std::unexpected(manifest.error());
    std::set<std::string> folders;
    const auto& files = manifest->material.files;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SnapshotFileRecord& file = files[i];
        auto target = resolve_restore_target(env, canonical_root, file.relativePath, !rolling_back);
        if (!target) return std::unexpected(target.error());
        if (rolling_back) {
            if (auto cleared = clear_replacement_leftovers(env, *target, document.transactionId, i);
                !cleared) {
                return cleared;
            }
            // The apply numbered the same file by the document's order.
            const auto& paths = document.relativePaths;
            const auto at = std::find(paths.begin(), paths.end(), file.relativePath);
            const std::size_t apply_index = static_cast<std::size_t>(at - paths.begin());
            if (at != paths.end() && apply_index != i) {
                if (auto cleared = clear_replacement_leftovers(env, *target, document.transactionId,
                                                               apply_index);
                    !cleared) {
                    return cleared;
                }
            }
        }
        if (auto replaced = apply_restore_replacement(
                env, *target, blob_path(checkpoint_root, checkpoint_id, file.blobName), file.sha256,
                file.bytes, document.transactionId, i, rolling_back);
            !replaced) {
            return replaced;
        }
        folders.insert(parent_dir(*target));
    }
    // Every renamed entry is on disk before a final marker vouches for it.
    return flush_folders(env, folders);
}

TextResult<VerifiedCheckpointSummary> summary_of(Env& env, const std::string& root,
                                                 const std::string& id) {
    return load_verified_checkpoint(env, root, id);
}

// Closes a transaction that never touched a workspace file.
TextResult<void> close_untouched(Env& env, const std::string& directory) {
    if (auto marked = write_restore_marker(env, directory, kMarkerRollingBack); !marked) {
        return marked;
    }
    return write_restore_marker(env, directory, kMarkerRolledBack);
}

}  // namespace

bool restore_temp_name_fits(std::string_view file_name) {
    return file_name.size() <= NAME_MAX - kTempNameExtraBytes;
}

std::string restore_temp_path(const std::string& target, std::string_view transaction_id,
                              std::size_t index, std::string_view suffix) {
    const std::size_t slash = target.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04zu", index);
    return folder + "." + name + ".kelvra-ai-" + std::string(transaction_id) + "-" + digits +
           std::string(suffix);
}

TextResult<std::string> resolve_restore_root(Env& env, const std::string& root) {
    auto canonical = env.canonical_path(root);
    if (!canonical)
        return text_error("cannot canonicalize restore root: " + sys(canonical.error()));
    auto st = env.lstat(*canonical);
    if (!st) return text_error("cannot stat restore root: " + sys(st.error()));
    if (!S_ISDIR(st->st_mode)) return text_error("restore root is not a regular directory");
    return *canonical;
}

TextResult<std::string> resolve_restore_target(Env& env, const std::string& canonical_root,
                                               const std::string& relative_path,
                                               bool existing_required) {
    auto normalized = normalize_checkpoint_relative_path(relative_path);
    if (!normalized) return std::unexpected(normalized.error());
    if (*normalized != relative_path) return text_error("restore relative path is not normalized");
    auto split = split_target(checkpoint_join(canonical_root, relative_path));
    if (!split) return std::unexpected(split.error());
    auto folder = env.canonical_path(split->folder);
    if (!folder) {
        return text_error("cannot canonicalize restore target parent: " + sys(folder.error()));
    }
    if (!within_root(canonical_root, *folder)) {
        return text_error("restore target parent escapes the workspace");
    }
    const std::string candidate = checkpoint_join(*folder, split->name);
    if (!env.stat(candidate)) {
        if (existing_required) return text_error("Step 3C2 restores existing files only");
        return candidate;
    }
    auto st = env.lstat(candidate);
    if (!st) return text_error("cannot stat restore target: " + sys(st.error()));
    if (!S_ISREG(st->st_mode)) return text_error("restore target is not a regular file");
    auto canonical = env.canonical_path(candidate);
    if (!canonical)
        return text_error("cannot canonicalize restore target: " + sys(canonical.error()));
    if (!within_root(canonical_root, *canonical)) {
        return text_error("restore target escapes the workspace");
    }
    return *canonical;
}

TextResult<void> apply_restore_replacement(Env& env, const std::string& target,
                                           const std::string& blob, const std::string& sha256,
                                           uint64_t bytes, std::string_view transaction_id,
                                           std::size_t index, bool missing_allowed) {
    auto split = split_target(target);
    if (!split) return std::unexpected(split.error());
    if (!restore_temp_name_fits(split->name))
        return text_error(std::string(kRestoreTempNameTooLong));
    const std::string temp = restore_temp_path(target, transaction_id, index, ".new");
    const std::string backup = restore_temp_path(target, transaction_id, index, ".bak");
    if (env.stat(temp) || env.stat(backup)) {
        return text_error("restore transaction temp/backup path already exists");
    }
    if (auto digest = validate_sha256_digest(sha256, "restore blob sha256"); !digest) return digest;
    auto blob_st = env.lstat(blob);
    if (!blob_st) return text_error("cannot stat restore blob: " + sys(blob_st.error()));
    if (!S_ISREG(blob_st->st_mode)) return text_error("restore source blob is not a regular file");
    if (static_cast<uint64_t>(blob_st->st_size) != bytes) {
        return text_error("restore source blob size does not match the manifest");
    }
    // A restored file keeps the permission bits of the file it replaces.
    mode_t mode = new_file_mode();
    if (auto st = env.lstat(target); st) {
        if (S_ISREG(st->st_mode)) mode = st->st_mode & 07777;
    } else if (st.error() != ENOENT) {
        return text_error("cannot stat restore target before replace: " + sys(st.error()));
    }

    auto blob_fd = env.open(blob, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!blob_fd) return text_error("cannot open restore source blob: " + sys(blob_fd.error()));
    FdCloser blob_closer{env, *blob_fd};
    auto temp_fd = env.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!temp_fd) {
        return text_error("cannot create restore replacement file: " + sys(temp_fd.error()));
    }
    {
        FdCloser temp_closer{env, *temp_fd};
        if (auto copied = copy_blob_into(env, *blob_fd, *temp_fd, sha256, bytes, mode); !copied) {
            (void)temp_closer.close();
            (void)env.unlink(temp);
            return copied;
        }
    }

    const auto fail = [&](std::string text) -> TextResult<void> {
        (void)env.unlink(temp);
        return text_error(std::move(text));
    };
    bool had_target = false;
    if (!env.stat(target)) {
        if (!missing_allowed) return fail("restore target disappeared before commit");
    } else {
        auto st = env.lstat(target);
        if (!st) return fail("cannot stat restore target before replace: " + sys(st.error()));
        if (!S_ISREG(st->st_mode)) return fail("restore target changed to a non-regular file");
        if (auto staged = env.rename_noreplace(target, backup); !staged) {
            return fail("cannot stage restore target backup: " + sys(staged.error()));
        }
        had_target = true;
    }
    // Without replacement: a file that appeared at the target meanwhile is
    // not overwritten.
    if (auto committed = env.rename_noreplace(temp, target); !committed) {
        if (had_target) (void)env.rename_noreplace(backup, target);
        return fail("cannot commit restored file: " + sys(committed.error()));
    }
    if (had_target || path_exists(env, backup)) {
        if (auto removed = env.unlink(backup); !removed) {
            return text_error("cannot remove restore transaction backup: " + sys(removed.error()));
        }
    }
    return {};
}

TextResult<void> check_restore_checkpoint_pair(const VerifiedCheckpointSummary& source,
                                               const VerifiedCheckpointSummary& safety,
                                               uint64_t approved_revision,
                                               uint64_t current_revision) {
    if (source.checkpointId == safety.checkpointId) {
        return text_error("source and safety checkpoints must be different");
    }
    if (source.taskId != safety.taskId || source.grantId != safety.grantId ||
        source.grantRevision != safety.grantRevision) {
        return text_error("source and safety checkpoint bindings do not match");
    }
    if (safety.taskRevision != approved_revision) {
        return text_error("safety checkpoint does not bind the approved task revision");
    }
    if (current_revision != sat::increment(approved_revision)) {
        return text_error("current task revision does not follow the safety checkpoint attachment");
    }
    if (path_set(summary_paths(source)) != path_set(summary_paths(safety))) {
        return text_error("source and safety checkpoint file sets do not match");
    }
    return {};
}

TextResult<void> check_workspace_matches_safety(Env& env, const std::string& checkpoint_root,
                                                const VerifiedCheckpointSummary& safety,
                                                const std::string& canonical_root) {
    auto manifest = fetch_checkpoint_manifest(env, checkpoint_root, safety.checkpointId);
    if (!manifest) return std::unexpected(manifest.error());
    for (const SnapshotFileRecord& file : manifest->material.files) {
        auto target = resolve_restore_target(env, canonical_root, file.relativePath, true);
        if (!target) return std::unexpected(target.error());
        auto st = env.stat(*target);
        if (!st) return text_error("cannot stat restore target: " + sys(st.error()));
        const std::string changed = "workspace changed after safety capture: " + file.relativePath;
        if (static_cast<uint64_t>(st->st_size) != file.bytes) return text_error(changed);
        auto hash = hash_checkpoint_blob(env, *target, file.bytes);
        if (!hash) return std::unexpected(hash.error());
        if (*hash != file.sha256) return text_error(changed);
    }
    return {};
}

TextResult<void> check_transaction_matches_safety(const RestoreTransactionDocument& document,
                                                  const VerifiedCheckpointSummary& safety) {
    if (document.safetyCheckpointId != safety.checkpointId || document.taskId != safety.taskId ||
        document.grantId != safety.grantId || document.grantRevision != safety.grantRevision ||
        document.approvedTaskRevision != safety.taskRevision) {
        return text_error("restore transaction does not match the safety checkpoint");
    }
    if (path_set(document.relativePaths) != path_set(summary_paths(safety))) {
        return text_error("restore transaction paths do not match the safety checkpoint");
    }
    return {};
}

TextResult<PreparedRestoreTransaction> prepare_restore_transaction(
    Env& env, const std::string& checkpoint_root, const VerifiedCheckpointSummary& source,
    const std::string& safety_id, const std::string& canonical_root, uint64_t approved_revision,
    uint64_t current_revision, uint64_t now) {
    auto root = restore_transaction_root(checkpoint_root);
    if (!root) return std::unexpected(root.error());
    if (auto made = create_dirs(env, *root); !made) {
        return text_error("cannot create restore transaction root: " + sys(made.error()));
    }
    auto count = count_restore_transactions(env, *root);
    if (!count) return std::unexpected(count.error());
    if (*count >= kRestoreTransactionLimit) {
        return text_error("restore transaction store reached the 512-transaction safety limit");
    }
    auto uuid = new_uuid_v4_simple();
    if (!uuid) return std::unexpected(uuid.error());
    PreparedRestoreTransaction out;
    RestoreTransactionDocument& d = out.document;
    d.transactionId = std::string(kRestoreTransactionPrefix) + *uuid;
    out.directory = checkpoint_join(*root, d.transactionId);
    if (auto made = env.mkdir(out.directory, 0700); !made) {
        return text_error("cannot create restore transaction directory: " + sys(made.error()));
    }
    if (auto synced = fsync_dir(env, *root); !synced) {
        return text_error("cannot create restore transaction directory: " + sys(synced.error()));
    }
    d.sourceCheckpointId = source.checkpointId;
    d.safetyCheckpointId = safety_id;
    d.taskId = source.taskId;
    d.approvedTaskRevision = approved_revision;
    d.currentTaskRevision = current_revision;
    d.grantId = source.grantId;
    d.grantRevision = source.grantRevision;
    d.workspaceRoot = canonical_root;
    d.relativePaths = summary_paths(source);
    d.createdUnix = now;
    if (auto fields = check_restore_transaction_fields(d); !fields) {
        return std::unexpected(fields.error());
    }
    auto hash = hash_restore_transaction(d);
    if (!hash) return std::unexpected(hash.error());
    d.evidenceHash = *hash;
    if (auto written = write_restore_transaction(env, out.directory, d); !written) {
        return std::unexpected(written.error());
    }
    if (auto marked = write_restore_marker(env, out.directory, kMarkerPrepared); !marked) {
        return std::unexpected(marked.error());
    }
    return out;
}

TextResult<void> apply_restore_transaction(Env& env, const std::string& checkpoint_root,
                                           const RestoreTransactionDocument& document) {
    if (auto valid = validate_restore_transaction(document); !valid) return valid;
    auto source = summary_of(env, checkpoint_root, document.sourceCheckpointId);
    if (!source) return std::unexpected(source.error());
    auto safety = summary_of(env, checkpoint_root, document.safetyCheckpointId);
    if (!safety) return std::unexpected(safety.error());
    if (auto pair = check_restore_checkpoint_pair(*source, *safety, document.approvedTaskRevision,
                                                  document.currentTaskRevision);
        !pair) {
        return pair;
    }
    auto root = resolve_restore_root(env, document.workspaceRoot);
    if (!root) return std::unexpected(root.error());
    if (auto same = check_workspace_matches_safety(env, checkpoint_root, *safety, *root); !same) {
        return same;
    }
    return replace_files(env, checkpoint_root, document, *root, document.sourceCheckpointId, false);
}

TextResult<void> roll_back_restore_transaction(Env& env, const std::string& checkpoint_root,
                                               const RestoreTransactionDocument& document) {
    if (auto valid = validate_restore_transaction(document); !valid) return valid;
    auto safety = summary_of(env, checkpoint_root, document.safetyCheckpointId);
    if (!safety) return std::unexpected(safety.error());
    auto root = resolve_restore_root(env, document.workspaceRoot);
    if (!root) return std::unexpected(root.error());
    if (auto match = check_transaction_matches_safety(document, *safety); !match) return match;
    return replace_files(env, checkpoint_root, document, *root, document.safetyCheckpointId, true);
}

KindedResult<RestoreResult, RestoreErrorKind> restore_checkpoint(
    Env& env, const std::string& checkpoint_root, const std::string& source_id,
    const std::string& safety_id, const std::string& workspace_root, uint64_t approved_revision,
    uint64_t current_revision, const RestoreProofConsumer& consume_proof, uint64_t now) {
    if (now == 0) return text_error("restore timestamp must be non-zero");
    if (current_revision != sat::increment(approved_revision)) {
        return text_error(
            "restore requires exactly one task revision increment for the safety checkpoint");
    }
    auto source = summary_of(env, checkpoint_root, source_id);
    if (!source) return std::unexpected(source.error());
    auto safety = summary_of(env, checkpoint_root, safety_id);
    if (!safety) return std::unexpected(safety.error());
    if (auto pair =
            check_restore_checkpoint_pair(*source, *safety, approved_revision, current_revision);
        !pair) {
        return std::unexpected(pair.error());
    }
    auto root = resolve_restore_root(env, workspace_root);
    if (!root) return std::unexpected(root.error());
    if (auto same = check_workspace_matches_safety(env, checkpoint_root, *safety, *root); !same) {
        return std::unexpected(same.error());
    }
    auto prepared = prepare_restore_transaction(env, checkpoint_root, *source, safety_id, *root,
                                                approved_revision, current_revision, now);
    if (!prepared) return std::unexpected(prepared.error());
    const std::string& directory = prepared->directory;
    const RestoreTransactionDocument& document = prepared->document;

    // Refused before any file was touched: closed as rolled back at once, so
    // no later start puts the safety content over the owner's newer edits.
    if (auto consumed = consume_proof ? consume_proof() : TextResult<void>{}; !consumed) {
        (void)close_untouched(env, directory);
        return std::unexpected(consumed.error());
    }
    if (auto marked = write_restore_marker(env, directory, kMarkerCommitting); !marked) {
        (void)close_untouched(env, directory);
        return std::unexpected(marked.error());
    }
    env.crash_point("restore.committing");

    TextResult<void> applied = apply_restore_transaction(env, checkpoint_root, document);
    if (applied) {
        env.crash_point("restore.applied");
        applied = write_restore_marker(env, directory, kMarkerCommitted);
        if (applied) {
            return RestoreResult{.schemaVersion = 1,
                                 .transactionId = document.transactionId,
                                 .sourceCheckpointId = source->checkpointId,
                                 .safetyCheckpointId = safety->checkpointId,
                                 .restoredFiles = source->files.size(),
                                 .restoredBytes = source->totalBytes,
                                 .rolledBack = false};
        }
        // Not vouched for by "committed", the next start would undo it
        // silently; undo it now and say so. A "committed" entry that the
        // failed write may have left counts for nothing once "rolling-back"
        // stands beside it, so that marker must be there before any file
        // is put back.
        if (auto marked = write_restore_marker(env, directory, kMarkerRollingBack); !marked) {
            return kinded_error(RestoreErrorKind::kRollbackFailed,
                                std::string(kRestoreRollbackFailed) + ": restore=" +
                                    applied.error() + "; rollback=" + marked.error());
        }
    } else {
        (void)write_restore_marker(env, directory, kMarkerRollingBack);
    }
    if (auto rolled = roll_back_restore_transaction(env, checkpoint_root, document); !rolled) {
        return kinded_error(RestoreErrorKind::kRollbackFailed, std::string(kRestoreRollbackFailed) +
                                                                   ": restore=" + applied.error() +
                                                                   "; rollback=" + rolled.error());
    }
    if (auto marked = write_restore_marker(env, directory, kMarkerRolledBack); !marked) {
        return std::unexpected(marked.error());
    }
    return kinded_error(RestoreErrorKind::kRolledBack,
                        std::string(kRestoreFailedRolledBack) + ": " + applied.error());
}

TextResult<void> recover_restore_transactions(Env& env, const std::string& checkpoint_root,
                                              const RestoreNote& note) {
    auto root = restore_transaction_root(checkpoint_root);
    if (!root) return std::unexpected(root.error());
    if (auto made = create_dirs(env, *root); !made) {
        return text_error("cannot create restore transaction root: " + sys(made.error()));
    }
    auto names = env.list_dir(*root);
    if (!names) return text_error("cannot list restore transaction root: " + sys(names.error()));
    for (const std::string& name : *names) {
        if (!name.starts_with(kRestoreTransactionPrefix)) continue;
        const std::string directory = checkpoint_join(*root, name);
        auto st = env.lstat(directory);
        if (!st) return text_error("cannot stat restore transaction: " + sys(st.error()));
        if (!S_ISDIR(st->st_mode)) {
            return text_error("restore transaction entry is not a regular directory");
        }
        // "rolling-back" is only ever written after a failed apply or a
        // failed "committed" write, so beside "committed" it means the
        // latter: that marker vouches for nothing.
        if (has_restore_marker(env, directory, kMarkerRolledBack)) continue;
        if (has_restore_marker(env, directory, kMarkerCommitted) &&
            !has_restore_marker(env, directory, kMarkerRollingBack)) {
            continue;
        }
        // Made durable before anything else is written, so its absence
        // means the restore stopped before it touched a workspace file.
        if (!has_restore_marker(env, directory, kMarkerPrepared)) {
            if (note) note("restore transaction " + name + " lacks the prepared marker; skipped");
            continue;
        }
        auto document = read_restore_transaction(env, directory);
        if (!document) return std::unexpected(document.error());
        if (document->transactionId != name) {
            return text_error("restore transaction directory ID mismatch");
        }
        if (!has_restore_marker(env, directory, kMarkerCommitting)) {
            if (auto closed = close_untouched(env, directory); !closed) return closed;
            continue;
        }
        if (auto marked = write_restore_marker(env, directory, kMarkerRollingBack); !marked) {
            return marked;
        }
        if (auto rolled = roll_back_restore_transaction(env, checkpoint_root, *document); !rolled) {
            return rolled;
        }
        if (auto marked = write_restore_marker(env, directory, kMarkerRolledBack); !marked) {
            return marked;
        }
    }
    return {};
}

}  // namespace kelvra
