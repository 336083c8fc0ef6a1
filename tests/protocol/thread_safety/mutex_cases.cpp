// Uses of protocol/mutex.h for tests/common/expect-analysis-errors:
// CASE 0 keeps the contract, every other CASE breaks it once.
#include "protocol/mutex.h"

namespace kelvra {

class Counter {
  public:
    void add() LOCKS_EXCLUDED(mutex_) {
        MutexLock held(mutex_);
        add_locked();
    }
    int read() LOCKS_EXCLUDED(mutex_) {
        MutexLock held(mutex_);
        return count_;
    }
    int broken();

  private:
    void add_locked() EXCLUSIVE_LOCKS_REQUIRED(mutex_) { ++count_; }

    Mutex mutex_;
    int count_ GUARDED_BY(mutex_) = 0;
};

int Counter::broken() {
#if CASE == 0
    add();
    return read();
#elif CASE == 1
    // A guarded member read without its mutex.
    return count_;
#elif CASE == 2
    // A function that needs the mutex, called without it.
    add_locked();
    return 0;
#elif CASE == 3
    // A function that takes the mutex, called with it held.
    MutexLock held(mutex_);
    add();
    return count_;
#elif CASE == 4
    // A guarded member written after the mutex was let go.
    MutexLock held(mutex_);
    held.unlock();
    count_ = 1;
    return 0;
#endif
}

}  // namespace kelvra
