#pragma once
// The one seam through which the Core touches the file system and the clock.
//
// Every call is pure, so a new call makes each Env decide what it does.
// Production code uses `default_env()`. Tests derive from `Env` (or wrap
// `default_env()` with `ForwardingEnv`) to inject ENOSPC, EIO, a failing
// rename, a fixed clock, or a crash at a named step.
//
// Every call answers an errno value on failure. Paths holding a NUL byte are
// refused with EINVAL before they reach the kernel.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

template <class T>
using SysResult = std::expected<T, int>;  // errno on failure

// One entry of a folder listing with its kind as the folder records it
// (d_type: DT_DIR, DT_REG, DT_LNK...; DT_UNKNOWN where the file system does
// not say, and then only a stat can tell).
struct DirEntry {
    std::string name;
    unsigned char type = 0;
};

class Env {
  public:
    virtual ~Env() = default;

    // open(2) with O_CLOEXEC added; answers the descriptor.
    [[nodiscard]] virtual SysResult<int> open(const std::string& path, int flags,
                                              mode_t mode = 0600) = 0;
    [[nodiscard]] virtual SysResult<size_t> read(int fd, void* buffer, size_t size) = 0;
    [[nodiscard]] virtual SysResult<size_t> write(int fd, const void* data, size_t size) = 0;
    [[nodiscard]] virtual SysResult<void> fsync(int fd) = 0;
    // Starts writing the file's changed bytes to the disk and does not wait
    // for them, nor flush the disk's cache or the file's metadata: nothing is
    // durable until `fsync`, but a journaling file system's next commit then
    // carries the bytes, so a later `fsync` of this file finds little left to
    // do (sync_file_range).
    [[nodiscard]] virtual SysResult<void> write_back(int fd) = 0;
    [[nodiscard]] virtual SysResult<void> ftruncate(int fd, uint64_t size) = 0;
    [[nodiscard]] virtual SysResult<struct stat> fstat(int fd) = 0;
    [[nodiscard]] virtual SysResult<void> close(int fd) = 0;

    [[nodiscard]] virtual SysResult<struct stat> lstat(const std::string& path) = 0;
    [[nodiscard]] virtual SysResult<struct stat> stat(const std::string& path) = 0;
    [[nodiscard]] virtual SysResult<void> rename(const std::string& from,
                                                 const std::string& to) = 0;
    [[nodiscard]] virtual SysResult<void> unlink(const std::string& path) = 0;
    [[nodiscard]] virtual SysResult<void> mkdir(const std::string& path, mode_t mode) = 0;

    // link(2): a second name for a file, never following a final link.
    [[nodiscard]] virtual SysResult<void> link(const std::string& from, const std::string& to) = 0;
    // flock(2) on an open descriptor.
    [[nodiscard]] virtual SysResult<void> flock(int fd, int operation) = 0;
    // statvfs(3): the space available to this user on the volume, in bytes.
    [[nodiscard]] virtual SysResult<uint64_t> available_bytes(const std::string& path) = 0;

    // Whole seconds since 1970 (0 before it).
    [[nodiscard]] virtual int64_t now_unix() = 0;

    // openat(2) with O_CLOEXEC added: `name` is resolved relative to the
    // opened folder `dir_fd`, so a walk that opens one component at a time
    // cannot be led elsewhere by a link swapped into a parent.
    [[nodiscard]] virtual SysResult<int> openat(int dir_fd, const std::string& name, int flags,
                                                mode_t mode = 0600) = 0;
    // openat2(2) with O_CLOEXEC added that fails with ELOOP rather than
    // follow a symbolic link anywhere in `path` (RESOLVE_NO_SYMLINKS);
    // ENOSYS where the kernel has no openat2.
    [[nodiscard]] virtual SysResult<int> openat_without_links(int dir_fd, const std::string& path,
                                                              int flags) = 0;
    // readlinkat(2): the target text of a link; an empty `name` reads the
    // link that `dir_fd` itself was opened on (O_PATH | O_NOFOLLOW).
    [[nodiscard]] virtual SysResult<std::string> readlinkat(int dir_fd,
                                                            const std::string& name) = 0;
    // fstatfs(2): the file system type of an open descriptor (f_type).
    [[nodiscard]] virtual SysResult<int64_t> file_system_type(int fd) = 0;
    // ioctl(FS_IOC_GETFLAGS) on a descriptor opened for reading.
    [[nodiscard]] virtual SysResult<long> inode_flags(int fd) = 0;
    // getcwd(3): the process's current folder.
    [[nodiscard]] virtual SysResult<std::string> current_dir() = 0;
    // The names in a folder, "." and ".." left out, in the system's order.
    [[nodiscard]] virtual SysResult<std::vector<std::string>> list_dir(const std::string& path) = 0;
    // The entry names of an opened folder in the order the system lists them,
    // without "." and "..". The descriptor stays open and owned by the caller.
    [[nodiscard]] virtual SysResult<std::vector<std::string>> read_directory(int dir_fd) = 0;
    // The entries of an opened folder with their kinds, "." and ".." left out,
    // read on from the descriptor's position (getdents64, no second
    // descriptor). The descriptor stays open and owned by the caller.
    [[nodiscard]] virtual SysResult<std::vector<DirEntry>> read_directory_entries(int dir_fd) = 0;
    // fstatat(2) of `name` in the opened folder `dir_fd`, not following a
    // final link.
    [[nodiscard]] virtual SysResult<struct stat> lstat_at(int dir_fd, const std::string& name) = 0;
    // pread(2): reads at `offset` and leaves the descriptor's position alone,
    // so threads can share one descriptor.
    [[nodiscard]] virtual SysResult<size_t> pread(int fd, void* buffer, size_t size,
                                                  uint64_t offset) = 0;
    // rename(2) that fails with EEXIST instead of replacing an existing entry
    // (renameat2 with RENAME_NOREPLACE), so a commit never overwrites.
    [[nodiscard]] virtual SysResult<void> rename_noreplace(const std::string& from,
                                                           const std::string& to) = 0;
    // realpath(3): the absolute path with every link resolved.
    [[nodiscard]] virtual SysResult<std::string> canonical_path(const std::string& path) = 0;
    // access(2): whether this process may use `path` as `mode` asks (X_OK...).
    [[nodiscard]] virtual SysResult<void> access(const std::string& path, int mode) = 0;
    // fchmod(2): sets the permission bits of an open file.
    [[nodiscard]] virtual SysResult<void> fchmod(int fd, mode_t mode) = 0;

    // The folder-relative forms of link, rename, unlink and mkdir. Each name
    // is one entry of the opened folder it is given with (`dir_fd`), so a
    // sequence of steps on one folder cannot be moved to another one by a
    // link swapped into a parent between two calls. Final links are never
    // followed.
    // linkat(2) without AT_SYMLINK_FOLLOW: EEXIST when `to` exists.
    [[nodiscard]] virtual SysResult<void> linkat(int from_dir, const std::string& from, int to_dir,
                                                 const std::string& to) = 0;
    // renameat(2): replaces an existing `to`.
    [[nodiscard]] virtual SysResult<void> renameat(int from_dir, const std::string& from,
                                                   int to_dir, const std::string& to) = 0;
    // renameat2(2) with RENAME_NOREPLACE: EEXIST when `to` exists; EINVAL,
    // ENOSYS or EOPNOTSUPP where the file system does not know the flag (see
    // `rename_without_replace_at`).
    [[nodiscard]] virtual SysResult<void> renameat_noreplace(int from_dir, const std::string& from,
                                                             int to_dir, const std::string& to) = 0;
    // unlinkat(2); `flags` 0 for a file, AT_REMOVEDIR for an empty folder.
    [[nodiscard]] virtual SysResult<void> unlinkat(int dir_fd, const std::string& name,
                                                   int flags) = 0;
    // mkdirat(2).
    [[nodiscard]] virtual SysResult<void> mkdirat(int dir_fd, const std::string& name,
                                                  mode_t mode) = 0;

    // A named step of a durable sequence. The process ends at once with
    // status 137 when KELVRA_CRASH_AT names this step (for crash tests), and
    // stops (SIGSTOP) when KELVRA_STOP_AT names it, so that a test can act
    // at that step before it continues the process.
    virtual void crash_point(std::string_view step) = 0;
};

// The real system.
Env& default_env();

// Closes a descriptor through its Env on every path out of a scope.
class FdCloser {
  public:
    FdCloser(Env& env, int fd) : env_(env), fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) (void)env_.close(fd_);
    }
    // Closes now and answers the result (a failed close can mean lost data).
    [[nodiscard]] SysResult<void> close() {
        const int fd = fd_;
        fd_ = -1;
        return env_.close(fd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

  private:
    Env& env_;
    int fd_;
};

// Passes every call to another Env; override only what a test changes.
class ForwardingEnv : public Env {
  public:
    explicit ForwardingEnv(Env& target) : target_(target) {}
    [[nodiscard]] SysResult<int> open(const std::string& p, int f, mode_t m = 0600) override {
        return target_.open(p, f, m);
    }
    [[nodiscard]] SysResult<size_t> read(int fd, void* b, size_t n) override {
        return target_.read(fd, b, n);
    }
    [[nodiscard]] SysResult<size_t> write(int fd, const void* d, size_t n) override {
        return target_.write(fd, d, n);
    }
    [[nodiscard]] SysResult<void> fsync(int fd) override { return target_.fsync(fd); }
    [[nodiscard]] SysResult<void> write_back(int fd) override { return target_.write_back(fd); }
    [[nodiscard]] SysResult<void> ftruncate(int fd, uint64_t n) override {
        return target_.ftruncate(fd, n);
    }
    [[nodiscard]] SysResult<struct stat> fstat(int fd) override { return target_.fstat(fd); }
    [[nodiscard]] SysResult<void> close(int fd) override { return target_.close(fd); }
    [[nodiscard]] SysResult<struct stat> lstat(const std::string& p) override {
        return target_.lstat(p);
    }
    [[nodiscard]] SysResult<struct stat> stat(const std::string& p) override {
        return target_.stat(p);
    }
    [[nodiscard]] SysResult<void> rename(const std::string& a, const std::string& b) override {
        return target_.rename(a, b);
    }
    [[nodiscard]] SysResult<void> unlink(const std::string& p) override {
        return target_.unlink(p);
    }
    [[nodiscard]] SysResult<void> mkdir(const std::string& p, mode_t m) override {
        return target_.mkdir(p, m);
    }
    [[nodiscard]] int64_t now_unix() override { return target_.now_unix(); }
    [[nodiscard]] SysResult<int> openat(int d, const std::string& n, int f,
                                        mode_t m = 0600) override {
        return target_.openat(d, n, f, m);
    }
    [[nodiscard]] SysResult<int> openat_without_links(int d, const std::string& p, int f) override {
        return target_.openat_without_links(d, p, f);
    }
    [[nodiscard]] SysResult<std::string> readlinkat(int d, const std::string& n) override {
        return target_.readlinkat(d, n);
    }
    [[nodiscard]] SysResult<int64_t> file_system_type(int fd) override {
        return target_.file_system_type(fd);
    }
    [[nodiscard]] SysResult<long> inode_flags(int fd) override { return target_.inode_flags(fd); }
    [[nodiscard]] SysResult<std::string> current_dir() override { return target_.current_dir(); }
    [[nodiscard]] SysResult<std::vector<std::string>> list_dir(const std::string& p) override {
        return target_.list_dir(p);
    }
    [[nodiscard]] SysResult<std::vector<std::string>> read_directory(int d) override {
        return target_.read_directory(d);
    }
    [[nodiscard]] SysResult<std::vector<DirEntry>> read_directory_entries(int d) override {
        return target_.read_directory_entries(d);
    }
    [[nodiscard]] SysResult<struct stat> lstat_at(int d, const std::string& n) override {
        return target_.lstat_at(d, n);
    }
    [[nodiscard]] SysResult<size_t> pread(int fd, void* b, size_t n, uint64_t o) override {
        return target_.pread(fd, b, n, o);
    }
    [[nodiscard]] SysResult<void> rename_noreplace(const std::string& a,
                                                   const std::string& b) override {
        return target_.rename_noreplace(a, b);
    }
    [[nodiscard]] SysResult<std::string> canonical_path(const std::string& p) override {
        return target_.canonical_path(p);
    }
    [[nodiscard]] SysResult<void> access(const std::string& p, int m) override {
        return target_.access(p, m);
    }
    [[nodiscard]] SysResult<void> fchmod(int fd, mode_t m) override {
        return target_.fchmod(fd, m);
    }
    [[nodiscard]] SysResult<void> linkat(int fd, const std::string& a, int td,
                                         const std::string& b) override {
        return target_.linkat(fd, a, td, b);
    }
    [[nodiscard]] SysResult<void> renameat(int fd, const std::string& a, int td,
                                           const std::string& b) override {
        return target_.renameat(fd, a, td, b);
    }
    [[nodiscard]] SysResult<void> renameat_noreplace(int fd, const std::string& a, int td,
                                                     const std::string& b) override {
        return target_.renameat_noreplace(fd, a, td, b);
    }
    [[nodiscard]] SysResult<void> unlinkat(int d, const std::string& n, int f) override {
        return target_.unlinkat(d, n, f);
    }
    [[nodiscard]] SysResult<void> mkdirat(int d, const std::string& n, mode_t m) override {
        return target_.mkdirat(d, n, m);
    }
    void crash_point(std::string_view step) override { target_.crash_point(step); }
    [[nodiscard]] SysResult<void> link(const std::string& a, const std::string& b) override {
        return target_.link(a, b);
    }
    [[nodiscard]] SysResult<void> flock(int fd, int op) override { return target_.flock(fd, op); }
    [[nodiscard]] SysResult<uint64_t> available_bytes(const std::string& p) override {
        return target_.available_bytes(p);
    }

  protected:
    Env& target_;
};

// ---- helpers built on the seam -------------------------------------------

// The folder part of a path ("." when it has none).
std::string parent_dir(const std::string& path);

// Creates the folder and every missing parent with mode 0700; an existing
// folder is fine and keeps its mode.
[[nodiscard]] SysResult<void> create_dirs(Env& env, const std::string& path);

// Flushes a folder's entry list (after a create, rename or unlink).
[[nodiscard]] SysResult<void> fsync_dir(Env& env, const std::string& dir);

// Whether a failed renameat2 flag means the file system does not know the
// flag (FUSE, NFS and older kernels), not that the rename itself failed.
[[nodiscard]] bool rename_flag_refused(int error_number);

// Moves `from` to `to` only when `to` does not exist (EEXIST otherwise).
// Where the file system refuses RENAME_NOREPLACE, a file gets its new name
// as a second hard link and loses the old one (linkat refuses an existing
// `to` just as the flag would); a folder, or a file system without hard
// links, is renamed after a check that `to` is absent, which holds as long
// as nobody else creates `to` meanwhile (the Core's own stores and
// workspace steps run under its locks).
[[nodiscard]] SysResult<void> rename_without_replace_at(Env& env, int from_dir,
                                                        const std::string& from, int to_dir,
                                                        const std::string& to);
// The same by path, for the Core's own folders.
[[nodiscard]] SysResult<void> rename_without_replace(Env& env, const std::string& from,
                                                     const std::string& to);

// Writes every byte, retrying short writes and EINTR.
[[nodiscard]] SysResult<void> write_all(Env& env, int fd, std::string_view data);

enum class ReadError { kSystem, kTooLarge, kNotRegular };
struct FileReadFailure {
    ReadError kind;
    int error_number = 0;  // for kSystem
};

// Reads a regular file (not following a final symbolic link) of at most
// `limit` bytes: it reads at most limit + 1 bytes and answers kTooLarge when
// there are more.
[[nodiscard]] std::expected<std::string, FileReadFailure> read_regular_file(Env& env,
                                                                            const std::string& path,
                                                                            uint64_t limit);
// Whether a file whose metadata already gives more than the limit is
// refused before a byte of it is read, or only once the bounded read finds
// more (a file whose metadata does not tell its length, as in /proc).
enum class SizeCheck { kWhileReading, kBeforeReading };
// The same for a file the caller opened itself (read-only, O_NOFOLLOW):
// `opened` is the open's result, ELOOP meaning a link stood at the name. The
// descriptor is closed here.
[[nodiscard]] std::expected<std::string, FileReadFailure> read_regular_opened(
    Env& env, SysResult<int> opened, uint64_t limit, SizeCheck check = SizeCheck::kWhileReading);
// The same bounded read, handed to `consume` piece by piece through one
// buffer on the stack instead of gathered into a string, for a caller that
// only hashes or compares what it reads: memory taken for a whole file and
// given back at once costs page faults each time, where a flush may cost
// less. Nothing past `limit` is handed over. Answers the bytes read.
[[nodiscard]] std::expected<uint64_t, FileReadFailure> read_regular_opened_in_pieces(
    Env& env, SysResult<int> opened, uint64_t limit,
    const std::function<void(std::string_view)>& consume);

// The text for a failed `read_regular_file`: `prefix` followed by "not a
// regular file" or the system's error text; an oversized file answers
// `too_large` whole.
[[nodiscard]] std::string file_read_failure_text(std::string_view prefix,
                                                 const FileReadFailure& failure,
                                                 std::string_view too_large);
// "<prefix>file exceeds <limit> bytes", the usual `too_large` text.
[[nodiscard]] std::string file_exceeds_text(std::string_view prefix, uint64_t limit);

// Whether a path exists (lstat succeeds).
[[nodiscard]] bool path_exists(Env& env, const std::string& path);

}  // namespace kelvra
