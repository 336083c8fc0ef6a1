#include "checkpoint/restore_apply.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "checkpoint/checkpoint_manifest.h"
#include "guard/path_walk.h"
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

// A recorded path, which must already be in its normal form, split into the
// folder and the name it has beneath the root.
TextResult<SplitPath> split_relative_target(const std::string& canonical_root,
                                            const std::string& relative_path) {
    auto normalized = normalize_checkpoint_relative_path(relative_path);
    if (!normalized) return std::unexpected(normalized.error());
    if (*normalized != relative_path) return text_error("restore relative path is not normalized");
    return split_target(checkpoint_join(canonical_root, relative_path));
}

// The mode a new file gets: 0666 less the process's umask. Read from
// /proc once; asking umask(2) would briefly change it for every thread.
mode_t new_file_mode(Env& env) {
    static const mode_t mode = [&env] {
        mode_t mask = 022;
        if (auto status = read_regular_file(env, "/proc/self/status", 65536)) {
            const std::size_t at = status->find("\nUmask:");
            unsigned value = 0;
            if (at != std::string::npos &&
                std::sscanf(status->c_str() + at + 1, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
            }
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

// The folder that holds a canonical target inside `root`, opened beneath it
// by guard's walk, which follows no link (the root's own included), so that
// a folder swapped for a link after the target was resolved cannot lead
// anywhere else. Every later step on the target goes through this
// descriptor, never the path text again.
TextResult<int> open_target_folder(Env& env, const std::string& root, const std::string& folder) {
    if (!within_root(root, folder))
        return text_error("restore target parent escapes the workspace");
    auto opened = open_beneath(env, root, folder, O_RDONLY | O_DIRECTORY, RootLink::kRefused);
    if (!opened) {
        return text_error("cannot open restore target folder: " + sys(opened.error()));
    }
    return *opened;
}

struct FileDigest {
    std::string sha256;
    uint64_t bytes = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

// The digest of a regular file the caller opened (read-only, O_NOFOLLOW);
// at most `limit` + 1 bytes are read, so a file past the limit differs from
// every recorded content. The descriptor is closed here.
TextResult<FileDigest> digest_opened(Env& env, SysResult<int> opened, uint64_t limit) {
    if (!opened) {
        if (opened.error() == ELOOP) return text_error("restore target is not a regular file");
        return text_error("cannot open restore target: " + sys(opened.error()));
    }
    FdCloser closer{env, *opened};
    auto st = env.fstat(*opened);
    if (!st) return text_error("cannot stat restore target: " + sys(st.error()));
    if (!S_ISREG(st->st_mode)) return text_error("restore target is not a regular file");
    std::vector<char> buffer(kCheckpointChunkBytes);
    Sha256 hash;
    FileDigest out{.sha256 = {}, .bytes = 0, .device = st->st_dev, .inode = st->st_ino};
    const uint64_t cap = sat::increment(limit);
    while (out.bytes < cap) {
        const auto want =
            static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), cap - out.bytes));
        auto n = env.read(*opened, buffer.data(), want);
        if (!n) return text_error("cannot read restore target: " + sys(n.error()));
        if (*n == 0) break;
        hash.update(std::string_view(buffer.data(), *n));
        out.bytes += *n;
    }
    out.sha256 = hash.finish_hex();
    return out;
}

TextResult<FileDigest> digest_at(Env& env, int folder, const std::string& name, uint64_t limit) {
    return digest_opened(env, env.openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), limit);
}

bool holds(const FileDigest& digest, const SnapshotFileRecord& record) {
    return digest.bytes == record.bytes && digest.sha256 == record.sha256;
}

// A target resolved to its canonical folder, that folder opened beneath the
// root, and the file's name in it.
struct OpenedTarget {
    int folder = -1;
    std::string name;
};

TextResult<OpenedTarget> open_restore_target(Env& env, const std::string& canonical_root,
                                             const std::string& relative_path,
                                             bool existing_required) {
    auto target = resolve_restore_target(env, canonical_root, relative_path, existing_required);
    if (!target) return std::unexpected(target.error());
    auto split = split_target(*target);
    if (!split) return std::unexpected(split.error());
    auto folder = open_target_folder(env, canonical_root, split->folder);
    if (!folder) return std::unexpected(folder.error());
    return OpenedTarget{*folder, std::move(split->name)};
}

TextResult<void> flush_folder(Env& env, int folder) {
    if (auto synced = env.fsync(folder); !synced) {
        return text_error("cannot flush restore target folder: " + sys(synced.error()));
    }
    return {};
}

// What a crash inside one file's replacement can leave under this
// transaction's names for the target: its own temporary file, or a backup
// beside a target that is missing (between the two renames) or present
// (before the backup was removed). Cleared so the rollback can reuse the
// names, without ever losing the target's last content.
TextResult<void> clear_replacement_leftovers(Env& env, int folder, const std::string& name,
                                             std::string_view transaction_id, std::size_t index) {
    if (!restore_temp_name_fits(name)) return text_error(std::string(kRestoreTempNameTooLong));
    const std::string temp = restore_temp_path(name, transaction_id, index, ".new");
    const std::string backup = restore_temp_path(name, transaction_id, index, ".bak");
    bool changed = false;
    if (auto st = env.lstat_at(folder, temp); st && S_ISREG(st->st_mode)) {
        if (auto removed = env.unlinkat(folder, temp, 0); !removed) {
            return text_error("cannot remove restore transaction leftover: " +
                              sys(removed.error()));
        }
        changed = true;
    }
    if (auto st = env.lstat_at(folder, backup); st && S_ISREG(st->st_mode)) {
        if (auto target = env.lstat_at(folder, name); !target && target.error() == ENOENT) {
            if (auto back = rename_without_replace_at(env, folder, backup, folder, name); !back) {
                return text_error("cannot restore transaction backup: " + sys(back.error()));
            }
        } else if (auto removed = env.unlinkat(folder, backup, 0); !removed) {
            return text_error("cannot remove restore transaction leftover: " +
                              sys(removed.error()));
        }
        changed = true;
    }
    if (changed) return flush_folder(env, folder);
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

std::map<std::string, SnapshotFileRecord> records_by_path(const CheckpointManifest& manifest) {
    std::map<std::string, SnapshotFileRecord> out;
    for (const SnapshotFileRecord& file : manifest.material.files) out[file.relativePath] = file;
    return out;
}

// The replacement that puts `wanted`'s content, kept in checkpoint `id`,
// over a file that must hold `current`'s content at its rename.
RestoreReplacement replacement_of(const std::string& checkpoint_root, const std::string& id,
                                  const SnapshotFileRecord& wanted,
                                  const SnapshotFileRecord& current) {
    return {.blob = blob_path(checkpoint_root, id, wanted.blobName),
            .sha256 = wanted.sha256,
            .bytes = wanted.bytes,
            .currentSha256 = current.sha256,
            .currentBytes = current.bytes};
}

// The paths a later acknowledged restore changed, each with that restore's
// transaction identifier.
using LaterRestores = std::map<std::string, std::string>;

// The source checkpoint's records, verified as the safety checkpoint's are
// and bound to the same transaction; an error when the owner removed or
// damaged the checkpoint since.
CheckpointVerifyResult<CheckpointManifest> usable_source_manifest(
    Env& env, const std::string& checkpoint_root, const RestoreTransactionDocument& document) {
    auto verified = verify_checkpoint(env, checkpoint_root, document.sourceCheckpointId);
    if (!verified) return std::unexpected(verified.error());
    const CheckpointManifestMaterial& m = verified->manifest.material;
    std::vector<std::string> paths;
    for (const SnapshotFileRecord& file : m.files) paths.push_back(file.relativePath);
    if (m.taskId != document.taskId || m.grantId != document.grantId ||
        m.grantRevision != document.grantRevision ||
        path_set(paths) != path_set(document.relativePaths)) {
        return text_error("source checkpoint does not match the restore transaction");
    }
    return std::move(verified->manifest);
}

// Puts the source content over every file that differs from it. Each file
// must still hold its safety content at the moment it is replaced.
TextResult<void> apply_files(Env& env, const std::string& checkpoint_root,
                             const RestoreTransactionDocument& document,
                             const std::string& canonical_root, bool& touched) {
    auto source = fetch_checkpoint_manifest(env, checkpoint_root, document.sourceCheckpointId);
    if (!source) return text_error(std::move(source.error().text));
    auto safety = fetch_checkpoint_manifest(env, checkpoint_root, document.safetyCheckpointId);
    if (!safety) return text_error(std::move(safety.error().text));
    const auto safety_files = records_by_path(*safety);
    const auto& files = source->material.files;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SnapshotFileRecord& file = files[i];
        const auto found = safety_files.find(file.relativePath);
        if (found == safety_files.end()) {
            return text_error("source and safety checkpoint file sets do not match");
        }
        const SnapshotFileRecord& current = found->second;
        if (current.sha256 == file.sha256 && current.bytes == file.bytes) continue;
        auto target = open_restore_target(env, canonical_root, file.relativePath, true);
        if (!target) return std::unexpected(target.error());
        FdCloser closer{env, target->folder};
        auto replaced = apply_restore_replacement(
            env, target->folder, target->name,
            replacement_of(checkpoint_root, document.sourceCheckpointId, file, current),
            document.transactionId, i, touched);
        if (!replaced) {
            if (replaced.error().kind == ReplacementErrorKind::kTargetChanged) {
                return text_error(replaced.error().text + ": " + file.relativePath);
            }
            return text_error(std::move(replaced.error().text));
        }
        // Every renamed entry is on disk before a final marker vouches for it.
        if (auto flushed = flush_folder(env, target->folder); !flushed) return flushed;
    }
    return {};
}

// A rollback target as the workspace holds it now: its folder opened beneath
// the root, or why the file is left as it is. The owner may have reshaped the
// tree since the restore (a branch checkout turns files into folders, links
// or FIFOs, and folders into files or links); none of that is the
// transaction's to undo, and none of it may keep the other files from being
// put back. Only a failure to read the tree stops the rollback.
struct RollbackTarget {
    OpenedTarget opened;
    std::string left;  // not empty: leave the file alone, for this reason
};

bool reshaped(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP;
}

TextResult<RollbackTarget> locate_rollback_target(Env& env, const std::string& canonical_root,
                                                  const std::string& relative_path) {
    const auto left = [](std::string why) {
        return RollbackTarget{.opened = {}, .left = std::move(why)};
    };
    auto split = split_relative_target(canonical_root, relative_path);
    if (!split) return std::unexpected(split.error());
    // The recorded components, walked as they stand: a folder that became a
    // link leads to files the restore never wrote, even when the link points
    // to a sibling inside the root, so it counts as reshaped like any other.
    auto opened = open_beneath(env, canonical_root, split->folder, O_RDONLY | O_DIRECTORY,
                               RootLink::kRefused);
    if (!opened) {
        if (opened.error() == ENOENT) return left("its folder is gone");
        if (reshaped(opened.error())) return left("its folder is no longer a folder");
        return text_error("cannot open restore target folder: " + sys(opened.error()));
    }
    return RollbackTarget{.opened = {*opened, std::move(split->name)}, .left = {}};
}

void note_rollback(const RestoreNote& note, const RestoreTransactionDocument& document,
                   const std::string& text) {
    if (note) note("restore rollback " + document.transactionId + " " + text);
}

// Puts the safety content back over the files this transaction replaced.
// With the source checkpoint's verified records, those are the files that
// hold the source content now: a file at neither content holds an edit the
// restore did not make and stays as it is. Without them (the source removed
// or damaged since) nothing tells the restore's bytes from the owner's, and
// every file not at its safety content is rewritten, each one named.
// `later` holds the paths that a later acknowledged restore changed; they
// are never put back over.
TextResult<void> roll_back_files(Env& env, const std::string& checkpoint_root,
                                 const RestoreTransactionDocument& document,
                                 const std::string& canonical_root, const RestoreNote& note,
                                 const LaterRestores& later) {
    auto safety = fetch_checkpoint_manifest(env, checkpoint_root, document.safetyCheckpointId);
    if (!safety) return text_error(std::move(safety.error().text));
    const auto say = [&](const std::string& text) { note_rollback(note, document, text); };
    const auto left = [&](const std::string& path, std::string_view why) {
        say("left " + path + " as it is: " + std::string(why));
    };
    std::optional<std::map<std::string, SnapshotFileRecord>> source_files;
    if (auto source = usable_source_manifest(env, checkpoint_root, document); source) {
        source_files = records_by_path(*source);
    } else if (source.error().kind == CheckpointVerifyErrorKind::kOutOfDescriptors) {
        // The source may be whole: rewriting every file would put the safety
        // content over edits the owner made since. The transaction stays
        // open, and a later rollback reads the source again.
        return text_error("cannot read the source checkpoint: " + source.error().text);
    } else {
        say("cannot tell restored content from other edits: " + source.error().text +
            "; every file not at its safety content is rewritten");
    }
    const auto& files = safety->material.files;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const SnapshotFileRecord& file = files[i];
        const SnapshotFileRecord* restored = nullptr;
        if (source_files) {
            const auto found = source_files->find(file.relativePath);
            if (found == source_files->end()) {
                return text_error("restore transaction paths do not match the safety checkpoint");
            }
            restored = &found->second;
        }
        if (const auto by = later.find(file.relativePath); by != later.end()) {
            left(file.relativePath, "the later restore " + by->second + " changed it");
            continue;
        }
        auto target = locate_rollback_target(env, canonical_root, file.relativePath);
        if (!target) return std::unexpected(target.error());
        if (!target->left.empty()) {
            left(file.relativePath, target->left);
            continue;
        }
        FdCloser closer{env, target->opened.folder};
        const int folder = target->opened.folder;
        const std::string& name = target->opened.name;
        if (auto cleared =
                clear_replacement_leftovers(env, folder, name, document.transactionId, i);
            !cleared) {
            return cleared;
        }
        // The apply numbered the same file by the document's order.
        const auto& paths = document.relativePaths;
        const auto at = std::find(paths.begin(), paths.end(), file.relativePath);
        const auto apply_index = static_cast<std::size_t>(at - paths.begin());
        if (at != paths.end() && apply_index != i) {
            if (auto cleared = clear_replacement_leftovers(env, folder, name,
                                                           document.transactionId, apply_index);
                !cleared) {
                return cleared;
            }
        }
        // What the target must still hold at its rename: the source content,
        // or without it whatever it holds now.
        RestoreReplacement replacement =
            replacement_of(checkpoint_root, document.safetyCheckpointId, file, file);
        auto st = env.lstat_at(folder, name);
        if (!st) {
            if (st.error() != ENOENT) {
                return text_error("cannot stat restore target: " + sys(st.error()));
            }
            // The restore never removes a file, so this is someone's removal;
            // only without the source records is it made again, as every
            // file not at its safety content is.
            if (restored) {
                left(file.relativePath, "it was removed");
                continue;
            }
            replacement.createMissing = true;
        } else if (!S_ISREG(st->st_mode)) {
            left(file.relativePath, "it is no longer a regular file");
            continue;
        } else {
            // Enough bytes to tell the recorded contents apart; without a
            // source record the whole file, since it becomes the content the
            // rename must still find.
            const uint64_t limit = std::max(
                file.bytes, restored ? restored->bytes : static_cast<uint64_t>(st->st_size));
            auto digest = digest_at(env, folder, name, limit);
            if (!digest) return std::unexpected(digest.error());
            if (holds(*digest, file)) continue;
            if (restored && !holds(*digest, *restored)) {
                left(file.relativePath, "it holds an edit the restore did not make");
                continue;
            }
            replacement.currentSha256 = digest->sha256;
            replacement.currentBytes = digest->bytes;
        }
        bool touched = false;
        auto replaced = apply_restore_replacement(env, folder, name, replacement,
                                                  document.transactionId, i, touched);
        if (!replaced) {
            // Saved by the owner between the check and the rename: theirs.
            if (replaced.error().kind == ReplacementErrorKind::kTargetChanged) {
                left(file.relativePath, "it changed during the rollback");
                continue;
            }
            return text_error(std::move(replaced.error().text));
        }
        if (auto flushed = flush_folder(env, folder); !flushed) return flushed;
        if (!restored) say("rewrote " + file.relativePath + " from the safety checkpoint");
    }
    return {};
}

TextResult<VerifiedCheckpointSummary> summary_of(Env& env, const std::string& root,
                                                 const std::string& id) {
    auto summary = load_verified_checkpoint(env, root, id);
    if (!summary) return text_error(std::move(summary.error().text));
    return std::move(*summary);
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
    auto split = split_relative_target(canonical_root, relative_path);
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

KindedResult<void, ReplacementErrorKind> apply_restore_replacement(
    Env& env, int folder, const std::string& name, const RestoreReplacement& replacement,
    std::string_view transaction_id, std::size_t index, bool& touched) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return text_error("restore target has no filename");
    }
    if (!restore_temp_name_fits(name)) return text_error(std::string(kRestoreTempNameTooLong));
    const std::string temp = restore_temp_path(name, transaction_id, index, ".new");
    const std::string backup = restore_temp_path(name, transaction_id, index, ".bak");
    if (env.lstat_at(folder, temp) || env.lstat_at(folder, backup)) {
        return text_error("restore transaction temp/backup path already exists");
    }
    if (auto digest = validate_sha256_digest(replacement.sha256, "restore blob sha256"); !digest) {
        return digest;
    }
    if (auto digest = validate_sha256_digest(replacement.currentSha256, "restore target sha256");
        !digest) {
        return digest;
    }
    const std::string& blob = replacement.blob;
    auto blob_st = env.lstat(blob);
    if (!blob_st) return text_error("cannot stat restore blob: " + sys(blob_st.error()));
    if (!S_ISREG(blob_st->st_mode)) return text_error("restore source blob is not a regular file");
    if (static_cast<uint64_t>(blob_st->st_size) != replacement.bytes) {
        return text_error("restore source blob size does not match the manifest");
    }
    // A restored file keeps the permission bits of the file it replaces.
    mode_t mode = new_file_mode(env);
    if (auto st = env.lstat_at(folder, name); st) {
        if (S_ISREG(st->st_mode)) mode = st->st_mode & 07777;
    } else if (st.error() != ENOENT) {
        return text_error("cannot stat restore target before replace: " + sys(st.error()));
    }

    auto blob_fd = env.open(blob, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!blob_fd) return text_error("cannot open restore source blob: " + sys(blob_fd.error()));
    FdCloser blob_closer{env, *blob_fd};
    auto temp_fd = env.openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!temp_fd) {
        return text_error("cannot create restore replacement file: " + sys(temp_fd.error()));
    }
    {
        FdCloser temp_closer{env, *temp_fd};
        if (auto copied = copy_blob_into(env, *blob_fd, *temp_fd, replacement.sha256,
                                         replacement.bytes, mode);
            !copied) {
            (void)temp_closer.close();
            (void)env.unlinkat(folder, temp, 0);
            return copied;
        }
    }

    const auto fail_as = [&](ReplacementErrorKind kind, std::string text) {
        (void)env.unlinkat(folder, temp, 0);
        return kinded_error(kind, std::move(text));
    };
    const auto fail = [&](std::string text) {
        return fail_as(ReplacementErrorKind::kOther, std::move(text));
    };
    if (replacement.createMissing) {
        // Without replacement: a file that appeared meanwhile is someone's.
        if (auto made = rename_without_replace_at(env, folder, temp, folder, name); !made) {
            if (made.error() == EEXIST) {
                return fail_as(ReplacementErrorKind::kTargetChanged,
                               std::string(kRestoreTargetChanged));
            }
            return fail("cannot commit restored file: " + sys(made.error()));
        }
        touched = true;
        return {};
    }
    auto st = env.lstat_at(folder, name);
    if (!st) {
        if (st.error() == ENOENT) return fail("restore target disappeared before commit");
        return fail("cannot stat restore target before replace: " + sys(st.error()));
    }
    if (!S_ISREG(st->st_mode)) return fail("restore target changed to a non-regular file");
    if (auto staged = rename_without_replace_at(env, folder, name, folder, backup); !staged) {
        return fail("cannot stage restore target backup: " + sys(staged.error()));
    }
    // Under its hidden name the file is out of an editor's way: what it holds
    // now is what the rename takes away. Anything but the content the restore
    // expected is a save made meanwhile; it goes back in place untouched.
    auto staged = digest_at(env, folder, backup, replacement.currentBytes);
    if (!staged || !(staged->bytes == replacement.currentBytes &&
                     staged->sha256 == replacement.currentSha256)) {
        if (auto back = rename_without_replace_at(env, folder, backup, folder, name); !back) {
            // The backup stays under its hidden name, where the rollback
            // looks for it.
            touched = true;
            return fail("cannot restore transaction backup: " + sys(back.error()));
        }
        if (!staged) return fail(staged.error());
        return fail_as(ReplacementErrorKind::kTargetChanged, std::string(kRestoreTargetChanged));
    }
    // Without replacement: a file that appeared at the target meanwhile is
    // not overwritten.
    if (auto committed = rename_without_replace_at(env, folder, temp, folder, name); !committed) {
        if (!rename_without_replace_at(env, folder, backup, folder, name)) touched = true;
        return fail("cannot commit restored file: " + sys(committed.error()));
    }
    touched = true;
    if (auto removed = env.unlinkat(folder, backup, 0); !removed) {
        return text_error("cannot remove restore transaction backup: " + sys(removed.error()));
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
    if (!manifest) return text_error(std::move(manifest.error().text));
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    std::string changed;
    for (const SnapshotFileRecord& file : manifest->material.files) {
        auto target = open_restore_target(env, canonical_root, file.relativePath, true);
        if (!target) return std::unexpected(target.error());
        FdCloser closer{env, target->folder};
        auto digest = digest_at(env, target->folder, target->name, file.bytes);
        if (!digest) return std::unexpected(digest.error());
        // Two recorded paths that lead to one file (a folder turned into a
        // link to its sibling) would each get the other's content; that is
        // said before any content differs, since it is why it differs.
        const auto [at, fresh] =
            seen.emplace(std::pair{digest->device, digest->inode}, file.relativePath);
        if (!fresh) {
            return text_error("restore targets " + at->second + " and " + file.relativePath +
                              " are the same file");
        }
        if (changed.empty() && !holds(*digest, file)) changed = file.relativePath;
    }
    if (!changed.empty()) return text_error("workspace changed after safety capture: " + changed);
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

TextResult<void> check_restore_transaction_room(Env& env, const std::string& checkpoint_root) {
    auto root = restore_transaction_root(checkpoint_root);
    if (!root) return std::unexpected(root.error());
    auto count = count_restore_transactions(env, *root);
    if (!count) return std::unexpected(count.error());
    if (*count >= kRestoreTransactionLimit) {
        return text_error("restore transaction store reached the 512-transaction safety limit");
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
    if (auto room = check_restore_transaction_room(env, checkpoint_root); !room) {
        return std::unexpected(room.error());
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
    env.crash_point("restore.transaction_created");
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
    env.crash_point("restore.document_written");
    if (auto marked = write_restore_marker(env, out.directory, kMarkerPrepared); !marked) {
        return std::unexpected(marked.error());
    }
    return out;
}

TextResult<void> apply_restore_transaction(Env& env, const std::string& checkpoint_root,
                                           const RestoreTransactionDocument& document,
                                           bool* touched) {
    bool renamed = false;
    auto applied = [&]() -> TextResult<void> {
        if (auto valid = validate_restore_transaction(document); !valid) return valid;
        auto source = summary_of(env, checkpoint_root, document.sourceCheckpointId);
        if (!source) return std::unexpected(source.error());
        auto safety = summary_of(env, checkpoint_root, document.safetyCheckpointId);
        if (!safety) return std::unexpected(safety.error());
        if (auto pair = check_restore_checkpoint_pair(
                *source, *safety, document.approvedTaskRevision, document.currentTaskRevision);
            !pair) {
            return pair;
        }
        auto root = resolve_restore_root(env, document.workspaceRoot);
        if (!root) return std::unexpected(root.error());
        if (auto same = check_workspace_matches_safety(env, checkpoint_root, *safety, *root);
            !same) {
            return same;
        }
        return apply_files(env, checkpoint_root, document, *root, renamed);
    }();
    if (touched != nullptr) *touched = renamed;
    return applied;
}

namespace {

TextResult<void> roll_back_transaction(Env& env, const std::string& checkpoint_root,
                                       const RestoreTransactionDocument& document,
                                       const RestoreNote& note, const LaterRestores& later) {
    if (auto valid = validate_restore_transaction(document); !valid) return valid;
    auto safety = summary_of(env, checkpoint_root, document.safetyCheckpointId);
    if (!safety) return std::unexpected(safety.error());
    if (auto match = check_transaction_matches_safety(document, *safety); !match) return match;
    // A root that is missing (a disk not mounted yet) keeps the transaction
    // open until it is back. One replaced by a link, or below a folder that
    // was, leads elsewhere: nothing there is what the restore wrote.
    auto root = resolve_restore_root(env, document.workspaceRoot);
    if (!root) return std::unexpected(root.error());
    auto st = env.lstat(document.workspaceRoot);
    if (!st) return text_error("cannot stat restore root: " + sys(st.error()));
    if (!S_ISDIR(st->st_mode) || *root != document.workspaceRoot) {
        for (const std::string& path : document.relativePaths) {
            note_rollback(
                note, document,
                "left " + path + " as it is: the workspace root is no longer the same folder");
        }
        return {};
    }
    return roll_back_files(env, checkpoint_root, document, *root, note, later);
}

}  // namespace

TextResult<void> roll_back_restore_transaction(Env& env, const std::string& checkpoint_root,
                                               const RestoreTransactionDocument& document,
                                               const RestoreNote& note) {
    return roll_back_transaction(env, checkpoint_root, document, note, {});
}

KindedResult<RestoreResult, RestoreErrorKind> restore_checkpoint(
    Env& env, const std::string& checkpoint_root, const std::string& source_id,
    const std::string& safety_id, const std::string& workspace_root, uint64_t approved_revision,
    uint64_t current_revision, const RestoreProofConsumer& consume_proof, uint64_t now,
    const RestoreNote& note) {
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

    bool touched = false;
    TextResult<void> applied = apply_restore_transaction(env, checkpoint_root, document, &touched);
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
    } else if (!touched) {
        // Stopped before its first workspace rename (a re-check saw an edit,
        // say): nothing to put back, and a rollback could only overwrite
        // what the owner saved meanwhile.
        if (auto closed = close_untouched(env, directory); !closed) {
            return kinded_error(RestoreErrorKind::kRollbackFailed,
                                std::string(kRestoreRollbackFailed) + ": restore=" +
                                    applied.error() + "; rollback=" + closed.error());
        }
        return kinded_error(RestoreErrorKind::kRolledBack,
                            std::string(kRestoreFailedRolledBack) + ": " + applied.error());
    } else {
        (void)write_restore_marker(env, directory, kMarkerRollingBack);
    }
    if (auto rolled = roll_back_restore_transaction(env, checkpoint_root, document, note);
        !rolled) {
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

namespace {

struct TransactionEntry {
    std::string name;
    std::string directory;
};

// The transactions in the root by what their markers say.
struct TransactionListing {
    std::vector<TransactionEntry> open;       // "prepared" and no final marker
    std::vector<TransactionEntry> committed;  // acknowledged to the owner
};

// Removes the folder of a restore that stopped before its "prepared"
// marker: that marker is durable before any workspace file is touched, so
// nothing of the restore was applied, and the folder holds at most the
// document it was writing. Anything else in it is not the restore's, and
// keeps the folder.
TextResult<void> remove_unprepared_transaction(Env& env, const std::string& root,
                                               const std::string& name) {
    auto parent = env.open(root, O_RDONLY | O_DIRECTORY);
    if (!parent) return text_error(sys(parent.error()));
    FdCloser parent_closer{env, *parent};
    auto folder = env.openat(*parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!folder) return text_error(sys(folder.error()));
    FdCloser folder_closer{env, *folder};
    auto entries = env.read_directory_entries(*folder);
    if (!entries) return text_error(sys(entries.error()));
    for (const DirEntry& entry : *entries) {
        if (entry.name != kRestoreTransactionFileName) {
            return text_error("it holds " + to_valid_utf8(entry.name) +
                              ", which an unprepared restore does not write");
        }
        if (auto removed = env.unlinkat(*folder, entry.name, 0); !removed) {
            return text_error(sys(removed.error()));
        }
    }
    if (auto removed = env.unlinkat(*parent, name, AT_REMOVEDIR); !removed) {
        return text_error(sys(removed.error()));
    }
    return {};
}

TextResult<TransactionListing> list_restore_transactions(Env& env,
                                                         const std::string& checkpoint_root,
                                                         const RestoreNote& note) {
    auto root = restore_transaction_root(checkpoint_root);
    if (!root) return std::unexpected(root.error());
    if (auto made = create_dirs(env, *root); !made) {
        return text_error("cannot create restore transaction root: " + sys(made.error()));
    }
    auto names = env.list_dir(*root);
    if (!names) return text_error("cannot list restore transaction root: " + sys(names.error()));
    TransactionListing out;
    for (const std::string& name : *names) {
        if (!name.starts_with(kRestoreTransactionPrefix)) continue;
        std::string directory = checkpoint_join(*root, name);
        auto st = env.lstat(directory);
        if (!st) return text_error("cannot stat restore transaction: " + sys(st.error()));
        // An owner's archive of a moved-out transaction, say: it records
        // nothing this store wrote, and stopping here would stop every start.
        if (!S_ISDIR(st->st_mode)) {
            if (note) {
                note("restore transaction entry " + name + " is not a regular directory; skipped");
            }
            continue;
        }
        if (has_restore_marker(env, directory, kMarkerRolledBack)) continue;
        // "rolling-back" is only ever written after a failed apply or a
        // failed "committed" write, so beside "committed" it means the
        // latter: that marker vouches for nothing.
        if (has_restore_marker(env, directory, kMarkerCommitted) &&
            !has_restore_marker(env, directory, kMarkerRollingBack)) {
            out.committed.push_back({name, std::move(directory)});
            continue;
        }
        // Made durable before anything else is written, so its absence
        // means the restore stopped before it touched a workspace file:
        // nothing to finish, and the folder goes, so that it is named once.
        if (!has_restore_marker(env, directory, kMarkerPrepared)) {
            auto removed = remove_unprepared_transaction(env, *root, name);
            if (note) {
                note(removed ? "removed restore transaction " + name +
                                   ": it stopped before it was prepared, and nothing of it was "
                                   "applied"
                             : "restore transaction " + name +
                                   " lacks the prepared marker and was kept: " + removed.error());
            }
            continue;
        }
        out.open.push_back({name, std::move(directory)});
    }
    return out;
}

TextResult<RestoreTransactionDocument> read_named_transaction(Env& env,
                                                              const TransactionEntry& entry) {
    auto document = read_restore_transaction(env, entry.directory);
    if (!document) return std::unexpected(document.error());
    if (document->transactionId != entry.name) {
        return text_error("restore transaction directory ID mismatch");
    }
    return document;
}

// Whether `a` was surely made before `b`: one task's revisions only grow,
// and across tasks only a whole second apart tells. Anything not surely
// earlier counts as later, so a rollback never undoes it.
bool made_before(const RestoreTransactionDocument& a, const RestoreTransactionDocument& b) {
    if (a.taskId == b.taskId) return a.currentTaskRevision <= b.approvedTaskRevision;
    return a.createdUnix < b.createdUnix;
}

// The paths of `document` that `other` also restored, keyed as `document`
// names them; two grants may reach one file from nested roots.
std::vector<std::string> shared_paths(const RestoreTransactionDocument& document,
                                      const RestoreTransactionDocument& other) {
    std::set<std::string> theirs;
    for (const std::string& path : other.relativePaths) {
        theirs.insert(checkpoint_join(other.workspaceRoot, path));
    }
    std::vector<std::string> out;
    for (const std::string& path : document.relativePaths) {
        if (theirs.contains(checkpoint_join(document.workspaceRoot, path))) out.push_back(path);
    }
    return out;
}

TextResult<void> finish_transaction(Env& env, const std::string& checkpoint_root,
                                    const std::string& directory,
                                    const RestoreTransactionDocument& document,
                                    const RestoreNote& note, const LaterRestores& later) {
    if (!has_restore_marker(env, directory, kMarkerCommitting)) {
        return close_untouched(env, directory);
    }
    if (auto marked = write_restore_marker(env, directory, kMarkerRollingBack); !marked) {
        return marked;
    }
    if (auto rolled = roll_back_transaction(env, checkpoint_root, document, note, later); !rolled) {
        return rolled;
    }
    return write_restore_marker(env, directory, kMarkerRolledBack);
}

}  // namespace

TextResult<std::vector<UnfinishedRestore>> finish_restore_transactions(
    Env& env, const std::string& checkpoint_root, const RestoreNote& note) {
    auto listing = list_restore_transactions(env, checkpoint_root, note);
    if (!listing) return std::unexpected(listing.error());
    std::vector<UnfinishedRestore> unfinished;
    if (listing->open.empty()) return unfinished;

    struct Open {
        TransactionEntry entry;
        RestoreTransactionDocument document;
    };
    std::vector<Open> open;
    for (TransactionEntry& entry : listing->open) {
        auto document = read_named_transaction(env, entry);
        if (!document) {
            unfinished.push_back({entry.directory, document.error()});
            continue;
        }
        open.push_back({std::move(entry), std::move(*document)});
    }
    // What an acknowledged restore changed is never undone; a history that
    // cannot be read might hide one.
    std::vector<RestoreTransactionDocument> committed;
    std::string unreadable;
    for (const TransactionEntry& entry : listing->committed) {
        auto document = read_named_transaction(env, entry);
        if (!document) {
            unreadable = "cannot read the committed restore transaction " + entry.directory + ": " +
                         document.error();
            break;
        }
        committed.push_back(std::move(*document));
    }
    // The latest first, as undoing goes.
    std::sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
        return std::tie(b.document.createdUnix, b.document.approvedTaskRevision, b.entry.name) <
               std::tie(a.document.createdUnix, a.document.approvedTaskRevision, a.entry.name);
    });
    std::vector<const Open*> stuck;
    for (const Open& item : open) {
        const RestoreTransactionDocument& document = item.document;
        std::string reason = unreadable;
        for (const Open* later_open : stuck) {
            if (reason.empty() && !made_before(later_open->document, document) &&
                !shared_paths(document, later_open->document).empty()) {
                reason = "the later restore transaction " + later_open->entry.directory +
                         " is unfinished";
            }
        }
        if (reason.empty()) {
            LaterRestores later;
            for (const RestoreTransactionDocument& other : committed) {
                if (made_before(other, document)) continue;
                for (std::string& path : shared_paths(document, other)) {
                    later.emplace(std::move(path), other.transactionId);
                }
            }
            if (auto finished = finish_transaction(env, checkpoint_root, item.entry.directory,
                                                   document, note, later);
                !finished) {
                reason = finished.error();
            }
        }
        if (!reason.empty()) {
            unfinished.push_back({item.entry.directory, std::move(reason)});
            stuck.push_back(&item);
        }
    }
    return unfinished;
}

TextResult<void> recover_restore_transactions(Env& env, const std::string& checkpoint_root,
                                              const RestoreNote& note) {
    auto unfinished = finish_restore_transactions(env, checkpoint_root, note);
    if (!unfinished) return std::unexpected(unfinished.error());
    // The start goes on: the files of an unfinished transaction stay as
    // they are, and new restores are refused while it stays open.
    for (const UnfinishedRestore& open : *unfinished) {
        if (note) {
            note("cannot finish restore transaction " + open.directory + ": " + open.reason +
                 "; new restores are refused until it is finished");
        }
    }
    return {};
}

TextResult<void> finish_before_restore(Env& env, const std::string& checkpoint_root,
                                       const RestoreNote& note) {
    auto unfinished = finish_restore_transactions(env, checkpoint_root, note);
    if (!unfinished) return std::unexpected(unfinished.error());
    if (unfinished->empty()) return {};
    // The folder is named: moving it aside is the owner's way out.
    const UnfinishedRestore& open = unfinished->front();
    return text_error("cannot restore while restore transaction " + open.directory +
                      " is unfinished: " + open.reason);
}

}  // namespace kelvra
