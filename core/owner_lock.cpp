#include "core/owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/core_log.h"
#include "protocol/data_paths.h"
#include "protocol/staged_writer.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// Another start may replace the file between our open and our lock; a few
// rounds settle every such race.
constexpr int kAcquireRounds = 64;

std::string own_pid_text() {
    return std::to_string(::getpid());
}

// Whether `path` still names the file open as `fd` (a holder that stopped
// may have deleted it after we opened it).
bool still_named(Env& env, const std::string& path, int fd, struct stat& opened) {
    auto by_fd = env.fstat(fd);
    auto by_name = env.lstat(path);
    if (!by_fd || !by_name) return false;
    opened = *by_fd;
    return by_fd->st_dev == by_name->st_dev && by_fd->st_ino == by_name->st_ino;
}

enum class Attempt { kTaken, kHeldByAnother, kRetry };

struct AttemptResult {
    Attempt outcome = Attempt::kRetry;
    OwnerLock lock;
};

// Makes a new lock file under a private name, locked and holding this pid,
// then links it to the lock name, which fails when another start was first.
TextResult<AttemptResult> create_lock(Env& env, const std::string& path) {
    const std::string private_name = path + "." + own_pid_text() + ".new";
    (void)env.unlink(private_name);  // a leftover of a process that had this pid
    auto fd = open_regular_for_writing(env, private_name, O_CREAT | O_EXCL);
    if (!fd) {
        return text_error(
            file_error_text("cannot create Core owner lock: ", private_name, fd.error()));
    }
    auto fail = [&](std::string text) -> TextResult<AttemptResult> {
        (void)env.close(*fd);
        (void)env.unlink(private_name);
        return text_error(std::move(text));
    };
    if (auto locked = env.flock(*fd, LOCK_EX | LOCK_NB); !locked) {
        return fail(
            file_error_text("cannot create Core owner lock: ", private_name, locked.error()));
    }
    if (auto written = write_all(env, *fd, own_pid_text()); !written) {
        return fail(
            file_error_text("cannot write Core owner lock: ", private_name, written.error()));
    }
    auto linked = env.link(private_name, path);
    (void)env.unlink(private_name);
    if (!linked) {
        (void)env.close(*fd);
        if (linked.error() == EEXIST) return AttemptResult{};  // another start was first
        return text_error(file_error_text("cannot create Core owner lock: ", path, linked.error()));
    }
    struct stat opened {};
    if (!still_named(env, path, *fd, opened)) {
        (void)env.close(*fd);
        return AttemptResult{};
    }
    return AttemptResult{Attempt::kTaken, OwnerLock(env, path, *fd, opened.st_dev, opened.st_ino)};
}

TextResult<AttemptResult> take_existing_lock(Env& env, const std::string& path) {
    // O_NONBLOCK: a FIFO planted at the name must not stop the start.
    auto fd = env.open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (fd.error() == ENOENT) return create_lock(env, path);
        if (fd.error() != ELOOP && fd.error() != ENXIO) {
            return text_error(file_error_text("cannot create Core owner lock: ", path, fd.error()));
        }
    }
    bool regular = false;
    if (fd) {
        auto meta = env.fstat(*fd);
        regular = meta && S_ISREG(meta->st_mode);
        if (!regular) (void)env.close(*fd);
    }
    if (!regular) {
        // A link, FIFO or device at the lock's name locks nothing: it is a
        // stale marker, removed like one.
        if (auto removed = env.unlink(path); !removed && removed.error() != ENOENT) {
            return text_error(
                file_error_text("cannot remove stale Core lock: ", path, removed.error()));
        }
        log_event(env, kTagRecovery, "stale owner lock removed");
        return AttemptResult{};
    }
    if (auto locked = env.flock(*fd, LOCK_EX | LOCK_NB); !locked) {
        (void)env.close(*fd);
        if (locked.error() == EWOULDBLOCK) return AttemptResult{Attempt::kHeldByAnother, {}};
        return text_error(file_error_text("cannot create Core owner lock: ", path, locked.error()));
    }
    struct stat opened {};
    if (!still_named(env, path, *fd, opened)) {
        (void)env.close(*fd);
        return AttemptResult{};
    }
    // Nobody holds this file's kernel lock, so whoever wrote it is gone.
    log_event(env, kTagRecovery, "stale owner lock removed");
    OwnerLock lock(env, path, *fd, opened.st_dev, opened.st_ino);
    auto truncated = env.ftruncate(*fd, 0);
    if (!truncated) {
        return text_error(
            file_error_text("cannot write Core owner lock: ", path, truncated.error()));
    }
    if (auto written = write_all(env, *fd, own_pid_text()); !written) {
        return text_error(file_error_text("cannot write Core owner lock: ", path, written.error()));
    }
    return AttemptResult{Attempt::kTaken, std::move(lock)};
}

}  // namespace

OwnerLock::OwnerLock(OwnerLock&& other) noexcept
    : env_(other.env_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) (void)env_->close(fd_);
        env_ = other.env_;
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

OwnerLock::~OwnerLock() {
    if (fd_ >= 0) (void)env_->close(fd_);
}

void OwnerLock::remove_and_release() {
    if (fd_ < 0) return;
    // Deleted while still locked: a start that opened it meanwhile fails to
    // lock it or finds it no longer named, and never takes a deleted file.
    if (auto named = env_->lstat(path_);
        named && named->st_dev == device_ && named->st_ino == inode_) {
        (void)env_->unlink(path_);
    }
    (void)env_->close(std::exchange(fd_, -1));
}

KindedResult<OwnerLock, OwnerLockErrorKind> acquire_owner_lock(Env& env) {
    auto path = owner_lock_path();
    if (!path) return std::unexpected(path.error());
    for (int round = 0; round < kAcquireRounds; ++round) {
        auto attempt = take_existing_lock(env, *path);
        if (!attempt) return std::unexpected(attempt.error());
        switch (attempt->outcome) {
            case Attempt::kTaken:
                return std::move(attempt->lock);
            case Attempt::kHeldByAnother:
                return kinded_error(OwnerLockErrorKind::kHeldByAnotherCore,
                                    std::string(kCoreAlreadyRunning));
            case Attempt::kRetry:
                break;
        }
    }
    return text_error("cannot create Core owner lock: " + to_valid_utf8(*path) +
                      ": replaced by other starts too often");
}

}  // namespace kelvra
