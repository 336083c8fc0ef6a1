#include "core/service_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/audit_journal.h"
#include "core/connection_handler.h"
#include "core/core_log.h"
#include "core/method_router.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

std::atomic<std::size_t> g_connection_threads{0};

// Accept failures that concern only the one connection that was about to be
// accepted (Linux passes a new connection's pending network errors to
// accept), or an interrupted call: try again at once.
bool is_retryable_accept_error(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Exhausted descriptors or memory: the machine may recover; wait a poll
// interval instead of spinning or giving up the service.
bool is_resource_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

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
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::nullopt;
    return fd;
}

void run_connection_thread(UniqueFd connection, std::shared_ptr<CoreService> service) {
    try {
        handle_connection(std::move(connection), std::move(service));
    } catch (...) {
        // A fault on one connection never ends the service.
    }
    g_connection_threads.fetch_sub(1);
}

// Holds the service-state lock until the process ends, and the service with
// it, so no request begins a store or journal write that the exit would cut.
void keep_locked_until_exit(std::unique_lock<std::mutex> lock,
                            const std::shared_ptr<CoreService>& service) {
    static auto* kept = new std::shared_ptr<CoreService>();
    *kept = service;
    (void)lock.release();
}

}  // namespace

bool is_already_running(const std::string& lock_error) {
    return lock_error.find("already running") != std::string::npos;
}

TextResult<UniqueFd> bind_listener(CoreConfig& config) {
    in_addr host{};
    if (::inet_pton(AF_INET, config.listenHost.c_str(), &host) != 1) {
        return text_error("no owner-scoped loopback port is available for Kelvra AI Core");
    }
    for (int i = 0; i < kListenPortAttempts; ++i) {
        const uint32_t port = static_cast<uint32_t>(config.listenPort) + static_cast<uint32_t>(i);
        if (port > 65535) break;
        std::optional<UniqueFd> listener = bind_one(host, port);
        if (!listener) continue;
        if (i != 0) {
            config.listenPort = static_cast<uint16_t>(port);
            if (auto saved = save_core_config(config); !saved)
                return std::unexpected(saved.error());
            log_event(kTagPortRecovery, "selected fallback port " + std::to_string(port));
        }
        const int flags = ::fcntl(listener->get(), F_GETFL);
        if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return text_error("cannot configure Core listener: " + system_error_text(errno));
        }
        return std::move(*listener);
    }
    return text_error("no owner-scoped loopback port is available for Kelvra AI Core");
}

std::shared_ptr<CoreService> build_core_service(CoreState state, std::string owner_token) {
    return std::make_shared<CoreService>(std::move(state), std::move(owner_token),
                                         build_method_table(), default_env());
}

TextResult<void> record_chain_verified(CoreService& service) {
    AuditEvent event =
        new_audit_event("AUDIT_CHAIN_VERIFIED", AuditDecision::kRecord, "CHAIN_VERIFIED",
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    std::lock_guard<std::mutex> guard(service.state_lock);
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

TextResult<void> announce_start(CoreService& service) {
    std::lock_guard<std::mutex> guard(service.state_lock);
    const CoreState& state = service.state;
    if (auto written = write_runtime_descriptor(state.config, state.startedUnix); !written) {
        return std::unexpected(written.error());
    }
    log_event(kTagCoreStarted, "pid=" + std::to_string(::getpid()) +
                                   " port=" + std::to_string(state.config.listenPort) +
                                   " recovery=" + std::to_string(state.recoveryCount));
    return {};
}

TextResult<void> accept_loop(const UniqueFd& listener,
                             const std::shared_ptr<CoreService>& service) {
    while (!service->shutdown_requested.load()) {
        // Waiting in poll instead of sleeping: a connection is taken the
        // moment it arrives, and the flag is still seen within one interval.
        pollfd waiter{listener.get(), POLLIN, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(kAcceptPollInterval.count()));
        if (ready < 0 && errno != EINTR) {
            return text_error("Core listener failed: " + system_error_text(errno));
        }
        if (ready <= 0) continue;

        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            const int error = errno;
            if (is_retryable_accept_error(error)) continue;
            if (is_resource_accept_error(error)) {
                std::this_thread::sleep_for(kAcceptPollInterval);
                continue;
            }
            return text_error("Core listener failed: " + system_error_text(error));
        }
        g_connection_threads.fetch_add(1);
        try {
            std::thread(run_connection_thread, std::move(connection), service).detach();
        } catch (const std::system_error&) {
            // No thread for this connection: it is closed unanswered, and the
            // loop gives the system a moment before the next one.
            g_connection_threads.fetch_sub(1);
            std::this_thread::sleep_for(kAcceptPollInterval);
        }
    }
    return {};
}

TextResult<void> stop_service(const std::shared_ptr<CoreService>& service, UniqueFd& listener,
                              const PersistedRuntimeState& runtime_state) {
    // New connections are refused at once rather than left in the backlog.
    listener.reset();
    // The "core.shutdown" caller and any request already being answered get
    // their whole line before the process ends.
    service->connections.wait_until_idle(kStopGrace);
    keep_locked_until_exit(std::unique_lock<std::mutex>(service->state_lock), service);
    if (auto recorded = record_clean_stop(runtime_state); !recorded) {
        return std::unexpected(recorded.error());
    }
    log_event(kTagCoreStopped, "clean authenticated shutdown");
    return {};
}

bool connection_threads_running() {
    return g_connection_threads.load() != 0;
}

}  // namespace kelvra
