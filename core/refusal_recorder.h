#pragma once
// Refused authentications: anyone on the machine can cause them as often as
// they like, so a refusal costs its worker a counter and nothing it would
// have to wait for. The journal record and the log line (at most one of
// each a second, standing for every refusal counted since the last) are
// written at once when the service-state lock is free, else by one
// background recorder as soon as it gets the lock, so a long call of the
// owner never holds up the refusals, nor the refusals the owner's other calls.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/audit_journal.h"
#include "protocol/mutex.h"

namespace kelvra {

// Records waiting for the background recorder. Past this many (the lock was
// held for that many seconds) the newest stands for the refusals of the
// next one as well, so the memory they take stays fixed.
inline constexpr std::size_t kMaxDeferredRefusalRecords = 16;

class RefusalRecorder {
  public:
    RefusalRecorder() = default;
    RefusalRecorder(const RefusalRecorder&) = delete;
    RefusalRecorder& operator=(const RefusalRecorder&) = delete;
    // Stops the background recorder (records it still holds are dropped:
    // only a service that is never stopped cleanly is destroyed with them).
    ~RefusalRecorder();

    // One record due: the refusal at `now` named by `method` and `id`,
    // standing for `refusals` refusals.
    struct Due {
        uint64_t now = 0;
        std::string method;
        std::string id;
        uint64_t refusals = 0;
    };

    // Counts one refusal; the record due now, if any.
    std::optional<Due> count(uint64_t now, std::string_view method, std::string_view id)
        LOCKS_EXCLUDED(mutex_);
    // Hands a record to the background recorder, which starts on first use
    // and writes what waits through `service.write_deferred_refusals()`
    // (which takes the service-state lock). A recorder serves one service.
    template <class Service>
    void defer(Service& service, Due due) {
        defer_record(std::move(due), [&service] { service.write_deferred_refusals(); });
    }
    // The records deferred so far, in order (emptied).
    std::deque<Due> take_deferred() LOCKS_EXCLUDED(mutex_);
    // The refusals counted and in no record (emptied).
    uint64_t take_uncounted() LOCKS_EXCLUDED(mutex_);

  private:
    void defer_record(Due due, std::function<void()> write_deferred) LOCKS_EXCLUDED(mutex_);
    void run(std::function<void()> write_deferred) LOCKS_EXCLUDED(mutex_);

    Mutex mutex_;
    CondVar wake_;
    OncePerSecond counter_ GUARDED_BY(mutex_);
    std::deque<Due> deferred_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};

}  // namespace kelvra
