#include "protocol/staged_writer.h"

#include <fcntl.h>

#include "protocol/text.h"

namespace kelvra {
namespace {

std::unexpected<std::string> fail(const std::string& text, int error_number) {
    return std::unexpected(text + system_error_text(error_number));
}

SysResult<void> write_file(Env& env, const std::string& path, std::string_view content,
                           bool flush) {
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all(env, *fd, content);
    if (written && flush) written = env.fsync(*fd);
    auto closed = env.close(*fd);
    if (!written) return written;
    return closed;
}

}  // namespace

std::string staged_path_for(const std::string& live_path) {
    return live_path + ".new";
}
std::string backup_path_for(const std::string& live_path) {
    return live_path + ".bak";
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

    int stage_flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
    if (options.exclusive_stage) {
        (void)env.unlink(staged);
        stage_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    }
    auto fd = env.open(staged, stage_flags, 0600);
    if (!fd) return fail(t.stage_create, fd.error());
    if (auto w = write_all(env, *fd, content); !w) {
        (void)env.close(*fd);
        return fail(t.stage_write, w.error());
    }
    if (options.flush_staged) {
        if (auto s = env.fsync(*fd); !s) {
            (void)env.close(*fd);
            return fail(t.stage_flush, s.error());
        }
    }
    if (auto c = env.close(*fd); !c) return fail(t.stage_write, c.error());
    point("staged");

    if (env.lstat(live_path) && options.keep_backup && options.backup_by_rename) {
        if (auto moved = env.rename(live_path, backup); !moved)
            return fail(t.backup, moved.error());
        point("backed_up");
        point("removed");
    } else if (env.lstat(live_path)) {
        if (options.keep_backup) {
            auto old = read_regular_file(env, live_path, UINT64_MAX);
            SysResult<void> copied;
            if (!old) {
                copied = std::unexpected(
                    old.error().kind == ReadError::kSystem ? old.error().error_number : EINVAL);
            } else {
                copied =
                    write_file(env, backup, *old, options.flush_staged && options.flush_backup);
            }
            if (!copied && options.backup_failure_is_error) return fail(t.backup, copied.error());
        }
        point("backed_up");
        if (auto removed = env.unlink(live_path); !removed) return fail(t.replace, removed.error());
        point("removed");
    }
    if (auto renamed = env.rename(staged, live_path); !renamed) {
        if (options.restore_backup_on_failed_rename && env.lstat(backup) && !env.lstat(live_path)) {
            if (options.backup_by_rename) {
                if (env.rename(backup, live_path)) (void)fsync_dir(env, parent_dir(live_path));
            } else if (auto saved = read_regular_file(env, backup, UINT64_MAX)) {
                if (write_file(env, live_path, *saved, options.flush_staged)) {
                    (void)fsync_dir(env, parent_dir(live_path));
                }
            }
        }
        return fail(t.commit, renamed.error());
    }
    point("renamed");
    if (options.flush_folder) {
        // The rename is only durable once the folder's entries are on disk.
        if (auto synced = fsync_dir(env, parent_dir(live_path)); !synced) {
            return fail(t.commit, synced.error());
        }
    }
    return {};
}

TextResult<bool> recover_staged_document(Env& env, const std::string& live_path,
                                         const std::string& failure_text) {
    const std::string staged = staged_path_for(live_path);
    if (env.lstat(live_path)) return false;
    if (!env.lstat(staged)) return false;
    if (auto renamed = env.rename(staged, live_path); !renamed)
        return fail(failure_text, renamed.error());
    if (auto synced = fsync_dir(env, parent_dir(live_path)); !synced)
        return fail(failure_text, synced.error());
    return true;
}

}  // namespace kelvra
