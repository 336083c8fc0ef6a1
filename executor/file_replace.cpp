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

// The steps below only hash or compare what they read back: read through
// the stack, not into memory taken and given back for every file.
struct ReadDigest {
    std::string sha256;
    std::uint64_t bytes = 0;
};

std::expected<ReadDigest, FileReadFailure> digest_opened(Env& env, SysResult<int> opened) {
    Sha256 hash;
    auto bytes = read_regular_opened_in_pieces(env, opened, kSingleWriteLimitBytes,
                                               [&](std::string_view piece) { hash.update(piece); });
    if (!bytes) return std::unexpected(bytes.error());
    return ReadDigest{hash.finish_hex(), *bytes};
}

std::expected<ReadDigest, FileReadFailure> digest_entry(Env& env, int folder,
                                                        const std::string& name) {
    return digest_opened(env, env.openat(folder, name, kReadFlags));
}

// Whether the entry holds exactly `content`.
std::expected<bool, FileReadFailure> entry_holds(Env& env, int folder, const std::string& name,
                                                 std::string_view content) {
    std::size_t at = 0;
    bool same = true;
    const auto compare = [&](std::string_view piece) {
        same = same && piece.size() <= content.size() - at &&
               piece == content.substr(at, piece.size());
        at += piece.size();
    };
    auto bytes = read_regular_opened_in_pieces(env, env.openat(folder, name, kReadFlags),
                                               kSingleWriteLimitBytes, compare);
    if (!bytes) return std::unexpected(bytes.error());
    return same && at == content.size();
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
    // Its whole size before any byte: an unfinished temporary file is then
    // empty or of the recorded size, which a start can tell on any file
    // system (vfat and exFAT keep sizes, not modes).
    if (auto sized = env.ftruncate(*fd, content.size()); !sized) {
        failure = "cannot write mutation temp file: " + system_error_text(sized.error());
    } else if (auto written = write_all(env, *fd, content); !written) {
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
      name_(std::move(other.name_)),
      identity_(other.identity_) {}

ReplacementTarget& ReplacementTarget::operator=(ReplacementTarget&& other) noexcept {
    if (this != &other) {
        if (folder_ >= 0) (void)env_->close(folder_);
        env_ = other.env_;
        folder_ = std::exchange(other.folder_, -1);
        root_ = std::move(other.root_);
        path_ = std::move(other.path_);
        name_ = std::move(other.name_);
        identity_ = other.identity_;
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
    auto st = env.fstat(*folder);
    if (!st) {
        (void)env.close(*folder);  // read-only: nothing to lose
        return std::unexpected(st.error());
    }
    ReplacementTarget opened(env, *folder, root, target, std::string(inner.back()),
                             {.device = static_cast<std::uint64_t>(st->st_dev),
                              .inode = static_cast<std::uint64_t>(st->st_ino)});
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

namespace {

// The target as the replacement found it: its permission bits, and the file
// whose bytes were compared (the one the backup must name and the commit
// must take away; its identity comes from the descriptor read).
struct InspectedTarget {
    mode_t mode = 0;
    struct stat file {};
    std::uint64_t bytes = 0;
};

TextResult<void> check_content_size(std::string_view content) {
    if (content.size() > kSingleWriteLimitBytes) {
        return std::unexpected("replacement exceeds " + std::to_string(kSingleWriteLimitBytes) +
                               " byte limit");
    }
    return {};
}

TextResult<InspectedTarget> inspect_target(Env& env, const ReplacementTarget& target,
                                           std::string_view content,
                                           std::string_view expected_old_sha256) {
    if (auto fits = check_content_size(content); !fits) return std::unexpected(fits.error());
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
    InspectedTarget out{.mode = static_cast<mode_t>(inspected->st_mode & 07777)};
    auto opened = env.openat(folder, name, kReadFlags);
    if (opened) {
        auto st = env.fstat(*opened);
        if (!st) {
            (void)env.close(*opened);  // read-only: nothing to lose
            return std::unexpected("cannot read mutation target before replace: " +
                                   system_error_text(st.error()));
        }
        out.file = *st;
    }
    auto old_bytes = digest_opened(env, opened);
    if (!old_bytes) {
        return std::unexpected("cannot read mutation target before replace: " +
                               read_failure_text(old_bytes.error()));
    }
    if (old_bytes->sha256 != expected_old_sha256) {
        return std::unexpected(replacement_target_changed_text());
    }
    out.bytes = old_bytes->bytes;
    if (name.empty()) return std::unexpected("mutation target has no filename");
    return out;
}

// Whether the record is durable already when the hidden files are about to
// be made: written ahead with its bytes flushed, and its folder flushed
// since; or still to be flushed, bytes and folder.
enum class RecordEntry { kUnflushed, kFlushedSince };

TextResult<ReplacementDigests> replace_under_record(Env& env, const ReplacementTarget& target,
                                                    const ReplacementRecord& record,
                                                    const InspectedTarget& inspected,
                                                    std::string_view content,
                                                    const std::string& records, RecordEntry entry) {
    const int folder = target.folder();
    const std::string& name = target.name();
    const std::string temp = replacement_temp_name(name, record.id);
    const std::string backup = replacement_backup_name(name, record.id);
    // Only a record that says so lets a later start rename the backup to the
    // target's name: a target missing otherwise is one the owner removed.
    const auto record_moved_aside = [&]() -> TextResult<void> {
        ReplacementRecord moved = record;
        moved.movedAside = true;
        return write_replacement_record(env, records, moved);
    };
    const auto flush_record = [&]() -> TextResult<void> {
        if (entry == RecordEntry::kFlushedSince) return {};
        return flush_replacement_record(env, records, record.id);
    };
    const ReplacementDigests digests{record.oldSha256, record.newSha256};
    auto replaced =
        replace_through_hidden_files(env, folder, name, temp, backup, content, inspected.mode,
                                     inspected.file, digests, flush_record, record_moved_aside);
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

// The record of a replacement of the inspected target by `content`, written
// with its bytes on their way to the disk.
TextResult<ReplacementRecord> write_record_of(Env& env, const ReplacementTarget& target,
                                              std::string_view old_sha256, std::uint64_t old_bytes,
                                              std::string_view content, const std::string& records,
                                              const ReplacementIdSource& new_id,
                                              RecordFlush flush) {
    const int folder = target.folder();
    const std::string& name = target.name();
    auto id = new_id ? new_id() : new_uuid_v4_simple();
    if (!id) return std::unexpected(id.error());
    if (!replacement_names_fit(name)) return std::unexpected(replacement_name_too_long_text());
    if (env.lstat_at(folder, replacement_temp_name(name, *id)) ||
        env.lstat_at(folder, replacement_backup_name(name, *id))) {
        return std::unexpected("mutation temp/backup path already exists");
    }
    const std::string& path = target.path();
    const std::size_t slash = path.rfind('/');
    ReplacementRecord record{
        .id = *id,
        .root = target.root(),
        .folder = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash),
        .name = name,
        .oldSha256 = std::string(old_sha256),
        .oldBytes = old_bytes,
        .newSha256 = sha256_hex(content),
        .newBytes = content.size(),
        .folderIdentity = target.identity()};
    if (auto recorded = write_replacement_record(env, records, record, flush); !recorded) {
        return std::unexpected(recorded.error());
    }
    return record;
}

}  // namespace

TextResult<ReplacementDigests> replace_file_once(Env& env, const ReplacementTarget& target,
                                                 std::string_view expected_old_sha256,
                                                 std::string_view content,
                                                 const std::string& records,
                                                 const ReplacementIdSource& new_id) {
    auto inspected = inspect_target(env, target, content, expected_old_sha256);
    if (!inspected) return std::unexpected(inspected.error());
    auto record = write_record_of(env, target, expected_old_sha256, inspected->bytes, content,
                                  records, new_id, RecordFlush::kLater);
    if (!record) return std::unexpected(record.error());
    env.crash_point("replace.recorded");
    return replace_under_record(env, target, *record, *inspected, content, records,
                                RecordEntry::kUnflushed);
}

TextResult<ReplacementRecord> record_replacement(Env& env, const ReplacementTarget& target,
                                                 std::string_view old_sha256,
                                                 std::uint64_t old_bytes, std::string_view content,
                                                 const std::string& records,
                                                 const ReplacementIdSource& new_id) {
    if (auto fits = check_content_size(content); !fits) return std::unexpected(fits.error());
    return write_record_of(env, target, old_sha256, old_bytes, content, records, new_id,
                           RecordFlush::kBytes);
}

TextResult<ReplacementDigests> replace_recorded(Env& env, const ReplacementTarget& target,
                                                const ReplacementRecord& record,
                                                std::string_view content,
                                                const std::string& records) {
    auto inspected = inspect_target(env, target, content, record.oldSha256);
    if (inspected && sha256_hex(content) != record.newSha256) {
        inspected = std::unexpected("replacement content is not the recorded one");
    }
    if (!inspected) {
        drop_replacement_record(env, records, record.id);
        return std::unexpected(inspected.error());
    }
    env.crash_point("replace.recorded");
    return replace_under_record(env, target, record, *inspected, content, records,
                                RecordEntry::kFlushedSince);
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
    auto temp_holds = entry_holds(env, folder, temp, content);
    if (!temp_holds) {
        (void)env.unlinkat(folder, temp, 0);
        return std::unexpected("cannot verify mutation temp file: " +
                               read_failure_text(temp_holds.error()));
    }
    if (!*temp_holds) {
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
    auto taken = digest_entry(env, folder, backup);
    if (!taken || taken->sha256 != digests.oldSha256) {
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

    auto check = entry_holds(env, folder, name, content);
    if (!check || !*check) {  // equal bytes: equal digest, no second hash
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
