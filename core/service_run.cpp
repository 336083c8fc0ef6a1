#include "core/service_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "core/audit_journal.h"
#include "core/connection_loop.h"
#include "core/core_log.h"
#include "core/method_router.h"
#include "core/refused_authentication.h"
#include "core/resource_governor.h"
#include "executor/git_reader.h"
#include "executor/git_spawn.h"
#include "protocol/loopback_peer.h"
#include "protocol/mutex.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

std::optional<UniqueFd> bind_one(const in_addr& host, uint32_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::nullopt;
    // SO_REUSEADDR lets a restarted Core bind while the previous run's
    // connections linger in TIME_WAIT; it never lets two listeners share a
    // port (SO_REUSEPORT would, and is not used).
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = host;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    // The longest queue of new connections the kernel grants (it lowers a
    // larger backlog to its net.core.somaxconn): while another user's
    // connections fill it, the owner's are dropped.
    if (::listen(fd.get(), std::numeric_limits<int>::max()) != 0) return std::nullopt;
    return fd;
}

// Whether a listener of this process's own user holds `port` on `host`. A
// holder the kernel cannot name (a socket only bound, which its lookup does
// not find, or no answer at all) is not counted as the owner's.
bool listened_by_owner(SocketDiag& diag, const in_addr& host, uint32_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = host;
    local.sin_port = htons(static_cast<uint16_t>(port));
    auto holder = diag.find(local, sockaddr_in{});
    return holder && holder->state == TCP_LISTEN && holder->uid == ::geteuid();
}

// The port the kernel gave a listener bound to port 0.
std::optional<uint32_t> bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
    return ntohs(address.sin_port);
}

// Holds the service-state lock until the process ends, and the service with
// it, so no request begins a store or journal write that the exit would cut.
// The analysis wants every lock a function takes let go by its end, and this
// one is kept on purpose: for the analysis alone the caller's hold ends
// here. What stands in for the check: after this call the caller touches no
// state (the stop record and the log line are files of their own).
void keep_locked_until_exit([[maybe_unused]] Mutex& lock,
                            const std::shared_ptr<CoreService>& service)
    UNLOCK_FUNCTION(lock) NO_THREAD_SAFETY_ANALYSIS {
    static auto* kept = new std::shared_ptr<CoreService>();
    *kept = service;
}

}  // namespace

TextResult<UniqueFd> bind_listener(CoreConfig& config, Env& env) {
    in_addr host{};
    if (::inet_pton(AF_INET, config.listenHost.c_str(), &host) != 1) {
        return text_error("no owner-scoped loopback port is available for Kelvra AI Core");
    }
    const auto use = [&](UniqueFd listener, uint32_t port, bool fallback) -> TextResult<UniqueFd> {
        if (fallback) {
            config.listenPort = static_cast<uint16_t>(port);
            const auto note = [&env](const std::string& text) { log_store_write_note(env, text); };
            if (auto saved = save_core_config(config, env, note); !saved)
                return std::unexpected(saved.error());
            log_event(env, kTagPortRecovery, "selected fallback port " + std::to_string(port));
        }
        // The connection loop waits for the listener itself.
        const int flags = ::fcntl(listener.get(), F_GETFL);
        if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return text_error("cannot configure Core listener: " + system_error_text(errno));
        }
        return listener;
    };
    bool owner_holds_every_port = true;
    SocketDiag diag;
    for (int i = 0; i < kListenPortAttempts; ++i) {
        const uint32_t port = static_cast<uint32_t>(config.listenPort) + static_cast<uint32_t>(i);
        if (port > 65535) break;
        std::optional<UniqueFd> listener = bind_one(host, port);
        if (listener) return use(std::move(*listener), port, i != 0);
        if (owner_holds_every_port) owner_holds_every_port = listened_by_owner(diag, host, port);
    }
    // Any local user can bind a free loopback port, with or without
    // listening on it: one who holds every candidate would keep the owner's
    // Core from starting at all. The kernel then picks a free port, saved
    // like any other fallback. Only when the owner's own listeners hold
    // every candidate does the start end: another Core or program of the
    // owner's is there, and a port of its own choosing would hide that.
    if (!owner_holds_every_port) {
        if (std::optional<UniqueFd> listener = bind_one(host, 0)) {
            if (auto port = bound_port(listener->get())) {
                return use(std::move(*listener), *port, true);
            }
        }
    }
    return text_error("no owner-scoped loopback port is available for Kelvra AI Core");
}

std::shared_ptr<CoreService> build_core_service(CoreState state, std::string owner_token,
                                                Env& env) {
    // The processors do not change while the Core runs: read them now, at
    // start, and never again.
    (void)processor_brands(env);
    return std::make_shared<CoreService>(std::move(state), std::move(owner_token),
                                         build_method_table(), env);
}

TextResult<void> record_chain_verified(CoreService& service) {
    AuditEvent event =
        new_audit_event("AUDIT_CHAIN_VERIFIED", AuditDecision::kRecord, "CHAIN_VERIFIED",
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    MutexLock guard(service.state_lock);
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, service.env.now_unix()));
    // A journal too full for this record is sealed and a new one continues
    // its chain, so a full journal never keeps the Core from starting.
    AuditJournal& journal = service.state.audit_journal;
    if (auto sealed = seal_audit_journal_when_full(journal, event, now); !sealed)
        return std::unexpected(sealed.error());
    if (auto appended = append_audit_record(journal, std::move(event), now); !appended)
        return std::unexpected(appended.error());
    return {};
}

namespace {

// Whether the git child reads inside the Landlock fence, so that an owner
// whose kernel or container refuses it can see that only the checks before
// each run hold git to the workspace root.
void log_git_read_fence(Env& env) {
    const GitReadFenceState fence = git_read_fence_state();
    log_event(
        env, kTagGitReadFence,
        fence.on ? "on (Landlock ABI " + std::to_string(fence.abi) + ")"
                 : "off: Landlock is not available to the Core: " + system_error_text(fence.error) +
                       "; git reads are held to the workspace root by the checks before "
                       "each run alone");
}

}  // namespace

TextResult<void> announce_start(CoreService& service, const CoreStartRecord& start) {
    MutexLock guard(service.state_lock);
    if (auto written =
            write_runtime_descriptor(service.state.config, service.state.startedUnix, service.env);
        !written) {
        return std::unexpected(written.error());
    }
    TRY(record_core_start(start, service.env));
    log_event(service.env, kTagCoreStarted,
              "pid=" + std::to_string(::getpid()) +
                  " port=" + std::to_string(service.state.config.listenPort) +
                  " recovery=" + std::to_string(service.state.recoveryCount));
    log_git_read_fence(service.env);
    return {};
}

TextResult<void> accept_loop(const UniqueFd& listener,
                             const std::shared_ptr<CoreService>& service) {
    return serve_connections(listener.get(), service);
}

TextResult<void> stop_service(const std::shared_ptr<CoreService>& service, UniqueFd& listener,
                              const PersistedRuntimeState& runtime_state) {
    // The loop has stopped accepting; closing the listener refuses the
    // connections still in its backlog at once.
    listener.reset();
    // The "core.shutdown" caller and every line already read get their whole
    // answer before the process ends.
    service->connections.wait_until_idle(kStopGrace);
    // A git read still running past the grace ends with the Core, and what
    // it forked with it.
    end_running_git();
    const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, service->env.now_unix()));
    CoreService& stopping = *service;
    stopping.state_lock.lock();
    // Refusals counted since the last AUTH_DENIED line are not lost with the
    // process.
    write_remaining_refusals(stopping, now);
    keep_locked_until_exit(stopping.state_lock, service);
    if (auto recorded = record_clean_stop(runtime_state, service->env); !recorded) {
        return std::unexpected(recorded.error());
    }
    log_event(service->env, kTagCoreStopped, "clean authenticated shutdown");
    return {};
}

bool connection_threads_running() {
    return connection_workers_started();
}

}  // namespace kelvra
