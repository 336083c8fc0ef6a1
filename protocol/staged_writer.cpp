#include "protocol/staged_writer.h"

#include <fcntl.h>

#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

std::unexpected<std::string> fail(std::string_view text, const std::string& path,
                                  int error_number) {
    return std::unexpected(file_error_text(text, path, error_number));
}

// A copy for file systems without hard links: bounded by the document's own
// limit, created exclusively so nothing planted at the name is written into.
SysResult<void> copy_backup(Env& env, const std::string& live, const std::string& backup,
                            uint64_t limit, std::string& failed_path) {
    failed_path = live;
    auto old = read_regular_file(env, live, limit);
    if (!old) {
        switch (old.error().kind) {
            case ReadError::kSystem:
                return std::unexpected(old.error().error_number);
            case ReadError::kTooLarge:
                return std::unexpected(EFBIG);
            case ReadError::kNotRegular:
                return std::unexpected(kNotRegularFile);
        }
    }
    failed_path = backup;
    auto fd = open_regular_for_writing(env, backup, O_CREAT | O_EXCL);
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer(env, *fd);
    if (auto written = write_all(env, *fd, *old); !written) return written;
    return closer.close();
}

// Renaming refuses a flag on some file systems (FUSE, NFS).
bool refuses_rename_flag(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// "<file>.bak" becomes a second name of the live file; an older regular
// backup is replaced. Anything else at the name is moved aside first (its
// new name goes to `moved_to`) or, when the options do not allow that, left
// alone and reported.
SysResult<void> make_backup(Env& env, const std::string& live, const struct stat& live_meta,
                            const std::string& backup, const StagedWriteOptions& options,
                            std::string& failed_path, std::string& moved_to) {
    failed_path = live;
    if (!S_ISREG(live_meta.st_mode)) return std::unexpected(kNotRegularFile);

    failed_path = backup;
    if (auto old = env.lstat(backup)) {
        if (!S_ISREG(old->st_mode)) {
            if (!options.move_aside_irregular_backup) return std::unexpected(kNotRegularFile);
            auto aside = move_aside(env, backup);
            if (!aside) return std::unexpected(aside.error());
            moved_to = std::move(*aside);
        } else if (auto removed = env.unlink(backup); !removed && removed.error() != ENOENT) {
            return removed;
        }
    } else if (old.error() != ENOENT) {
        return std::unexpected(old.error());
    }
    auto linked = env.link(live, backup);
    if (linked) return linked;
    switch (linked.error()) {
        case EPERM:  // a file system without hard links
        case EMLINK:
        case ENOTSUP:
        case EXDEV:
            break;
        default:
            return linked;
    }
    return copy_backup(env, live, backup, options.backup_read_limit, failed_path);
}

}  // namespace

SysResult<std::string> move_aside(Env& env, const std::string& path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto random = random_bytes(8);
        if (!random) return std::unexpected(EIO);
        const std::string aside = path + ".aside-" + hex_lower(*random);
        auto renamed = env.rename_noreplace(path, aside);
        if (renamed) return aside;
        if (renamed.error() == EEXIST) continue;
        if (!refuses_rename_flag(renamed.error())) return std::unexpected(renamed.error());
        if (auto made = env.mkdir(aside, 0700); !made) {
            if (made.error() == EEXIST) continue;
            return std::unexpected(made.error());
        }
        const std::string inside = aside + "/" + path.substr(path.rfind('/') + 1);
        if (auto moved = env.rename(path, inside); !moved) return std::unexpected(moved.error());
        return inside;
    }
    return std::unexpected(EEXIST);
}

std::string staged_path_for(const std::string& live_path) {
    return live_path + ".new";
}
std::string backup_path_for(const std::string& live_path) {
    return live_path + ".bak";
}

std::string open_failure_text(int error_number) {
    if (error_number == kNotRegularFile) return "not a regular file";
    return system_error_text(error_number);
}

std::string file_error_text(std::string_view text, const std::string& path, int error_number) {
    std::string out(text);
    out += to_valid_utf8(path);
    out += ": ";
    out += open_failure_text(error_number);
    return out;
}

SysResult<int> open_regular_for_writing(Env& env, const std::string& path, int flags, mode_t mode) {
    auto fd = env.open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | flags, mode);
    if (!fd) {
        // A final symbolic link (ELOOP) and a FIFO without a reader (ENXIO)
        // are not files a document can be written to.
        if (fd.error() == ELOOP || fd.error() == ENXIO) return std::unexpected(kNotRegularFile);
        return fd;
    }
    auto meta = env.fstat(*fd);
    if (!meta || !S_ISREG(meta->st_mode)) {
        const int error = meta ? kNotRegularFile : meta.error();
        (void)env.close(*fd);
        return std::unexpected(error);
    }
    return fd;
}

TextResult<void> write_staged_document(Env& env, const std::string& live_path,
                                       std::string_view content,
                                       const StagedWriteOptions& options) {
    const std::string staged = staged_path_for(live_path);
    const std::string backup = backup_path_for(live_path);
    const auto& t = options.texts;
    auto point = [&](const char* step) {
        if (!options.crash_prefix.empty()) env.crash_point(options.crash_prefix + "." + step);
    };
    auto note = [&](const std::string& text) {
        if (options.note) options.note(text);
    };

    {
        if (options.exclusive_stage) (void)env.unlink(staged);
        auto fd = open_regular_for_writing(
            env, staged, options.exclusive_stage ? O_CREAT | O_EXCL : O_CREAT | O_TRUNC);
        if (!fd) return fail(t.stage_create, staged, fd.error());
        FdCloser closer(env, *fd);
        if (auto w = write_all(env, *fd, content); !w)
            return fail(t.stage_write, staged, w.error());
        if (options.flush_staged) {
            if (auto s = env.fsync(*fd); !s) return fail(t.stage_flush, staged, s.error());
        } else if (options.write_back_staged) {
            if (auto s = env.write_back(*fd); !s) return fail(t.stage_flush, staged, s.error());
        }
        if (auto c = closer.close(); !c) return fail(t.stage_write, staged, c.error());
    }
    point("staged");

    // The one look at the live file: whether there is one to back up.
    SysResult<struct stat> live_meta = std::unexpected(ENOENT);
    if (options.keep_backup) live_meta = env.lstat(live_path);
    if (live_meta) {
        std::string failed_path;
        std::string moved_to;
        auto backed_up =
            make_backup(env, live_path, *live_meta, backup, options, failed_path, moved_to);
        if (!moved_to.empty() && options.repaired) {
            options.repaired(t.moved_aside + to_valid_utf8(backup) + " moved to " +
                             to_valid_utf8(moved_to));
        }
        if (!backed_up) {
            const std::string text = file_error_text(t.backup, failed_path, backed_up.error());
            switch (options.backup_failure) {
                case BackupFailure::kStop:
                    return text_error(text);
                case BackupFailure::kReport:
                    note(text);
                    break;
                case BackupFailure::kIgnore:
                    break;
            }
        }
        point("backed_up");
    }

    // One rename replaces the live document: there is no moment in which the
    // live name is missing, so a reader never falls back to a staged file.
    if (auto renamed = env.rename(staged, live_path); !renamed) {
        return fail(t.commit, live_path, renamed.error());
    }
    point("renamed");
    if (options.flush_folder) {
        // The rename and the backup's name are durable only once the
        // folder's entries are on disk. The change is already in effect for
        // every reader, so a failure here is reported, not answered.
        if (auto synced = fsync_dir(env, parent_dir(live_path)); !synced) {
            note(file_error_text(t.flush, parent_dir(live_path), synced.error()));
        }
    }
    return {};
}

TextResult<bool> recover_staged_document(Env& env, const std::string& live_path,
                                         const std::string& failure_text, const WriteNote& note) {
    const std::string staged = staged_path_for(live_path);
    if (env.lstat(live_path)) return false;
    if (!env.lstat(staged)) return false;
    if (auto renamed = env.rename(staged, live_path); !renamed)
        return fail(failure_text, live_path, renamed.error());
    if (auto synced = fsync_dir(env, parent_dir(live_path)); !synced && note) {
        note(file_error_text("cannot flush recovered document's folder: ", parent_dir(live_path),
                             synced.error()));
    }
    return true;
}

}  // namespace kelvra
