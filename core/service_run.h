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
// How long the stop lets connections that are being answered finish writing.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// From the owner lock on, every end of the service run deletes the lock and
// the descriptor; declared before the listener so the listener closes first.
class RuntimeFilesGuard {
  public:
    RuntimeFilesGuard(OwnerLock lock, Env& env) : lock_(std::move(lock)), env_(env) {}
    RuntimeFilesGuard(const RuntimeFilesGuard&) = delete;
    RuntimeFilesGuard& operator=(const RuntimeFilesGuard&) = delete;
    ~RuntimeFilesGuard() { remove_runtime_files(lock_, env_); }

  private:
    OwnerLock lock_;
    Env& env_;
};

// Binds a non-blocking listener on `listenHost` at `listenPort` or one of the
// next 19 (never past 65535); when all of them are taken and not every one
// by a listener of the owner's own, on a port the kernel picks. A fallback port is saved into the
// configuration so clients find it, and logged as "PORT_RECOVERY".
[[nodiscard]] TextResult<UniqueFd> bind_listener(CoreConfig& config, Env& env);

// Assembles the shared service from the opened pieces of the start.
std::shared_ptr<CoreService> build_core_service(CoreState state, std::string owner_token, Env& env);

// Records "AUDIT_CHAIN_VERIFIED" (takes the service-state lock).
[[nodiscard]] TextResult<void> record_chain_verified(CoreService& service)
    LOCKS_EXCLUDED(service.state_lock);

// Under the service-state lock: writes the descriptor, records the start in
// the runtime state (the last step that can fail before the Core serves) and
// logs "CORE_STARTED".
[[nodiscard]] TextResult<void> announce_start(CoreService& service, const CoreStartRecord& start)
    LOCKS_EXCLUDED(service.state_lock);

// Serves on the calling (main) thread until `request_service_stop` (what
// "core.shutdown" calls): the connection loop of core/connection_loop.h
// gathers request lines and its worker threads answer them. Transient accept
// failures are retried; any other ends the service with "Core listener
// failed: ".
[[nodiscard]] TextResult<void> accept_loop(const UniqueFd& listener,
                                           const std::shared_ptr<CoreService>& service);

// The clean stop, after the accept loop returned: closes the listener (new
// connections are refused), lets the lines already read be answered (bounded), then takes the
// service-state lock for the rest of the process's life, records the clean stop and logs
// "CORE_STOPPED".
[[nodiscard]] TextResult<void> stop_service(const std::shared_ptr<CoreService>& service,
                                            UniqueFd& listener,
                                            const PersistedRuntimeState& runtime_state)
    LOCKS_EXCLUDED(service->state_lock);

// Whether worker threads may still run (the process then ends without
// running static destructors under them).
bool connection_threads_running();

}  // namespace kelvra
