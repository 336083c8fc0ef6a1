#include "executor/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "guard/path_walk.h"
#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// The longest name one folder entry may have on the file systems we write.
constexpr std::size_t kNameMaxBytes = 255;
// "." + name + ".kelvra-ai-" + 32 hex digits + ".new" (or ".bak").
constexpr std::size_t kHiddenNameExtraBytes = 1 + 11 + 32 + 4;

std::string read_failure_text(const FileReadFailure& failure) {
    switch (failure.kind) {
        case ReadError::kTooLarge:
            return system_error_text(EFBIG);
        case ReadError::kNotRegular:
            return "not a regular file";
        case ReadError::kSystem:
            break;
    }
    return system_error_text(failure.error_number);
}

// A file system that keeps one name per file answers one of these to link().
bool no_hard_links(int error_number) {
    return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOTSUP ||
           error_number == EMLINK || error_number == ENOSYS;
}

// Not blocking on a FIFO swapped in, nor taking a terminal as the Core's own.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

std::expected<std::string, FileReadFailure> read_entry(Env& env, int folder,
                                                       const std::string& name) {
    return read_regular_opened(env, env.openat(folder, name, kReadFlags), kSingleWriteLimitBytes);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes, flushes and closes the new temporary file, then gives it the
// target's permission bits; the descriptor is closed on every path.
TextResult<void> write_temp_file(Env& env, int folder, const std::string& temp,
                                 std::string_view content, mode_t mode) {
    auto fd = env.openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) {
        return std::unexpected("cannot create mutation temp file: " +
                               system_error_text(fd.error()));
    }
    env.crash_point("replace.temp_created");
    std::string failure;
    if (auto written = write_all(env, *fd, content); !written) {
        failure = "cannot write mutation temp file: " + system_error_text(written.error());
    } else if (auto flushed = env.fsync(*fd); !flushed) {
        failure = "cannot flush mutation temp file: " + system_error_text(flushed.error());
    } else if (auto kept = env.fchmod(*fd, mode & 07777); !kept) {
        failure = "cannot preserve mutation target permissions: " + system_error_text(kept.error());
    }
    auto closed = env.close(*fd);
    if (failure.empty() && !closed) {
        failure = "cannot flush mutation temp file: " + system_error_text(closed.error());
    }
    if (!failure.empty()) return std::unexpected(failure);
    return {};
}

// Everything from the temporary file's creation to the backup's removal.
TextResult<ReplacementDigests> replace_through_hidden_files(
    Env& env, int folder, const std::string& name, const std::string& temp,
    const std::string& backup, std::string_view content, mode_t mode,
    const struct stat& replaced_file, const ReplacementDigests& digests,
    const std::function<TextResult<void>()>& flush_record,
    const std::function<TextResult<void>()>& record_moved_aside);

}  // namespace

ReplacementTarget::~ReplacementTarget() {
    // Only read and flushed through: a failed close loses nothing.
    if (folder_ >= 0) (void)env_->close(folder_);
}

ReplacementTarget::ReplacementTarget(ReplacementTarget&& other) noexcept
    : env_(other.env_),
      folder_(std::exchange(other.folder_, -1)),
      root_(std::move(other.root_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {}

ReplacementTarget& ReplacementTarget::operator=(ReplacementTarget&& other) noexcept {
    if (this != &other) {
        if (folder_ >= 0) (void)env_->close(folder_);
        env_ = other.env_;
        folder_ = std::exchange(other.folder_, -1);
        root_ = std::move(other.root_);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
    }
    return *this;
}

SysResult<ReplacementTarget> open_replacement_target(Env& env, const std::string& root,
                                                     const std::string& target) {
    const auto outer = path_components(root);
    const auto inner = path_components(target);
    if (inner.size() <= outer.size()) return std::unexpected(EISDIR);
    std::string parent = "/";
    for (std::size_t i = 0; i + 1 < inner.size(); ++i) {
        if (parent.size() > 1) parent.push_back('/');
        parent.append(inner[i]);
    }
    auto folder = open_beneath(env, root, parent, O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    ReplacementTarget opened(env, *folder, root, target, std::string(inner.back()));
    auto st = env.fstat(*folder);
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return std::unexpected(ENOTDIR);
    return opened;
}

bool replacement_names_fit(std::string_view name) {
    return to_valid_utf8(name).size() <= kNameMaxBytes - kHiddenNameExtraBytes;
}

std::string replacement_name_too_long_text() {
    return "cannot create mutation temp file: " + system_error_text(ENAMETOOLONG);
}

std::string replacement_target_changed_text() {
    return "mutation target no longer holds the content to be replaced; the changed file was "
           "kept";
}

TextResult<ReplacementDigests> replace_file_once(Env& env, const ReplacementTarget& target,
                                                 std::string_view expected_old_sha256,
                                                 std::string_view content,
                                                 const std::string& records,
                                                 const ReplacementIdSource& new_id) {
    if (content.size() > kSingleWriteLimitBytes) {
        return std::unexpected("replacement exceeds " + std::to_string(kSingleWriteLimitBytes) +
                               " byte limit");
    }
    const int folder = target.folder();
    const std::string& name = target.name();
    auto inspected = env.lstat_at(folder, name);
    if (!inspected) {
        return std::unexpected("cannot stat mutation target: " +
                               system_error_text(inspected.error()));
    }
    if (!S_ISREG(inspected->st_mode)) {
        return std::unexpected("mutation target must be an existing regular file");
    }
    const mode_t mode = inspected->st_mode & 07777;

    // The file whose bytes are compared is the one the backup must name and
    // the commit must take away; its identity comes from the descriptor read.
    auto opened = env.openat(folder, name, kReadFlags);
    struct stat replaced_file {};
    if (opened) {
        auto st = env.fstat(*opened);
        if (!st) {
            (void)env.close(*opened);  // read-only: nothing to lose
            return std::unexpected("cannot read mutation target before replace: " +
                                   system_error_text(st.error()));
        }
        replaced_file = *st;
    }
    auto old_bytes = read_regular_opened(env, opened, kSingleWriteLimitBytes);
    if (!old_bytes) {
        return std::unexpected("cannot read mutation target before replace: " +
                               read_failure_text(old_bytes.error()));
    }
    ReplacementDigests digests{sha256_hex(*old_bytes), sha256_hex(content)};
    if (digests.oldSha256 != expected_old_sha256) {
        return std::unexpected(replacement_target_changed_text());
    }

    if (name.empty()) return std::unexpected("mutation target has no filename");
    auto id = new_id ? new_id() : new_uuid_v4_simple();
    if (!id) return std::unexpected(id.error());
    const std::string temp = replacement_temp_name(name, *id);
    const std::string backup = replacement_backup_name(name, *id);
    if (!replacement_names_fit(name)) return std::unexpected(replacement_name_too_long_text());
    if (env.lstat_at(folder, temp) || env.lstat_at(folder, backup)) {
        return std::unexpected("mutation temp/backup path already exists");
    }

    const std::string& path = target.path();
    const std::size_t slash = path.rfind('/');
    const ReplacementRecord record{
        .id = *id,
        .root = target.root(),
        .folder = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash),
        .name = name,
        .oldSha256 = digests.oldSha256,
        .oldBytes = old_bytes->size(),
        .newSha256 = digests.newSha256,
        .newBytes = content.size()};
    if (auto recorded = write_replacement_record(env, records, record, RecordFlush::kLater);
        !recorded) {
        return std::unexpected(recorded.error());
    }
    env.crash_point("replace.recorded");
    // Only a record that says so lets a later start rename the backup to the
    // target's name: a target missing otherwise is one the owner removed.
    const auto record_moved_aside = [&]() -> TextResult<void> {
        ReplacementRecord moved = record;
        moved.movedAside = true;
        return write_replacement_record(env, records, moved);
    };
    const auto flush_record = [&]() { return flush_replacement_record(env, records, record.id); };
    auto replaced =
        replace_through_hidden_files(env, folder, name, temp, backup, content, mode, replaced_file,
                                     digests, flush_record, record_moved_aside);
    if (replaced) {
        // Neither removal is flushed: one lost to a power cut brings back
        // the record, which the next start settles, or a stale backup
        // without its record, which a journaling file system does not keep
        // once the later removal of the record lasted.
        drop_replacement_record(env, records, record.id);
        return replaced;
    }
    // A failure that left a hidden file (its text says so) keeps the record
    // for the next start.
    if (!env.lstat_at(folder, temp) && !env.lstat_at(folder, backup)) {
        drop_replacement_record(env, records, record.id);
    }
    return replaced;
}

namespace {

TextResult<ReplacementDigests> replace_through_hidden_files(
    Env& env, int folder, const std::string& name, const std::string& temp,
    const std::string& backup, std::string_view content, mode_t mode,
    const struct stat& replaced_file, const ReplacementDigests& digests,
    const std::function<TextResult<void>()>& flush_record,
    const std::function<TextResult<void>()>& record_moved_aside) {
    if (auto written = write_temp_file(env, folder, temp, content, mode); !written) {
        (void)env.unlinkat(folder, temp, 0);
        return std::unexpected(written.error());
    }
    // The record lasts before any hidden name can: the folder is flushed
    // only after this. The temporary file's flush just now committed the
    // record's bytes and entry on a journaling file system, so these two
    // flushes find little left to write.
    if (auto flushed = flush_record(); !flushed) {
        (void)env.unlinkat(folder, temp, 0);
        return std::unexpected(flushed.error());
    }
    env.crash_point("replace.record_flushed");
    auto temp_bytes = read_entry(env, folder, temp);
    if (!temp_bytes) {
        (void)env.unlinkat(folder, temp, 0);
        return std::unexpected("cannot verify mutation temp file: " +
                               read_failure_text(temp_bytes.error()));
    }
    if (*temp_bytes != content) {
        (void)env.unlinkat(folder, temp, 0);
        return std::unexpected("mutation temp verification mismatch");
    }

    // The backup: a second name for the old file, so the target's own name
    // is never absent. Without hard links, fall back to moving it aside.
    bool target_moved_aside = false;
    if (auto linked = env.linkat(folder, name, folder, backup); !linked) {
        if (!no_hard_links(linked.error())) {
            (void)env.unlinkat(folder, temp, 0);
            return std::unexpected("cannot stage mutation target backup: " +
                                   system_error_text(linked.error()));
        }
        if (auto recorded = record_moved_aside(); !recorded) {
            (void)env.unlinkat(folder, temp, 0);
            return std::unexpected(recorded.error());
        }
        env.crash_point("replace.aside_recorded");
        if (auto moved = env.renameat(folder, name, folder, backup); !moved) {
            (void)env.unlinkat(folder, temp, 0);
            return std::unexpected("cannot stage mutation target backup: " +
                                   system_error_text(moved.error()));
        }
        target_moved_aside = true;
    }
    env.crash_point("replace.backup_staged");

    // Before the commit the target still names the file it named, or (moved
    // aside) the backup does. A rename between two names of one file does
    // nothing, hence the unlink in the hard-link case.
    const auto unstage = [&](std::string failure) -> TextResult<ReplacementDigests> {
        if (target_moved_aside) {
            (void)env.renameat(folder, backup, folder, name);
        } else {
            (void)env.unlinkat(folder, backup, 0);
        }
        (void)env.unlinkat(folder, temp, 0);
        (void)env.fsync(folder);
        return std::unexpected(std::move(failure));
    };
    // A file renamed over the target after the read is the owner's save: the
    // backup would name it and the commit would take it away. Checked once
    // the backup is staged and again just before the commit.
    const auto still_replaced_file = [&](const std::string& entry) {
        auto st = env.lstat_at(folder, entry);
        return st && same_file(*st, replaced_file);
    };
    if (!still_replaced_file(backup) || (!target_moved_aside && !still_replaced_file(name))) {
        return unstage(replacement_target_changed_text());
    }

    auto committed = env.renameat(folder, temp, folder, name);
    if (!committed) {
        return unstage("cannot commit mutation target: " + system_error_text(committed.error()));
    }
    env.crash_point("replace.committed");
    if (auto flushed = env.fsync(folder); !flushed) {
        (void)env.renameat(folder, backup, folder, name);
        (void)env.fsync(folder);
        return std::unexpected("cannot commit mutation target: " +
                               system_error_text(flushed.error()));
    }
    env.crash_point("replace.folder_flushed");

    // The replaced file now has only the backup's hidden name, out of every
    // editor's way: what it holds is what the commit took away. A save made
    // into it before the commit shows here, and goes back in place.
    auto taken = read_entry(env, folder, backup);
    if (!taken || sha256_hex(*taken) != digests.oldSha256) {
        auto restored = env.renameat(folder, backup, folder, name);
        if (restored) restored = env.fsync(folder);
        if (!restored) {
            return std::unexpected("mutation verification failed and backup restore failed: " +
                                   system_error_text(restored.error()));
        }
        if (!taken)
            return std::unexpected("mutation verification failed and original was restored");
        return std::unexpected(replacement_target_changed_text());
    }

    auto check = read_entry(env, folder, name);
    if (!check || *check != content) {  // equal bytes: equal digest, no second hash
        auto restored = env.renameat(folder, backup, folder, name);
        if (restored) restored = env.fsync(folder);
        if (!restored) {
            return std::unexpected("mutation verification failed and backup restore failed: " +
                                   system_error_text(restored.error()));
        }
        return std::unexpected("mutation verification failed and original was restored");
    }

    auto removed = env.unlinkat(folder, backup, 0);
    if (removed) {
        env.crash_point("replace.backup_removed");
        // The new content was made durable by the folder flush above, and
        // the backup's removal is not flushed again (see the caller).
        return digests;
    }
    // Nothing may be answered as failed while the new content stands, so
    // the old file goes back under the target's name.
    const std::string failure =
        "cannot remove committed mutation backup: " + system_error_text(removed.error());
    auto restored = env.renameat(folder, backup, folder, name);
    if (restored) restored = env.fsync(folder);
    if (!restored) {
        return std::unexpected(failure +
                               "; backup restore failed: " + system_error_text(restored.error()));
    }
    return std::unexpected(failure + "; original was restored");
}

}  // namespace
}  // namespace kelvra
