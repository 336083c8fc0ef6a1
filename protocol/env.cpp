/*
 * Implements the `Env` interface over Linux system calls and builds the shared file routines on
 * top of it. `PosixEnv` turns each call into a value or an errno number and keeps no state between
 * file calls. The free routines below take an `Env&`, so they run over whichever implementation
 * the caller passes: creating folders, moving without replacing, writing in full, and reading
 * regular files up to a limit. Reads go through one sequence: open, check the metadata of the open
 * descriptor, then read until the end or one byte past the limit.
 */
#include "protocol/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// A C string ends at its first NUL, so a path such as "a\0b" would reach the kernel as "a" and
// name another file. The path methods answer EINVAL for it instead.
bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// The system-call implementation of `Env`. Descriptors it opens carry O_CLOEXEC, so programs
// started later do not inherit them. Methods that can block for long, such as `open`, `read` and
// `flock`, start again after EINTR, so their callers do not see a signal as a failure.
class PosixEnv final : public Env {
  public:
    SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
        if (has_nul(path)) return std::unexpected(EINVAL);
        int fd;
        do {
            fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return std::unexpected(errno);
        return fd;
    }
    // Answers how many bytes arrived, which may be fewer than `size`; 0 for a non-zero `size`
    // means the end of the file.
    SysResult<size_t> read(int fd, void* buffer, size_t size) override {
        for (;;) {
            const ssize_t n = ::read(fd, buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return std::unexpected(errno);
        }
    }
    // May write only part of the data. Callers that need all of it go through `write_all`.
    SysResult<size_t> write(int fd, const void* data, size_t size) override {
        for (;;) {
            const ssize_t n = ::write(fd, data, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return std::unexpected(errno);
        }
    }
    SysResult<void> fsync(int fd) override {
        if (::fsync(fd) != 0) return std::unexpected(errno);
        return {};
    }
    // Starts writing the file's dirty pages and does not wait for them; offset 0 with length 0
    // covers the file to its end. It flushes no metadata and promises no durability, so it cannot
    // stand in for `fsync`.
    SysResult<void> write_back(int fd) override {
        if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return std::unexpected(errno);
        return {};
    }
    SysResult<void> ftruncate(int fd, uint64_t size) override {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return std::unexpected(errno);
        return {};
    }
    SysResult<struct stat> fstat(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(errno);
        return st;
    }
    SysResult<void> close(int fd) override {
        // The descriptor is gone even when close reports EINTR.
        if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno);
        return {};
    }
    // Describes a symbolic link itself, whereas `stat` below follows it. A dangling link therefore
    // succeeds here and gives ENOENT there.
    SysResult<struct stat> lstat(const std::string& path) override {
        if (has_nul(path)) return std::unexpected(EINVAL);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
        return st;
    }
    SysResult<struct stat> stat(const std::string& path) override {
        if (has_nul(path)) return std::unexpected(EINVAL);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
        return st;
    }
    // Replaces an existing target file in one step. Use `rename_noreplace` or
    // `rename_without_replace` where the target must survive.
    SysResult<void> rename(const std::string& from, const std::string& to) override {
        if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
        return {};
    }
    SysResult<void> unlink(const std::string& path) override {
        if (has_nul(path)) return std::unexpected(EINVAL);
        if (::unlink(path.c_str()) != 0) return std::unexpected(errno);
        return {};
    }
    SysResult<void> mkdir(const std::string& path, mode_t mode) override {
        if (has_nul(path)) return std::unexpected(EINVAL);
        if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(errno);
        return {};
    }
    // Whole seconds since the epoch; a failed or negative clock reading becomes 0.
    int64_t now_unix() override {
        const std::time_t t = std::time(nullptr);
        return t < 0 ? 0 : static_cast<int64_t>(t);
    }
    SysResult<void> link(const std::string& from, const std::string& to) override;
    SysResult<void> flock(int fd, int operation) override;
    SysResult<uint64_t> available_bytes(const std::string& path) override;
    SysResult<int> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override;
    SysResult<int> openat_without_links(int dir_fd, const std::string& path, int flags) override;
    SysResult<std::string> readlinkat(int dir_fd, const std::string& name) override;
    SysResult<int64_t> file_system_type(int fd) override;
    SysResult<long> inode_flags(int fd) override;
    SysResult<std::string> current_dir() override;
    SysResult<std::vector<std::string>> list_dir(const std::string& path) override;
    SysResult<std::vector<std::string>> read_directory(int dir_fd) override;
    SysResult<std::vector<DirEntry>> read_directory_entries(int dir_fd) override;
    SysResult<struct stat> lstat_at(int dir_fd, const std::string& name) override;
    SysResult<size_t> pread(int fd, void* buffer, size_t size, uint64_t offset) override;
    SysResult<void> rename_noreplace(const std::string& from, const std::string& to) override;
    SysResult<std::string> canonical_path(const std::string& path) override;
    SysResult<void> access(const std::string& path, int mode) override;
    SysResult<void> fchmod(int fd, mode_t mode) override;
    SysResult<void> linkat(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) override;
    SysResult<void> renameat(int from_dir, const std::string& from, int to_dir,
                             const std::string& to) override;
    SysResult<void> renameat_noreplace(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to) override;
    SysResult<void> unlinkat(int dir_fd, const std::string& name, int flags) override;
    SysResult<void> mkdirat(int dir_fd, const std::string& name, mode_t mode) override;
    void crash_point(std::string_view step) override;
};

}  // namespace

SysResult<void> PosixEnv::link(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

// Waits for the lock unless `operation` contains LOCK_NB, in which case a lock held elsewhere
// comes back as EWOULDBLOCK. The lock belongs to the open file description and goes when its last
// descriptor is closed.
SysResult<void> PosixEnv::flock(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return {};
        if (errno != EINTR) return std::unexpected(errno);
    }
}

SysResult<uint64_t> PosixEnv::available_bytes(const std::string& path) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(errno);
    // `f_bavail` counts the blocks open to unprivileged users, which can be fewer than the free
    // ones, in units of `f_frsize`: 1000 blocks of 4096 bytes give 4096000.
    const uint64_t blocks = info.f_bavail;
    const uint64_t size = info.f_frsize;
    // Dividing first finds an overflow before the product could wrap to a small number; the answer
    // is then the largest value. The test for 0 guards the division.
    if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
    return blocks * size;
}

SysResult<int> PosixEnv::openat(int dir_fd, const std::string& name, int flags, mode_t mode) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    int fd;
    do {
        fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

// Unlike O_NOFOLLOW, which looks at the last component only, RESOLVE_NO_SYMLINKS refuses a
// symbolic link anywhere in `path` with ELOOP. A kernel without openat2 answers ENOSYS, which goes
// to the caller; there is no fallback to a plain `openat`.
SysResult<int> PosixEnv::openat_without_links(int dir_fd, const std::string& path, int flags) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno);
    return static_cast<int>(fd);
}

SysResult<std::string> PosixEnv::readlinkat(int dir_fd, const std::string& name) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    // readlinkat neither ends the text with a NUL nor says that it was cut, so only a result
    // shorter than the buffer is known to be whole. The buffer grows from 256 to 1024, 4096 and
    // 16384 bytes; a link text of exactly 256 bytes already takes a second round.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        // Filled the buffer: the text may have been cut; no link text is
        // longer than a path may be.
        if (target.size() > PATH_MAX) return std::unexpected(ENAMETOOLONG);
        target.resize(target.size() * 4);
    }
}

SysResult<int64_t> PosixEnv::file_system_type(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return std::unexpected(errno);
    return static_cast<int64_t>(fs.f_type);
}

SysResult<long> PosixEnv::inode_flags(int fd) {
    // The kernel writes an int for this request, although its macro is declared with long. The
    // value is widened only afterwards.
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return std::unexpected(errno);
    return static_cast<long>(flags);
}

SysResult<std::string> PosixEnv::current_dir() {
    // With a null buffer glibc allocates one of the needed size, which must be released with free;
    // the smart pointer does so on return.
    std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
    if (!dir) return std::unexpected(errno);
    return std::string(dir.get());
}

namespace {

// Every name of an open folder but "." and ".."; closes the folder.
SysResult<std::vector<std::string>> read_names(DIR* dir) {
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Only clearing it before each call tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            // Saved before closedir, which may change errno. After an error the names read so far
            // are dropped, so a partial listing is never taken for a whole one.
            const int error = errno;
            ::closedir(dir);
            if (error != 0) return std::unexpected(error);
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
}

}  // namespace

SysResult<std::vector<std::string>> PosixEnv::list_dir(const std::string& path) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(errno);
    return read_names(dir);
}

// The duplicate shares its read position with `dir_fd`, so the folder is rewound before listing;
// otherwise a descriptor that had been read before would seem empty. For the same reason the
// caller's descriptor stands at the end afterwards.
SysResult<std::vector<std::string>> PosixEnv::read_directory(int dir_fd) {
    // fdopendir takes the descriptor over; list a duplicate so the caller's stays open.
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        // On failure fdopendir has not taken the duplicate over, so it is closed here, with errno
        // saved first.
        const int error = errno;
        ::close(copy);
        return std::unexpected(error);
    }
    ::rewinddir(dir);
    return read_names(dir);
}

// Reads the raw records to get each entry's type along with its name, without a call per file.
// Some file systems give DT_UNKNOWN as the type, so callers must be ready for it. Reading starts
// at the descriptor's current position and leaves it at the end.
SysResult<std::vector<DirEntry>> PosixEnv::read_directory_entries(int dir_fd) {
    std::vector<DirEntry> entries;
    // The records are read in place through a dirent64 pointer, so the buffer needs that type's
    // alignment.
    alignas(dirent64) char buffer[16384];
    for (;;) {
        const ssize_t got = ::getdents64(dir_fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) return entries;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            // Records vary in length, so `d_reclen` leads to the next one. Stepping on before the
            // test for "." and ".." lets `continue` skip an entry without staying on it.
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back(DirEntry{std::string(name), entry->d_type});
        }
    }
}

SysResult<struct stat> PosixEnv::lstat_at(int dir_fd, const std::string& name) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(errno);
    }
    return st;
}

SysResult<size_t> PosixEnv::pread(int fd, void* buffer, size_t size, uint64_t offset) {
    // An offset above the largest `off_t` would turn negative in the cast below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(EINVAL);
    }
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    return static_cast<size_t>(n);
}

// The kernel checks for the target and renames in one step, answering EEXIST when `to` is taken.
// Not every file system supports the flag; `rename_without_replace` adds a fallback for those.
SysResult<void> PosixEnv::rename_noreplace(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> PosixEnv::access(const std::string& path, int mode) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    if (::access(path.c_str(), mode) != 0) return std::unexpected(errno);
    return {};
}

// Resolves links, "." and ".." into an absolute path. Every component has to exist, so a file
// still to be created gives ENOENT.
SysResult<std::string> PosixEnv::canonical_path(const std::string& path) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(errno);
    std::string out(resolved);
    std::free(resolved);
    return out;
}

SysResult<void> PosixEnv::fchmod(int fd, mode_t mode) {
    if (::fchmod(fd, mode) != 0) return std::unexpected(errno);
    return {};
}

// Flags of 0 mean that when `from` is a symbolic link, the new name refers to the link itself and
// not to its target.
SysResult<void> PosixEnv::linkat(int from_dir, const std::string& from, int to_dir,
                                 const std::string& to) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> PosixEnv::renameat(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

SysResult<void> PosixEnv::renameat_noreplace(int from_dir, const std::string& from, int to_dir,
                                             const std::string& to) {
    if (has_nul(from) || has_nul(to)) return std::unexpected(EINVAL);
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

// With `flags` 0 this removes a file or link; AT_REMOVEDIR makes it remove an empty folder.
SysResult<void> PosixEnv::unlinkat(int dir_fd, const std::string& name, int flags) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0) return std::unexpected(errno);
    return {};
}

SysResult<void> PosixEnv::mkdirat(int dir_fd, const std::string& name, mode_t mode) {
    if (has_nul(name)) return std::unexpected(EINVAL);
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0) return std::unexpected(errno);
    return {};
}

// Lets a run end or pause at a named step, chosen by environment variables. Each variable is read
// once, at the first call, so later changes have no effect. `_exit` runs no destructors or exit
// handlers and flushes no stdio buffers, so files stay as the step left them; SIGSTOP holds the
// process until it gets SIGCONT.
void PosixEnv::crash_point(std::string_view step) {
    static const char* target = std::getenv("KELVRA_CRASH_AT");
    if (target != nullptr && step == target) {
        ::_exit(137);
    }
    static const char* stop = std::getenv("KELVRA_STOP_AT");
    if (stop != nullptr && step == stop) {
        (void)::raise(SIGSTOP);
    }
}

// One instance for the whole process, built on first use; the caller must not delete it.
Env& default_env() {
    static PosixEnv env;
    return env;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives "." and "a/b/" gives
// "a/b".
std::string parent_dir(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates the missing folders from the top down by calling itself for the parent first. For
// "x/y/z" with nothing there, it descends to "x", whose parent "." ends the recursion, and then
// makes "x", "x/y" and "x/y/z". An existing path succeeds only when it is a folder or a link to
// one, and its mode is left as it is.
SysResult<void> create_dirs(Env& env, const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    if (path.empty()) return std::unexpected(ENOENT);
    auto st = env.stat(path);
    if (st) {
        if (S_ISDIR(st->st_mode)) return {};
        return std::unexpected(ENOTDIR);
    }
    if (st.error() != ENOENT) return std::unexpected(st.error());
    const std::string parent = parent_dir(path);
    if (parent != path && parent != "." && parent != "/") {
        auto made = create_dirs(env, parent);
        if (!made) return made;
    }
    auto made = env.mkdir(path, 0700);
    if (!made && made.error() != EEXIST) return made;
    // EEXIST after the first look said ENOENT means that another process made the path meanwhile,
    // that a trailing slash let the parent call make it, or that a dangling link holds the name.
    // The second look accepts a folder and fails for the rest.
    if (!made) {
        auto again = env.stat(path);
        if (!again) return std::unexpected(again.error());
        if (!S_ISDIR(again->st_mode)) return std::unexpected(ENOTDIR);
    }
    return {};
}

// Flushes the folder's own entries. Syncing a file does not by itself make its name durable, so a
// creation or rename that must survive a power loss needs this on the parent folder as well.
SysResult<void> fsync_dir(Env& env, const std::string& dir) {
    auto fd = env.open(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    auto synced = env.fsync(*fd);
    // Only the flush can lose data; closing a read-only folder cannot.
    (void)env.close(*fd);
    return synced;
}

// These errors can mean that the kernel or file system does not know the flag. EINVAL has other
// causes too, such as a NUL in a path, but then the fallback's link call fails with EINVAL again
// and that error is returned.
bool rename_flag_refused(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

namespace {

// The fallback of a refused RENAME_NOREPLACE, over any pair of a link, a
// rename and an existence check.
template <class Link, class Unlink, class Exists, class Rename>
SysResult<void> move_without_flag(Link link, Unlink unlink, Exists exists, Rename rename) {
    // Creating a hard link fails with EEXIST when the target name is taken, so this step never
    // replaces a file.
    auto linked = link();
    if (linked) {
        // Both names now hold the file; dropping the old one finishes the move.
        // Should that fail, the file is whole under both names, and the
        // caller's error path (or recovery) treats the old name as it
        // would any left-over.
        return unlink();
    }
    // A folder, or a file system without hard links.
    if (linked.error() == EEXIST) return linked;
    // Only errors that say a hard link is impossible here lead on to the check and rename. Others,
    // such as ENOSPC or EACCES, are final.
    if (linked.error() != EPERM && linked.error() != EOPNOTSUPP && linked.error() != EXDEV &&
        linked.error() != EMLINK && linked.error() != ENOSYS) {
        return linked;
    }
    // Both callers pass an lstat, so even a dangling link counts as present. Only ENOENT shows
    // that the name is free; if the look itself fails, nothing is renamed.
    auto present = exists();
    if (present) return std::unexpected(EEXIST);
    if (present.error() != ENOENT) return std::unexpected(present.error());
    return rename();
}

// Why a file that was to be read could not be opened: a link where a file
// was expected is not a regular file.
FileReadFailure open_failure(int error) {
    // Opening with O_NOFOLLOW reports a link in the last place as ELOOP.
    if (error == ELOOP) return FileReadFailure{ReadError::kNotRegular, 0};
    return FileReadFailure{ReadError::kSystem, error};
}

// The metadata of the open `fd` when it is a regular file; else why it
// cannot be read as one.
std::expected<struct stat, FileReadFailure> regular_metadata(Env& env, int fd) {
    // Asking the descriptor rather than the path describes the very file that will be read, even
    // if the name has been given to another file since the open.
    auto st = env.fstat(fd);
    if (!st) return std::unexpected(FileReadFailure{ReadError::kSystem, st.error()});
    if (!S_ISREG(st->st_mode)) return std::unexpected(FileReadFailure{ReadError::kNotRegular, 0});
    return *st;
}

}  // namespace

// Moves `from` to `to` and answers EEXIST when `to` is taken. The flagged rename is tried first,
// and its result stands unless the flag itself was refused. Both names are relative to their
// folder descriptors.
SysResult<void> rename_without_replace_at(Env& env, int from_dir, const std::string& from,
                                          int to_dir, const std::string& to) {
    auto renamed = env.renameat_noreplace(from_dir, from, to_dir, to);
    if (renamed || !rename_flag_refused(renamed.error())) return renamed;
    return move_without_flag([&] { return env.linkat(from_dir, from, to_dir, to); },
                             [&] { return env.unlinkat(from_dir, from, 0); },
                             [&] { return env.lstat_at(to_dir, to); },
                             [&] { return env.renameat(from_dir, from, to_dir, to); });
}

SysResult<void> rename_without_replace(Env& env, const std::string& from, const std::string& to) {
    auto renamed = env.rename_noreplace(from, to);
    if (renamed || !rename_flag_refused(renamed.error())) return renamed;
    return move_without_flag([&] { return env.link(from, to); }, [&] { return env.unlink(from); },
                             [&] { return env.lstat(to); }, [&] { return env.rename(from, to); });
}

// Repeats short writes until all the data is out; empty data makes no call. After an error part of
// the data may already be in the file.
SysResult<void> write_all(Env& env, int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        auto n = env.write(fd, data.data() + done, data.size() - done);
        if (!n) return std::unexpected(n.error());
        // A write of 0 bytes makes no progress and would keep the loop running for ever, so it
        // counts as an I/O error.
        if (*n == 0) return std::unexpected(EIO);
        done += *n;
    }
    return {};
}

std::expected<std::string, FileReadFailure> read_regular_file(Env& env, const std::string& path,
                                                              uint64_t limit) {
    // O_NOFOLLOW turns away a link in the last component. O_NONBLOCK keeps the open from waiting
    // for a writer when the path is a FIFO, which the metadata check then refuses as not regular.
    return read_regular_opened(env, env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), limit);
}

// Takes the result of an open and owns the descriptor from then on, so the caller must not close
// it. `limit` is the largest size accepted: a file of exactly that many bytes is read. `check`
// decides whether the size in the metadata may refuse the file before any reading; the bytes
// actually read are checked either way.
std::expected<std::string, FileReadFailure> read_regular_opened(Env& env, SysResult<int> opened,
                                                                uint64_t limit, SizeCheck check) {
    if (!opened) return std::unexpected(open_failure(opened.error()));
    FdCloser closer{env, *opened};  // read-only: nothing to lose
    auto st = regular_metadata(env, *opened);
    if (!st) return std::unexpected(st.error());
    if (check == SizeCheck::kBeforeReading && st->st_size > 0 &&
        static_cast<uint64_t>(st->st_size) > limit) {
        return std::unexpected(FileReadFailure{ReadError::kTooLarge, 0});
    }
    // Read straight into the result: room for the size the metadata gave
    // plus one byte, so that the end shows as a read of 0 bytes, growing in
    // 64 KiB steps should the file have grown since.
    constexpr uint64_t kStep = 65536;
    // One byte beyond the limit is enough to show that a file is too large. With a limit of 100, a
    // file of 5000 bytes is read to byte 101 at most and then refused. Adding 1 to UINT64_MAX
    // would wrap to 0 and read nothing, so that limit stays as it is.
    const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    const uint64_t expected =
        sat::increment(static_cast<uint64_t>(std::max<off_t>(st->st_size, 0)));
    std::string out(static_cast<std::size_t>(std::min(cap, expected)), '\0');
    std::size_t used = 0;
    while (used < cap) {
        // The buffer is full but the end has not shown yet. This also covers files whose metadata
        // says 0 although they have content: they start with one byte of room, then get 65537.
        if (used == out.size()) {
            out.resize(static_cast<std::size_t>(std::min(cap, sat::add(used, kStep))));
        }
        auto n = env.read(*opened, out.data() + used, out.size() - used);
        if (!n) return std::unexpected(FileReadFailure{ReadError::kSystem, n.error()});
        if (*n == 0) break;
        used += *n;
    }
    // Drops the unused room, which still holds NUL bytes.
    out.resize(used);
    if (used > limit) return std::unexpected(FileReadFailure{ReadError::kTooLarge, 0});
    return out;
}

// Reads like `read_regular_opened`, but hands over pieces of at most 64 KiB and answers the total,
// so memory use does not grow with the file. `consume` may have had pieces before an error comes
// back, so the caller must discard what it built from them. An empty file succeeds with 0 and no
// call.
std::expected<uint64_t, FileReadFailure> read_regular_opened_in_pieces(
    Env& env, SysResult<int> opened, uint64_t limit,
    const std::function<void(std::string_view)>& consume) {
    if (!opened) return std::unexpected(open_failure(opened.error()));
    FdCloser closer{env, *opened};  // read-only: nothing to lose
    auto st = regular_metadata(env, *opened);
    if (!st) return std::unexpected(st.error());
    const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    std::array<char, 65536> buffer;
    uint64_t used = 0;
    while (used < cap) {
        // Never asks for more than one byte past the limit. With a limit of 100000 the first
        // request is for 65536 bytes and, if that is filled, the second for 34465.
        const auto want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), cap - used));
        auto n = env.read(*opened, buffer.data(), want);
        if (!n) return std::unexpected(FileReadFailure{ReadError::kSystem, n.error()});
        if (*n == 0) break;
        used += *n;
        // Checked before the hand-over, so `consume` never gets more than `limit` bytes in total.
        if (used > limit) return std::unexpected(FileReadFailure{ReadError::kTooLarge, 0});
        // The view points into the buffer that the next read overwrites, so `consume` must copy
        // whatever it wants to keep.
        consume(std::string_view(buffer.data(), *n));
    }
    return used;
}

// `too_large` is a complete message and goes out without `prefix`; `file_exceeds_text` builds one
// with it. `error_number` counts only for a system error.
std::string file_read_failure_text(std::string_view prefix, const FileReadFailure& failure,
                                   std::string_view too_large) {
    switch (failure.kind) {
        case ReadError::kTooLarge:
            return std::string(too_large);
        case ReadError::kNotRegular:
            return std::string(prefix) + "not a regular file";
        case ReadError::kSystem:
            break;
    }
    return std::string(prefix) + system_error_text(failure.error_number);
}

std::string file_exceeds_text(std::string_view prefix, uint64_t limit) {
    return std::string(prefix) + "file exceeds " + std::to_string(limit) + " bytes";
}

// Looks at the name itself, so a dangling link exists. False covers every failure of the look, not
// only ENOENT.
bool path_exists(Env& env, const std::string& path) {
    return env.lstat(path).has_value();
}

}  // namespace kelvra
