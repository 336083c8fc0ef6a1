#pragma once
// A mutex, a lock held for a scope and a condition variable that clang's
// thread-safety analysis understands: the standard library's carry no
// annotations, so members guarded by a `std::mutex` could not be checked.
// They cost what the standard ones cost.
//
// A mutex may also bar outside programs: a thread that holds one must not
// start a program (git) and wait for it, since every other caller of the
// lock would wait for the program's run too. The mutex counts, per thread,
// how many such locks the thread holds; the code that starts programs asks
// `outside_programs_barred()` and refuses.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "protocol/thread_annotations.h"

namespace kelvra {

// What a thread holding the mutex may do besides.
enum class WhileHeld {
    kAnything,
    kNoOutsideProgram,  // it starts no outside program
};

namespace mutex_detail {
// Locks of the kNoOutsideProgram kind this thread holds.
extern thread_local std::size_t barring_locks_held;
}  // namespace mutex_detail

// True when this thread holds a mutex that bars outside programs.
[[nodiscard]] inline bool outside_programs_barred() {
    return mutex_detail::barring_locks_held != 0;
}

class LOCKABLE Mutex {
  public:
    Mutex() = default;
    explicit Mutex(WhileHeld rule) : bars_programs_(rule == WhileHeld::kNoOutsideProgram) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() EXCLUSIVE_LOCK_FUNCTION() {
        mutex_.lock();
        if (bars_programs_) ++mutex_detail::barring_locks_held;
    }
    [[nodiscard]] bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) {
        if (!mutex_.try_lock()) return false;
        if (bars_programs_) ++mutex_detail::barring_locks_held;
        return true;
    }
    void unlock() UNLOCK_FUNCTION() {
        if (bars_programs_) --mutex_detail::barring_locks_held;
        mutex_.unlock();
    }
    // States, for the analysis, that the caller holds the mutex where the
    // analysis cannot see it taken (checks nothing at run time).
    void assert_held() const ASSERT_EXCLUSIVE_LOCK() {}

  private:
    friend class CondVar;
    std::mutex mutex_;
    const bool bars_programs_ = false;
};

// Tag: the lock takes over a mutex its caller holds already.
struct AdoptLock {};
inline constexpr AdoptLock kAdoptLock{};

// Holds a mutex from its construction to its end, or to `unlock()`.
class SCOPED_LOCKABLE MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) EXCLUSIVE_LOCK_FUNCTION(mutex) : mutex_(mutex) {
        mutex.lock();
    }
    MutexLock(Mutex& mutex, AdoptLock) EXCLUSIVE_LOCKS_REQUIRED(mutex) : mutex_(mutex) {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() UNLOCK_FUNCTION() {
        if (held_) mutex_.unlock();
    }
    // Lets the mutex go before the end of the scope.
    void unlock() UNLOCK_FUNCTION() {
        held_ = false;
        mutex_.unlock();
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// A condition variable waited on with a `Mutex` held. The caller tests its
// condition in a loop around the wait, in its own code, so that the
// analysis sees the guarded members read with the mutex held.
class CondVar {
  public:
    void wait(Mutex& mutex) EXCLUSIVE_LOCKS_REQUIRED(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        wake_.wait(lock);
        (void)lock.release();
    }
    // False when `deadline` passed before a wake-up.
    bool wait_until(Mutex& mutex, std::chrono::steady_clock::time_point deadline)
        EXCLUSIVE_LOCKS_REQUIRED(mutex) {
        std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
        const bool woken = wake_.wait_until(lock, deadline) == std::cv_status::no_timeout;
        (void)lock.release();
        return woken;
    }
    void notify_one() { wake_.notify_one(); }
    void notify_all() { wake_.notify_all(); }

  private:
    std::condition_variable wake_;
};

}  // namespace kelvra
