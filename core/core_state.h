#pragma once
// The Core's one service state and what the worker threads share beside it.
//
// Locking rule: `CoreService::state` is guarded as a whole by the single
// service-state lock. A request that needs state holds the lock for its whole
// run (reads, store commits, audit appends); nothing that holds it may call an
// operation that takes it again (`append_audit_event`), nor start an outside
// program (the lock bars them: git refuses to start under it). The owner
// token and the method table are immutable after the start;
// `shutdown_requested` is atomic.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "approval/approval_broker.h"
#include "core/audit_journal.h"
#include "core/grant_store.h"
#include "core/method_table.h"
#include "core/refusal_recorder.h"
#include "executor/executor_session.h"
#include "executor/git_caches.h"
#include "protocol/core_config.h"
#include "protocol/env.h"
#include "protocol/mutex.h"
#include "tasks/task_store.h"

namespace kelvra {

// Built at the end of the start; members of later subsystems (grant store,
// task store, approval broker, executor sessions, checkpoint root) join here.
struct CoreState {
    CoreConfig config;
    AuditJournal audit_journal;
    GrantStore grant_store;
    TaskStore task_store;
    ApprovalBroker approval_broker;
    std::string checkpoint_root;  // `checkpoints` under the managed root, prepared at start
    std::chrono::steady_clock::time_point start_instant{};
    uint64_t startedUnix = 0;
    uint64_t recoveryCount = 0;
    // Memory only: a restarted Core has no executor sessions.
    ExecutorSessionRegistry executor_sessions{};
};

// Counts connections between a read request and its written response, so the
// stop can let them finish writing before the process ends.
class ConnectionTracker {
  public:
    void begin_serving() LOCKS_EXCLUDED(mutex_);
    void end_serving() LOCKS_EXCLUDED(mutex_);
    // True when no connection is being served any more within `limit`.
    bool wait_until_idle(std::chrono::milliseconds limit) LOCKS_EXCLUDED(mutex_);

  private:
    Mutex mutex_;
    CondVar idle_;
    std::size_t serving_ GUARDED_BY(mutex_) = 0;
};

// Everything a worker thread shares with the main thread. Owned through
// a shared pointer: a detached worker thread keeps it alive.
struct CoreService {
    CoreService(CoreState initial_state, std::string token, MethodTable table, Env& environment)
        : state(std::move(initial_state)),
          owner_token(std::move(token)),
          methods(std::move(table)),
          env(environment) {}

    Mutex state_lock{WhileHeld::kNoOutsideProgram};  // the service-state lock; not re-entrant
    CoreState state GUARDED_BY(state_lock);
    const std::string owner_token;
    std::atomic<bool> shutdown_requested{false};
    // The connection loop's wake-up descriptor (an eventfd), -1 until the
    // loop runs; never closed while the process lives.
    std::atomic<int> stop_wake{-1};
    const MethodTable methods;
    ConnectionTracker connections;
    Env& env;
    // What the executor's git reads and the replacement's check learned:
    // outside the state lock, since git runs without it (each part locks
    // its own).
    GitCaches git_caches;
    // Outside the state lock; declared last, so its recorder thread ends
    // before the state it writes to goes.
    RefusalRecorder refusals;

    // What the recorder's thread runs: takes the service-state lock and
    // writes the records `refusals` holds (core/refused_authentication.cpp).
    void write_deferred_refusals() LOCKS_EXCLUDED(state_lock);
};

// The one trigger of the clean stop ("core.shutdown" uses it): sets
// `shutdown_requested` and wakes the connection loop, which stops accepting
// and returns to the stop sequence. Async-signal-safe (an atomic store and a
// write to an eventfd), so a signal handler may call it too. Answers false
// when a stop was already under way.
bool request_service_stop(CoreService& service);

// Records an event for a caller that does not hold the service-state lock:
// takes the lock and appends to the state's journal at `now`, a time the
// caller read before taking any lock (a request's one clock reading).
[[nodiscard]] TextResult<void> append_audit_event(CoreService& service, AuditEvent event,
                                                  uint64_t now) LOCKS_EXCLUDED(service.state_lock);

}  // namespace kelvra
