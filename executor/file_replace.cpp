#include "executor/file_replace.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

std::string error_text(int error_number) {
    return std::strerror(error_number);
}

std::string read_failure_text(const FileReadFailure& failure) {
    switch (failure.kind) {
        case ReadError::kTooLarge:
            return error_text(EFBIG);
        case ReadError::kNotRegular:
            return "not a regular file";
        case ReadError::kSystem:
            break;
    }
    return error_text(failure.error_number);
}

std::string file_name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string sibling(const std::string& target, std::string_view id, std::string_view suffix) {
    std::string folder = folder_of(target);
    if (folder != "/") folder += '/';
    return folder + "." + to_valid_utf8(file_name_of(target)) + ".kelvra-ai-" + std::string(id) +
           std::string(suffix);
}

// A file system that keeps one name per file answers one of these to link().
bool no_hard_links(int error_number) {
    return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOTSUP ||
           error_number == EMLINK || error_number == ENOSYS;
}

// Writes, flushes and closes the new temporary file, then gives it the
// target's permission bits; the descriptor is closed on every path.
TextResult<void> write_temp_file(Env& env, const std::string& temp, std::string_view content,
                                 mode_t mode) {
    auto fd = env.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected("cannot create mutation temp file: " + error_text(fd.error()));
    std::string failure;
    if (auto written = write_all(env, *fd, content); !written) {
        failure = "cannot write mutation temp file: " + error_text(written.error());
    } else if (auto flushed = env.fsync(*fd); !flushed) {
        failure = "cannot flush mutation temp file: " + error_text(flushed.error());
    } else if (auto kept = env.fchmod(*fd, mode & 07777); !kept) {
        failure = "cannot preserve mutation target permissions: " + error_text(kept.error());
    }
    auto closed = env.close(*fd);
    if (failure.empty() && !closed) {
        failure = "cannot flush mutation temp file: " + error_text(closed.error());
    }
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

}  // namespace

std::string replacement_temp_path(const std::string& target, std::string_view id) {
    return sibling(target, id, ".new");
}

std::string replacement_backup_path(const std::string& target, std::string_view id) {
    return sibling(target, id, ".bak");
}

TextResult<ReplacementDigests> replace_file_once(Env& env, const std::string& target,
                                                 std::string_view content,
                                                 const ReplacementIdSource& new_id) {
    if (content.size() > kSingleWriteLimitBytes) {
        return std::unexpected("replacement exceeds " + std::to_string(kSingleWriteLimitBytes) +
                               " byte limit");
    }
    auto inspected = env.lstat(target);
    if (!inspected) {
        return std::unexpected("cannot stat mutation target: " + error_text(inspected.error()));
    }
    if (!S_ISREG(inspected->st_mode)) {
        return std::unexpected("mutation target must be an existing regular file");
    }
    const mode_t mode = inspected->st_mode & 07777;

    auto old_bytes = read_regular_file(env, target, kSingleWriteLimitBytes);
    if (!old_bytes) {
        return std::unexpected("cannot read mutation target before replace: " +
                               read_failure_text(old_bytes.error()));
    }
    ReplacementDigests digests{sha256_hex(*old_bytes), sha256_hex(content)};

    const std::string folder = folder_of(target);
    if (folder.empty()) return std::unexpected("mutation target has no parent");
    if (file_name_of(target).empty()) return std::unexpected("mutation target has no filename");
    auto id = new_id ? new_id() : new_uuid_v4_simple();
    if (!id) return std::unexpected(id.error());
    const std::string temp = replacement_temp_path(target, *id);
    const std::string backup = replacement_backup_path(target, *id);
    if (env.stat(temp) || env.stat(backup) || path_exists(env, temp) || path_exists(env, backup)) {
        return std::unexpected("mutation temp/backup path already exists");
    }

    if (auto written = write_temp_file(env, temp, content, mode); !written) {
        (void)env.unlink(temp);
        return std::unexpected(written.error());
    }
    auto temp_bytes = read_regular_file(env, temp, kSingleWriteLimitBytes);
    if (!temp_bytes) {
        (void)env.unlink(temp);
        return std::unexpected("cannot verify mutation temp file: " +
                               read_failure_text(temp_bytes.error()));
    }
    if (*temp_bytes != content) {
        (void)env.unlink(temp);
        return std::unexpected("mutation temp verification mismatch");
    }

    // The backup: a second name for the old file, so the target's own name
    // is never absent. Without hard links, fall back to moving it aside.
    bool target_moved_aside = false;
    if (auto linked = env.link(target, backup); !linked) {
        if (!no_hard_links(linked.error())) {
            (void)env.unlink(temp);
            return std::unexpected("cannot stage mutation target backup: " +
                                   error_text(linked.error()));
        }
        if (auto moved = env.rename(target, backup); !moved) {
            (void)env.unlink(temp);
            return std::unexpected("cannot stage mutation target backup: " +
                                   error_text(moved.error()));
        }
        target_moved_aside = true;
    }
    env.crash_point("replace.backup_staged");

    auto committed = env.rename(temp, target);
    if (!committed) {
        // The target still names the old file, or (moved aside) the backup
        // does. A rename between two names of one file does nothing, hence
        // the unlink in the hard-link case.
        if (target_moved_aside) {
            (void)env.rename(backup, target);
        } else {
            (void)env.unlink(backup);
        }
        (void)env.unlink(temp);
        (void)fsync_dir(env, folder);
        return std::unexpected("cannot commit mutation target: " + error_text(committed.error()));
    }
    env.crash_point("replace.committed");
    if (auto flushed = fsync_dir(env, folder); !flushed) {
        (void)env.rename(backup, target);
        (void)fsync_dir(env, folder);
        return std::unexpected("cannot commit mutation target: " + error_text(flushed.error()));
    }
    env.crash_point("replace.folder_flushed");

    auto check = read_regular_file(env, target, kSingleWriteLimitBytes);
    if (!check || *check != content || sha256_hex(*check) != digests.newSha256) {
        auto restored = env.rename(backup, target);
        if (restored) restored = fsync_dir(env, folder);
        if (!restored) {
            return std::unexpected("mutation verification failed and backup restore failed: " +
                                   error_text(restored.error()));
        }
        return std::unexpected("mutation verification failed and original was restored");
    }

    auto removed = env.unlink(backup);
    if (removed) {
        env.crash_point("replace.backup_removed");
        // The new content was made durable with the folder flush above; an
        // unlink lost to a power cut only brings back a stale hidden backup.
        (void)fsync_dir(env, folder);
        return digests;
    }
    // Nothing may be answered as failed while the new content stands, so
    // the old file goes back under the target's name.
    const std::string failure =
        "cannot remove committed mutation backup: " + error_text(removed.error());
    auto restored = env.rename(backup, target);
    if (restored) restored = fsync_dir(env, folder);
    if (!restored) {
        return std::unexpected(failure +
                               "; backup restore failed: " + error_text(restored.error()));
    }
    return std::unexpected(failure + "; original was restored");
}

}  // namespace kelvra
