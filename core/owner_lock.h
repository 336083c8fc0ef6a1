#pragma once
// The owner lock `runtime/core.lock`: a file holding the decimal pid of the
// Core that owns the data folder, with a kernel lock (flock) on it that the
// Core holds for its whole life. The kernel lock alone decides: the kernel
// drops it when the holder dies, however it dies, so a lock file whose
// kernel lock can be taken is stale whatever pid it names (a dead Core, a
// live Core of another data folder or user, a recycled pid).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// The text of a lock that a live Core of this owner holds.
inline constexpr std::string_view kCoreAlreadyRunning =
    "Kelvra AI Core is already running for this owner";

// A lock held by a live Core of this owner, which the service run turns into a
// quiet exit with code 0, against every other failure to take it.
enum class OwnerLockErrorKind { kOther, kHeldByAnotherCore };

// The held lock. Move-only; the descriptor stays open (and the kernel lock
// held) until `release` or the end of the process.
class OwnerLock {
  public:
    OwnerLock() = default;
    OwnerLock(Env& env, std::string path, int fd, dev_t device, ino_t inode)
        : env_(&env), path_(std::move(path)), fd_(fd), device_(device), inode_(inode) {}
    OwnerLock(OwnerLock&& other) noexcept;
    OwnerLock& operator=(OwnerLock&& other) noexcept;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock();

    bool held() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // Deletes the lock file when it is still the one this process locked
    // (never another Core's), then drops the kernel lock.
    void remove_and_release();

  private:
    Env* env_ = nullptr;
    std::string path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Takes the lock. A kernel lock held by another process answers
// kCoreAlreadyRunning and changes nothing; a lock file left by a process that
// no longer holds it is taken over (its content replaced by this pid) and
// logged "RECOVERY" "stale owner lock removed". A new lock file appears
// already locked and holding its pid (made under a private name and linked
// into place), so no other start ever sees it empty and unlocked.
[[nodiscard]] KindedResult<OwnerLock, OwnerLockErrorKind> acquire_owner_lock(Env& env);

}  // namespace kelvra
