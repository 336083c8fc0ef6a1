#pragma once
// A test Env that fails chosen calls and simulates a power cut.
//
// Failing calls: `fail_nth(EnvOp::kRename, 2, EIO)` makes the second rename
// after the call fail with EIO without touching the disk. `fail_from` keeps
// failing from that call on (a full disk). A path suffix narrows a fault to
// the calls on matching paths; calls on a descriptor match the path it was
// opened with.
//
// Power cut: everything on disk when the Env is made counts as durable. From
// then on it remembers what a real disk could still lose:
//   - file data written since the file's last fsync through this Env;
//   - folder entries (create, rename, unlink, mkdir) made through this Env
//     and not followed by an fsync of the folder that holds them (both
//     folders for a rename).
// `cut_power()` rewinds the disk to that durable state: unflushed file data
// goes back to the last flushed content, unflushed entries are undone in
// reverse order. A power cut can also come in the middle of a sequence:
// `cut_power_at(step)` (at a crash point) or `fail_nth(op, n, 0,
// FaultAction::kPowerCut)` (before the nth call) turn the power off, after
// which every call fails with EIO and changes nothing, as for a dead machine,
// until `cut_power()` rewinds the disk and turns the power back on.
//
// Only calls made through this Env are tracked; files changed behind its back
// count as durable. Every call but the clock can be failed. Safe to share
// between threads.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/env.h"
#include "protocol/mutex.h"

namespace kelvra {

enum class EnvOp {
    kOpen,
    kRead,
    kWrite,
    kFsync,
    kFtruncate,
    kFstat,
    kClose,
    kLstat,  // lstat and lstat_at
    kStat,
    kRename,
    kUnlink,
    kMkdir,
    kLink,
    kListDir,
    kCanonicalPath,
    kFchmod,
    kReadDir,  // read_directory and read_directory_entries on a descriptor
    kPread,
    kReadlink,
    kFileSystemType,
    kInodeFlags,
    kCurrentDir,
    kFlock,
    kAvailableBytes,
    kWriteBack,
    kAny,  // a fault on every kind of call; counts all calls together
};

enum class FaultAction {
    kFail,      // the call answers the given errno and does nothing
    kPowerCut,  // the power goes off just before the call
};

class FaultEnv : public ForwardingEnv {
  public:
    explicit FaultEnv(Env& target);

    // The nth (1-based) matching call counted from now fails with `error`.
    void fail_nth(EnvOp op, uint64_t nth, int error, FaultAction action = FaultAction::kFail,
                  std::string path_suffix = {});
    // Every matching call from the nth on fails with `error`.
    void fail_from(EnvOp op, uint64_t nth, int error, std::string path_suffix = {});
    void clear_faults();

    // How many calls of a kind (kAny: of every kind) this Env has seen.
    [[nodiscard]] uint64_t calls(EnvOp op) const;
    // The kind of every call this Env has seen, in order.
    [[nodiscard]] std::vector<EnvOp> call_kinds() const;
    // Whether a call of this kind can change what is on disk. A power cut
    // just before a call that cannot leaves the same disk as a cut just
    // after the last one that could, so a test that cuts before every call
    // need only cut after each changing call (and before the first call).
    [[nodiscard]] static bool can_change_disk(EnvOp op);

    // Turns the power off when `crash_point(step)` is reached.
    void cut_power_at(std::string step);
    [[nodiscard]] bool power_is_off() const;

    // Rewinds the disk to what was durable, closes the descriptors still open
    // through this Env, forgets what it tracked, and turns the power on again.
    void cut_power();

    [[nodiscard]] SysResult<int> open(const std::string& path, int flags,
                                      mode_t mode = 0600) override;
    [[nodiscard]] SysResult<size_t> read(int fd, void* buffer, size_t size) override;
    [[nodiscard]] SysResult<size_t> write(int fd, const void* data, size_t size) override;
    [[nodiscard]] SysResult<void> fsync(int fd) override;
    // Makes nothing durable: what a power cut takes is unchanged.
    [[nodiscard]] SysResult<void> write_back(int fd) override;
    [[nodiscard]] SysResult<void> ftruncate(int fd, uint64_t size) override;
    [[nodiscard]] SysResult<struct stat> fstat(int fd) override;
    [[nodiscard]] SysResult<void> close(int fd) override;
    [[nodiscard]] SysResult<struct stat> lstat(const std::string& path) override;
    [[nodiscard]] SysResult<struct stat> stat(const std::string& path) override;
    [[nodiscard]] SysResult<void> rename(const std::string& from, const std::string& to) override;
    [[nodiscard]] SysResult<void> unlink(const std::string& path) override;
    [[nodiscard]] SysResult<void> mkdir(const std::string& path, mode_t mode) override;
    // A new name is a folder entry like a created file: lost in a power cut
    // until its folder is flushed.
    [[nodiscard]] SysResult<void> link(const std::string& from, const std::string& to) override;
    [[nodiscard]] SysResult<std::vector<std::string>> list_dir(const std::string& path) override;
    // Counted and failed as a rename (EnvOp::kRename); a power cut undoes it
    // like one.
    [[nodiscard]] SysResult<void> rename_noreplace(const std::string& from,
                                                   const std::string& to) override;
    [[nodiscard]] SysResult<std::string> canonical_path(const std::string& path) override;
    // Counted and failed as a stat (EnvOp::kStat).
    [[nodiscard]] SysResult<void> access(const std::string& path, int mode) override;
    [[nodiscard]] SysResult<void> fchmod(int fd, mode_t mode) override;
    [[nodiscard]] SysResult<std::vector<std::string>> read_directory(int dir_fd) override;
    [[nodiscard]] SysResult<std::vector<DirEntry>> read_directory_entries(int dir_fd) override;
    [[nodiscard]] SysResult<size_t> pread(int fd, void* buffer, size_t size,
                                          uint64_t offset) override;
    [[nodiscard]] SysResult<std::string> readlinkat(int dir_fd, const std::string& name) override;
    [[nodiscard]] SysResult<int64_t> file_system_type(int fd) override;
    [[nodiscard]] SysResult<long> inode_flags(int fd) override;
    [[nodiscard]] SysResult<std::string> current_dir() override;
    [[nodiscard]] SysResult<void> flock(int fd, int operation) override;
    [[nodiscard]] SysResult<uint64_t> available_bytes(const std::string& path) override;
    // The folder-relative calls count and fail as their path forms (an
    // openat as an open, a renameat as a rename...), and a power cut undoes
    // them the same way; a fault's path suffix matches the folder's path
    // joined with the name.
    [[nodiscard]] SysResult<int> openat(int dir_fd, const std::string& name, int flags,
                                        mode_t mode = 0600) override;
    [[nodiscard]] SysResult<int> openat_without_links(int dir_fd, const std::string& path,
                                                      int flags) override;
    [[nodiscard]] SysResult<struct stat> lstat_at(int dir_fd, const std::string& name) override;
    [[nodiscard]] SysResult<void> linkat(int from_dir, const std::string& from, int to_dir,
                                         const std::string& to) override;
    [[nodiscard]] SysResult<void> renameat(int from_dir, const std::string& from, int to_dir,
                                           const std::string& to) override;
    [[nodiscard]] SysResult<void> renameat_noreplace(int from_dir, const std::string& from,
                                                     int to_dir, const std::string& to) override;
    [[nodiscard]] SysResult<void> unlinkat(int dir_fd, const std::string& name, int flags) override;
    [[nodiscard]] SysResult<void> mkdirat(int dir_fd, const std::string& name,
                                          mode_t mode) override;
    void crash_point(std::string_view step) override;

  private:
    struct Fault {
        EnvOp op;
        uint64_t nth;
        int error;
        FaultAction action;
        std::string path_suffix;
        bool persistent;
        uint64_t seen = 0;
    };
    struct FileState {
        std::string durable;  // content after the last flush
        mode_t mode = 0600;
        bool dirty = false;
    };
    struct Descriptor {
        std::string path;  // empty once the file was unlinked
        bool is_dir = false;
    };
    enum class EntryKind { kCreate, kUnlink, kRename, kMkdir };
    struct PendingEntry {
        EntryKind kind;
        std::string path;                   // the created, removed or renamed-to entry
        std::string from;                   // rename source
        std::optional<FileState> replaced;  // durable file an unlink or rename removed
        std::set<std::string> unflushed_dirs;
    };

    // Counts the call and answers the errno it must fail with (EIO when the
    // power is off), or 0 to go ahead. Called with the lock held.
    int check(EnvOp op, const std::string& path) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    std::string path_of(int fd) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    // The path a folder descriptor stands for, joined with `name`: tracked
    // descriptors by the path they were opened at, others (and AT_FDCWD) as
    // the system names them.
    std::string path_at(int dir_fd, const std::string& name) const EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    std::optional<FileState> durable_state(const std::string& path) const
        EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    // Opens through `do_open` and tracks what the open creates or truncates.
    template <class Open>
    SysResult<int> open_tracked(const std::string& p, int flags, Open do_open)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    template <class Rename>
    SysResult<void> rename_tracked(const std::string& a, const std::string& b, bool replace,
                                   Rename do_rename) EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    template <class Unlink>
    SysResult<void> unlink_tracked(const std::string& p, Unlink do_unlink)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    template <class Link>
    SysResult<void> link_tracked(const std::string& a, const std::string& b, Link do_link)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    template <class Mkdir>
    SysResult<void> mkdir_tracked(const std::string& p, Mkdir do_mkdir)
        EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    void rewind() EXCLUSIVE_LOCKS_REQUIRED(mutex_);

    mutable Mutex mutex_;
    std::vector<Fault> faults_ GUARDED_BY(mutex_);
    std::array<uint64_t, static_cast<size_t>(EnvOp::kAny) + 1> calls_ GUARDED_BY(mutex_){};
    std::vector<EnvOp> call_kinds_ GUARDED_BY(mutex_);
    std::optional<std::string> cut_at_step_ GUARDED_BY(mutex_);
    bool power_off_ GUARDED_BY(mutex_) = false;
    std::map<std::string, FileState> files_ GUARDED_BY(mutex_);  // files written through this Env
    std::map<int, Descriptor> descriptors_ GUARDED_BY(mutex_);
    std::vector<PendingEntry> pending_ GUARDED_BY(mutex_);
};

}  // namespace kelvra
