#pragma once
// The steps of the Core's service run that `serve` (core/main.cpp) calls in
// its start order: the listener with its port fallback, the start record,
// the accept loop and the clean stop.

#include <chrono>
#include <memory>
#include <string>

#include "core/core_state.h"
#include "core/owner_lock.h"
#include "core/runtime_files.h"
#include "protocol/core_config.h"
#include "protocol/socket_io.h"

namespace kelvra {

// The configured port and the 19 after it are tried.
inline constexpr int kListenPortAttempts = 20;
// How long a connection thread waits before it accepts again after the
// system ran out of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{60};
// The most connection threads that exist at once.
inline constexpr std::size_t kMaxConnectionThreads = 256;
// How long the stop lets connections that are being answered finish writing.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// From the owner lock on, every end of the service run deletes the lock and
// the descriptor; declared before the listener so the listener closes first.
class RuntimeFilesGuard {
  public:
    explicit RuntimeFilesGuard(OwnerLock lock) : lock_(std::move(lock)) {}
    RuntimeFilesGuard(const RuntimeFilesGuard&) = delete;
    RuntimeFilesGuard& operator=(const RuntimeFilesGuard&) = delete;
    ~RuntimeFilesGuard() { remove_runtime_files(lock_); }

  private:
    OwnerLock lock_;
};

// Binds a blocking listener on `listenHost` at `listenPort` or one of the
// next 19 (never past 65535). A fallback port is saved into the configuration
// so clients find it, and logged as "PORT_RECOVERY".
[[nodiscard]] TextResult<UniqueFd> bind_listener(CoreConfig& config);

// Assembles the shared service from the opened pieces of the start.
std::shared_ptr<CoreService> build_core_service(CoreState state, std::string owner_token);

// Records "AUDIT_CHAIN_VERIFIED" (takes the service-state lock).
[[nodiscard]] TextResult<void> record_chain_verified(CoreService& service);

// Under the service-state lock: writes the descriptor and logs "CORE_STARTED".
[[nodiscard]] TextResult<void> announce_start(CoreService& service);

// Starts the stop: sets the shutdown flag and wakes the serving run. Answers
// false when the flag was already set (a stop is under way). "core.shutdown"
// and the stop signals both start the stop here.
bool request_service_stop(CoreService& service);

// Serves until "core.shutdown" sets the flag. Each connection is served by a
// connection thread of its own, one that took it from the listener itself;
// with kMaxConnectionThreads busy, further connections wait in the backlog.
// Transient accept failures are retried; any other ends the service with
// "Core listener failed: ".
[[nodiscard]] TextResult<void> accept_loop(const UniqueFd& listener,
                                           const std::shared_ptr<CoreService>& service);

// The clean stop: refuses new connections, lets the ones being answered finish
// writing (bounded), then takes the service-state lock for the rest of the
// process's life, records the clean stop and logs "CORE_STOPPED".
[[nodiscard]] TextResult<void> stop_service(const std::shared_ptr<CoreService>& service,
                                            UniqueFd& listener,
                                            const PersistedRuntimeState& runtime_state);

// Whether connection threads may still run (the process then ends without
// running static destructors under them).
bool connection_threads_running();

}  // namespace kelvra
