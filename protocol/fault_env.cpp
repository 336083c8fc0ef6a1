/*
 * Puts each call through one gate, which counts it and decides whether it fails, before the
 * wrapped Env sees it. Calls that change files or folders also keep three shared records up to
 * date: the durable content of files, the path behind each open descriptor, and the folder entries
 * not yet flushed. Those records change after the real call has succeeded, while content that a
 * call would destroy is saved before it. An fsync moves file content into the durable record or
 * strikes folder entries off the list. The rewind plays back whatever is left, and everything is
 * then cleared for the next run.
 */
#include "protocol/fault_env.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace kelvra {
namespace {

// One spelling per entry, so "dir//x" and "dir/./x" meet the folder flush of "dir".
std::string normal(const std::string& path) {
    // A failure leaves an empty path instead of throwing, and callers treat an empty path as an
    // unknown name that they do not track.
    std::error_code ignored;
    // The path is tied to the working directory at the time of the call, so a later chdir does not
    // change names already recorded. Only the text is tidied, links are not resolved: "/w/a/../b/"
    // becomes "/w/b/", and the loop below drops the last slash but leaves a bare "/" alone.
    std::filesystem::path p = std::filesystem::absolute(path, ignored).lexically_normal();
    std::string out = p.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Compares characters, not path components: the suffix "log" matches "/w/log" and "/w/blog", while
// "/log" matches only the first.
bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // the path.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// O_RDONLY has no bit of its own, so the access mode must be masked out and compared. O_TRUNC
// counts as writing even on a read-only open, as it can still empty the file.
bool is_writing(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

// The rewind works on the real disk below every Env, so nothing it does can
// itself be failed or tracked.
std::optional<std::string> read_raw(const std::string& path) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging
    // on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void write_raw(const std::string& path, const std::string& content, mode_t mode) {
    // The mode given to open applies to a new file alone and is cut down by the umask, so the
    // fchmod at the end sets the exact bits in both cases.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return;
    size_t done = 0;
    while (done < content.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from `done` until the whole
        // content is out.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

}  // namespace

// No snapshot of the disk is taken here. A file's durable content is read later, when the file is
// first opened for writing or is about to be removed, replaced or linked.
FaultEnv::FaultEnv(Env& target) : ForwardingEnv(target) {}

void FaultEnv::fail_nth(EnvOp op, uint64_t nth, int error, FaultAction action,
                        std::string path_suffix) {
    MutexLock lock(mutex_);
    // The fault's own `seen` counter starts at zero, so earlier calls do not count towards `nth`.
    // With `nth` 0 it never fires, because the counter is raised before it is compared. For
    // kPowerCut the error is unused: the call gets EIO.
    faults_.push_back(Fault{op, nth, error, action, std::move(path_suffix), false});
}

void FaultEnv::fail_from(EnvOp op, uint64_t nth, int error, std::string path_suffix) {
    MutexLock lock(mutex_);
    faults_.push_back(Fault{op, nth, error, FaultAction::kFail, std::move(path_suffix), true});
}

// Drops the faults alone: the call counts, an armed crash step and a power cut already in force
// all stay.
void FaultEnv::clear_faults() {
    MutexLock lock(mutex_);
    faults_.clear();
}

uint64_t FaultEnv::calls(EnvOp op) const {
    MutexLock lock(mutex_);
    // Calls that were made to fail are included, also those made while the power is off, since
    // counting comes before the decision.
    return calls_[static_cast<size_t>(op)];
}

void FaultEnv::cut_power_at(std::string step) {
    MutexLock lock(mutex_);
    // One step can be armed at a time; a second call replaces the first. It stays armed until
    // `cut_power()`.
    cut_at_step_ = std::move(step);
}

bool FaultEnv::power_is_off() const {
    MutexLock lock(mutex_);
    return power_off_;
}

std::vector<EnvOp> FaultEnv::call_kinds() const {
    MutexLock lock(mutex_);
    return call_kinds_;
}

bool FaultEnv::can_change_disk(EnvOp op) {
    switch (op) {
        case EnvOp::kRead:
        case EnvOp::kFstat:
        case EnvOp::kLstat:
        case EnvOp::kStat:
        case EnvOp::kListDir:
        case EnvOp::kCanonicalPath:
        case EnvOp::kReadDir:
        case EnvOp::kPread:
        case EnvOp::kReadlink:
        case EnvOp::kFileSystemType:
        case EnvOp::kInodeFlags:
        case EnvOp::kCurrentDir:
        case EnvOp::kFlock:
        case EnvOp::kAvailableBytes:
        case EnvOp::kWriteBack:
            return false;
        // Kinds not listed above count as changing, so a new EnvOp is covered until someone lists
        // it. An fsync also belongs here: it leaves the content alone but changes what a power cut
        // would take.
        default:
            // An open may create or truncate; a close is counted as
            // changing too, to stay on the safe side.
            return true;
    }
}

// Each overridden call must come through here exactly once, before it touches the target, or the
// counts and the nth-call faults shift.
int FaultEnv::check(EnvOp op, const std::string& path) {
    ++calls_[static_cast<size_t>(op)];
    ++calls_[static_cast<size_t>(EnvOp::kAny)];
    call_kinds_.push_back(op);
    int error = 0;
    for (auto& fault : faults_) {
        if (fault.op != op && fault.op != EnvOp::kAny) continue;
        // An empty path, as for an unknown descriptor, matches no fault that has a suffix.
        if (!fault.path_suffix.empty() && !ends_with(path, fault.path_suffix)) continue;
        ++fault.seen;
        // With `nth` 2, a one-time fault lets the first call pass, fails the second and lets the
        // third pass; a persistent one fails the second and all later matches.
        const bool hit = fault.persistent ? fault.seen >= fault.nth : fault.seen == fault.nth;
        // Once an error is chosen the loop still runs on, so that the remaining faults count this
        // call too. The fault added first decides the errno.
        if (!hit || error != 0) continue;
        if (fault.action == FaultAction::kPowerCut) {
            power_off_ = true;
        } else {
            error = fault.error;
        }
    }
    // Tested after the loop, so a power cut that fires on this very call stops it as well, and EIO
    // wins over an errno chosen by another fault.
    if (power_off_) return EIO;
    return error;
}

// Knows only descriptors opened through this Env and answers an empty string for others; `path_at`
// also asks the system.
std::string FaultEnv::path_of(int fd) const {
    auto it = descriptors_.find(fd);
    return it == descriptors_.end() ? std::string() : it->second.path;
}

// Answers what a power cut would leave of the file, not what it holds now. For a tracked file that
// is the recorded content; an untracked one counts as durable as it stands on disk. Links, folders
// and missing paths give nullopt.
std::optional<FaultEnv::FileState> FaultEnv::durable_state(const std::string& path) const {
    if (auto it = files_.find(path); it != files_.end()) {
        FileState state = it->second;
        state.dirty = false;
        return state;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto content = read_raw(path);
    if (!content) return std::nullopt;
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    return FileState{std::move(*content), static_cast<mode_t>(st.st_mode & 07777), false};
}

std::string FaultEnv::path_at(int dir_fd, const std::string& name) const {
    // An absolute name makes the folder descriptor irrelevant, as in the system's own *at calls.
    if (!name.empty() && name.front() == '/') return normal(name);
    std::string dir;
    if (dir_fd == AT_FDCWD) {
        std::error_code ignored;
        dir = std::filesystem::current_path(ignored).string();
    } else if (auto it = descriptors_.find(dir_fd); it != descriptors_.end()) {
        dir = it->second.path;
    } else {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(dir_fd);
        // readlink adds no terminating zero, so the returned length must set the end of the
        // string.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0) dir.assign(target, static_cast<size_t>(n));
    }
    // The folder has no known name, so the result is empty rather than a path wrongly rooted at
    // "/".
    if (dir.empty()) return std::string();
    return name.empty() ? normal(dir) : normal(dir + "/" + name);
}

template <class Open>
SysResult<int> FaultEnv::open_tracked(const std::string& p, int flags, Open do_open) {
    if (int e = check(EnvOp::kOpen, p)) return std::unexpected(e);
    struct stat before {};
    // An unknown path counts as existing, so no creation is recorded that the rewind could not
    // undo by name.
    const bool existed = p.empty() || ::lstat(p.c_str(), &before) == 0;
    std::optional<FileState> prior;
    // A file already in `files_` is left out: its recorded content is the durable one, while the
    // disk may hold newer, unflushed data.
    if (existed && !p.empty() && S_ISREG(before.st_mode) && is_writing(flags) &&
        !files_.contains(p)) {
        prior = durable_state(p);
    }
    auto fd = do_open();
    if (!fd) return fd;
    struct stat after {};
    const bool is_dir = ::fstat(*fd, &after) == 0 && S_ISDIR(after.st_mode);
    descriptors_[*fd] = Descriptor{p, is_dir};
    // An O_PATH descriptor can neither write nor create, so knowing its name is enough.
    if (p.empty() || (flags & O_PATH) != 0) return fd;
    if (!existed) {
        pending_.push_back(PendingEntry{EntryKind::kCreate, p, {}, std::nullopt, {parent_dir(p)}});
        // A new file starts dirty with empty durable content. If its folder is then flushed but
        // the file is not, a power cut leaves the name with an empty file.
        files_[p] = FileState{std::string(), static_cast<mode_t>(after.st_mode & 07777), true};
    } else if (prior) {
        files_[p] = std::move(*prior);
    }
    // Truncation changes the content without any write call. For a file that held "abc", the
    // record keeps "abc" and the rewind puts it back.
    if (!is_dir && (flags & O_TRUNC) != 0 && files_.contains(p)) files_[p].dirty = true;
    return fd;
}

SysResult<int> FaultEnv::open(const std::string& path, int flags, mode_t mode) {
    MutexLock lock(mutex_);
    // The target gets the caller's own arguments; the normalized path serves only for matching
    // faults and tracking.
    return open_tracked(normal(path), flags, [&] { return target_.open(path, flags, mode); });
}

SysResult<int> FaultEnv::openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
    MutexLock lock(mutex_);
    return open_tracked(path_at(dir_fd, name), flags,
                        [&] { return target_.openat(dir_fd, name, flags, mode); });
}

SysResult<int> FaultEnv::openat_without_links(int dir_fd, const std::string& path, int flags) {
    MutexLock lock(mutex_);
    return open_tracked(path_at(dir_fd, path), flags,
                        [&] { return target_.openat_without_links(dir_fd, path, flags); });
}

SysResult<size_t> FaultEnv::read(int fd, void* buffer, size_t size) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kRead, path_of(fd))) return std::unexpected(e);
    }
    return target_.read(fd, buffer, size);
}

SysResult<size_t> FaultEnv::write(int fd, const void* data, size_t size) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kWrite, path_of(fd))) return std::unexpected(e);
    }
    auto written = target_.write(fd, data, size);
    if (written) {
        MutexLock lock(mutex_);
        // The path is looked up again after the write, since a rename on another thread may have
        // changed it while the lock was free.
        if (auto it = files_.find(path_of(fd)); it != files_.end()) it->second.dirty = true;
    }
    return written;
}

SysResult<void> FaultEnv::fsync(int fd) {
    MutexLock lock(mutex_);
    const auto desc = descriptors_.find(fd);
    // A descriptor opened elsewhere (a workspace root opened before this Env
    // was made) is known by the name the system gives it.
    const std::string p = desc == descriptors_.end() ? path_at(fd, {}) : desc->second.path;
    if (int e = check(EnvOp::kFsync, p)) return std::unexpected(e);
    auto synced = target_.fsync(fd);
    if (!synced || p.empty()) return synced;
    struct stat st {};
    const bool is_dir = desc == descriptors_.end() ? ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)
                                                   : desc->second.is_dir;
    // A folder flush settles entries, not file data. A move from /w/a to /w/b waits for both
    // folders: flushing /w/a leaves /w/b in the set, and the entry goes once that is flushed too.
    if (is_dir) {
        std::erase_if(pending_, [&](PendingEntry& entry) {
            entry.unflushed_dirs.erase(p);
            return entry.unflushed_dirs.empty();
        });
    } else if (auto it = files_.find(p); it != files_.end()) {
        // The content is read back from disk, as writes record only that something changed. The
        // file's folder entry stays pending, so a file that was flushed but whose new name was not
        // is still lost.
        if (auto content = read_raw(p)) it->second.durable = std::move(*content);
        it->second.dirty = false;
    }
    return synced;
}

SysResult<void> FaultEnv::write_back(int fd) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kWriteBack, path_of(fd))) return std::unexpected(e);
    }
    return target_.write_back(fd);
}

SysResult<void> FaultEnv::ftruncate(int fd, uint64_t size) {
    MutexLock lock(mutex_);
    const std::string p = path_of(fd);
    if (int e = check(EnvOp::kFtruncate, p)) return std::unexpected(e);
    auto done = target_.ftruncate(fd, size);
    if (done) {
        // Shrinking or growing changes content just as a write does, so the file needs another
        // fsync to be durable.
        if (auto it = files_.find(p); it != files_.end()) it->second.dirty = true;
    }
    return done;
}

SysResult<struct stat> FaultEnv::fstat(int fd) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kFstat, path_of(fd))) return std::unexpected(e);
    }
    return target_.fstat(fd);
}

SysResult<void> FaultEnv::close(int fd) {
    MutexLock lock(mutex_);
    // The path must be looked up before the descriptor is forgotten. The error is held back until
    // the target has closed the descriptor, so none leaks even with the power off.
    const int e = check(EnvOp::kClose, path_of(fd));
    // A failed close still releases the descriptor, as close(2) does.
    descriptors_.erase(fd);
    auto closed = target_.close(fd);
    if (e != 0) return std::unexpected(e);
    return closed;
}

SysResult<struct stat> FaultEnv::lstat(const std::string& path) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kLstat, normal(path))) return std::unexpected(e);
    }
    return target_.lstat(path);
}

SysResult<struct stat> FaultEnv::lstat_at(int dir_fd, const std::string& name) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kLstat, path_at(dir_fd, name))) return std::unexpected(e);
    }
    return target_.lstat_at(dir_fd, name);
}

SysResult<struct stat> FaultEnv::stat(const std::string& path) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kStat, normal(path))) return std::unexpected(e);
    }
    return target_.stat(path);
}

SysResult<void> FaultEnv::rename(const std::string& from, const std::string& to) {
    MutexLock lock(mutex_);
    return rename_tracked(normal(from), normal(to), true, [&] { return target_.rename(from, to); });
}

SysResult<void> FaultEnv::rename_noreplace(const std::string& from, const std::string& to) {
    MutexLock lock(mutex_);
    return rename_tracked(normal(from), normal(to), false,
                          [&] { return target_.rename_noreplace(from, to); });
}

SysResult<void> FaultEnv::renameat(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to) {
    MutexLock lock(mutex_);
    return rename_tracked(path_at(from_dir, from), path_at(to_dir, to), true,
                          [&] { return target_.renameat(from_dir, from, to_dir, to); });
}

SysResult<void> FaultEnv::renameat_noreplace(int from_dir, const std::string& from, int to_dir,
                                             const std::string& to) {
    MutexLock lock(mutex_);
    return rename_tracked(path_at(from_dir, from), path_at(to_dir, to), false,
                          [&] { return target_.renameat_noreplace(from_dir, from, to_dir, to); });
}

template <class Rename>
SysResult<void> FaultEnv::rename_tracked(const std::string& a, const std::string& b, bool replace,
                                         Rename do_rename) {
    if (int e = check(EnvOp::kRename, b)) return std::unexpected(e);
    // Read before the rename, which destroys the old file at `b`. Without replacement a successful
    // rename removes nothing, so there is nothing to save.
    std::optional<FileState> replaced = replace ? durable_state(b) : std::nullopt;
    auto renamed = do_rename();
    // Renaming a path to itself changes no entry; going on would erase the file's record.
    if (!renamed || a == b) return renamed;
    // Whatever lived under the old name (a file, or a folder's files) now
    // lives under the new one.
    std::map<std::string, FileState> moved;
    for (auto it = files_.begin(); it != files_.end();) {
        // The added slash keeps neighbours out: renaming /w/d takes /w/d/f along but not /w/dx.
        if (it->first == a || it->first.starts_with(a + "/")) {
            // For /w/d renamed to /w/e, "/w/d/f" becomes "/w/e" plus "/f". The moved records wait
            // in their own map so that erasing the replaced `b` below cannot hit them; merge would
            // not overwrite an old `b` record.
            moved[b + it->first.substr(a.size())] = std::move(it->second);
            it = files_.erase(it);
        } else {
            ++it;
        }
    }
    files_.erase(b);
    files_.merge(moved);
    for (auto& [fd, desc] : descriptors_) {
        // This descriptor belongs to the file that was replaced, which has lost this name. It must
        // be cleared before the next test gives `b` to the moved file's descriptors, or writes to
        // the old file would be charged to the new one.
        if (desc.path == b) desc.path.clear();
        if (desc.path == a || desc.path.starts_with(a + "/")) {
            desc.path = b + desc.path.substr(a.size());
        }
    }
    pending_.push_back(PendingEntry{
        EntryKind::kRename, b, a, std::move(replaced), {parent_dir(a), parent_dir(b)}});
    return renamed;
}

SysResult<void> FaultEnv::unlink(const std::string& path) {
    MutexLock lock(mutex_);
    return unlink_tracked(normal(path), [&] { return target_.unlink(path); });
}

SysResult<void> FaultEnv::unlinkat(int dir_fd, const std::string& name, int flags) {
    MutexLock lock(mutex_);
    return unlink_tracked(path_at(dir_fd, name),
                          [&] { return target_.unlinkat(dir_fd, name, flags); });
}

template <class Unlink>
SysResult<void> FaultEnv::unlink_tracked(const std::string& p, Unlink do_unlink) {
    if (int e = check(EnvOp::kUnlink, p)) return std::unexpected(e);
    // Saved while the name still exists, since the content cannot be read by path afterwards.
    std::optional<FileState> removed = durable_state(p);
    auto unlinked = do_unlink();
    if (!unlinked) return unlinked;
    files_.erase(p);
    for (auto& [fd, desc] : descriptors_) {
        // Later writes through a descriptor still open on the removed file then match no record,
        // even if a new file takes the same name.
        if (desc.path == p) desc.path.clear();
    }
    pending_.push_back(
        PendingEntry{EntryKind::kUnlink, p, {}, std::move(removed), {parent_dir(p)}});
    return unlinked;
}

SysResult<void> FaultEnv::fchmod(int fd, mode_t mode) {
    MutexLock lock(mutex_);
    const std::string p = path_of(fd);
    if (int e = check(EnvOp::kFchmod, p)) return std::unexpected(e);
    auto changed = target_.fchmod(fd, mode);
    if (changed) {
        // The new mode goes straight into the record, so the rewind writes the file back with it
        // and does not undo the change.
        if (auto it = files_.find(p); it != files_.end()) it->second.mode = mode & 07777;
    }
    return changed;
}

SysResult<void> FaultEnv::link(const std::string& from, const std::string& to) {
    MutexLock lock(mutex_);
    return link_tracked(normal(from), normal(to), [&] { return target_.link(from, to); });
}

SysResult<void> FaultEnv::linkat(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to) {
    MutexLock lock(mutex_);
    return link_tracked(path_at(from_dir, from), path_at(to_dir, to),
                        [&] { return target_.linkat(from_dir, from, to_dir, to); });
}

template <class Link>
SysResult<void> FaultEnv::link_tracked(const std::string& a, const std::string& b, Link do_link) {
    // As with a rename, faults match the new name.
    if (int e = check(EnvOp::kLink, b)) return std::unexpected(e);
    auto linked = do_link();
    if (!linked) return linked;
    // The new name takes over the content that would survive under the old one, not data still
    // unflushed.
    if (auto state = durable_state(a)) files_[b] = std::move(*state);
    pending_.push_back(PendingEntry{EntryKind::kCreate, b, {}, std::nullopt, {parent_dir(b)}});
    return linked;
}

SysResult<void> FaultEnv::mkdir(const std::string& path, mode_t mode) {
    MutexLock lock(mutex_);
    return mkdir_tracked(normal(path), [&] { return target_.mkdir(path, mode); });
}

SysResult<void> FaultEnv::mkdirat(int dir_fd, const std::string& name, mode_t mode) {
    MutexLock lock(mutex_);
    return mkdir_tracked(path_at(dir_fd, name),
                         [&] { return target_.mkdirat(dir_fd, name, mode); });
}

template <class Mkdir>
SysResult<void> FaultEnv::mkdir_tracked(const std::string& p, Mkdir do_mkdir) {
    if (int e = check(EnvOp::kMkdir, p)) return std::unexpected(e);
    auto made = do_mkdir();
    if (made)
        pending_.push_back(PendingEntry{EntryKind::kMkdir, p, {}, std::nullopt, {parent_dir(p)}});
    return made;
}

SysResult<std::vector<std::string>> FaultEnv::list_dir(const std::string& path) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kListDir, normal(path))) return std::unexpected(e);
    }
    return target_.list_dir(path);
}

SysResult<void> FaultEnv::access(const std::string& path, int mode) {
    {
        MutexLock lock(mutex_);
        // Raises the same counter as `stat`, so a test that fails the nth kStat must count both.
        if (int e = check(EnvOp::kStat, normal(path))) return std::unexpected(e);
    }
    return target_.access(path, mode);
}

SysResult<std::string> FaultEnv::canonical_path(const std::string& path) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kCanonicalPath, normal(path))) return std::unexpected(e);
    }
    return target_.canonical_path(path);
}

SysResult<std::vector<std::string>> FaultEnv::read_directory(int dir_fd) {
    {
        MutexLock lock(mutex_);
        // Uses `path_at` with an empty name, so a suffix fault also matches a folder descriptor
        // that was opened elsewhere.
        if (int e = check(EnvOp::kReadDir, path_at(dir_fd, {}))) return std::unexpected(e);
    }
    return target_.read_directory(dir_fd);
}

SysResult<std::vector<DirEntry>> FaultEnv::read_directory_entries(int dir_fd) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kReadDir, path_at(dir_fd, {}))) return std::unexpected(e);
    }
    return target_.read_directory_entries(dir_fd);
}

SysResult<size_t> FaultEnv::pread(int fd, void* buffer, size_t size, uint64_t offset) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kPread, path_of(fd))) return std::unexpected(e);
    }
    return target_.pread(fd, buffer, size, offset);
}

SysResult<std::string> FaultEnv::readlinkat(int dir_fd, const std::string& name) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kReadlink, path_at(dir_fd, name))) return std::unexpected(e);
    }
    return target_.readlinkat(dir_fd, name);
}

SysResult<int64_t> FaultEnv::file_system_type(int fd) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kFileSystemType, path_at(fd, {}))) return std::unexpected(e);
    }
    return target_.file_system_type(fd);
}

SysResult<long> FaultEnv::inode_flags(int fd) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kInodeFlags, path_at(fd, {}))) return std::unexpected(e);
    }
    return target_.inode_flags(fd);
}

SysResult<std::string> FaultEnv::current_dir() {
    {
        MutexLock lock(mutex_);
        // There is no path to match, so only faults without a suffix apply.
        if (int e = check(EnvOp::kCurrentDir, {})) return std::unexpected(e);
    }
    return target_.current_dir();
}

SysResult<void> FaultEnv::flock(int fd, int operation) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kFlock, path_at(fd, {}))) return std::unexpected(e);
    }
    // The lock is released before this call. Held across it, a blocking flock would keep out the
    // very thread whose unlock it waits for.
    return target_.flock(fd, operation);
}

SysResult<uint64_t> FaultEnv::available_bytes(const std::string& path) {
    {
        MutexLock lock(mutex_);
        if (int e = check(EnvOp::kAvailableBytes, normal(path))) return std::unexpected(e);
    }
    return target_.available_bytes(path);
}

void FaultEnv::crash_point(std::string_view step) {
    {
        MutexLock lock(mutex_);
        if (power_off_) return;
        // The target never hears of the step at which the power goes off, nor of any step after it
        // until `cut_power()`.
        if (cut_at_step_ && *cut_at_step_ == step) {
            power_off_ = true;
            return;
        }
    }
    target_.crash_point(step);
}

void FaultEnv::cut_power() {
    MutexLock lock(mutex_);
    // Must run before the records are cleared, as it works from them alone. Faults and call counts
    // are kept, so a persistent fault goes on failing calls after the power returns.
    rewind();
    // Closed directly, not through the target or the fault check. Callers must drop these
    // descriptor numbers, since the system may hand them out again.
    for (auto& [fd, desc] : descriptors_) ::close(fd);
    descriptors_.clear();
    files_.clear();
    pending_.clear();
    cut_at_step_.reset();
    power_off_ = false;
}

void FaultEnv::rewind() {
    // File data first, under the names the files have now; then the folder
    // entries, newest first, which carry the files back to their old names.
    for (const auto& [path, state] : files_) {
        // A file with no change since its last flush already holds its durable content and is left
        // alone.
        if (state.dirty) write_raw(path, state.durable, state.mode);
    }
    // Replacing cfg by way of tmp leaves "create tmp", then "rename tmp to cfg". Going backwards,
    // cfg becomes tmp again, the old cfg is written and tmp is removed. Going forwards, the
    // removal would find no tmp and the rename would then leave it behind.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        switch (it->kind) {
            case EntryKind::kCreate:
                ::unlink(it->path.c_str());
                break;
            case EntryKind::kMkdir: {
                std::error_code ignored;
                // The whole tree goes, including files that were flushed inside it: without its
                // own entry the folder cannot be reached after a power cut.
                std::filesystem::remove_all(it->path, ignored);
                break;
            }
            case EntryKind::kUnlink:
                // Brings back the last flushed content: a file flushed as "v1" and changed to "v2"
                // without a flush returns as "v1". Nothing is written if no regular file was
                // saved.
                if (it->replaced) write_raw(it->path, it->replaced->durable, it->replaced->mode);
                break;
            case EntryKind::kRename:
                ::rename(it->path.c_str(), it->from.c_str());
                // The replaced file is written after the move back; written earlier, it would
                // overwrite the file that still has to return to its old name.
                if (it->replaced) write_raw(it->path, it->replaced->durable, it->replaced->mode);
                break;
        }
    }
}

}  // namespace kelvra
