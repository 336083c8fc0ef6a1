#include "core/service_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/audit_journal.h"
#include "core/connection_handler.h"
#include "core/core_log.h"
#include "core/method_router.h"
#include "core/resource_governor.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// Connection threads: each serves one connection at a time, then parks and
// waits for the next one instead of ending, so a request does not pay for a
// new thread. At most kMaxConnectionThreads exist; while all of them are busy
// the accept loop stops accepting and later connections wait in the listen
// backlog.
class ConnectionWorkers {
  public:
    // Waits up to `limit` for a thread to be free (or creatable).
    bool wait_for_capacity(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return room_.wait_for(lock, limit, [this] { return busy_ < kMaxConnectionThreads; });
    }

    // Hands the connection to a parked thread, or starts a new one.
    void dispatch(UniqueFd connection, const std::shared_ptr<CoreService>& service) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++busy_;
        if (parked_ > waiting_.size() || threads_ >= kMaxConnectionThreads) {
            waiting_.push_back(std::move(connection));
            lock.unlock();
            work_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        try {
            std::thread(&ConnectionWorkers::run, this, std::move(connection), service).detach();
        } catch (const std::system_error&) {
            // No new thread now: a running one takes the connection when it
            // is done; with none at all it is closed unanswered.
            lock.lock();
            --threads_;
            if (threads_ > 0) {
                waiting_.push_back(std::move(connection));
                lock.unlock();
                work_.notify_one();
                return;
            }
            --busy_;
            lock.unlock();
            room_.notify_all();
        }
    }

    bool any_thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_ != 0;
    }

  private:
    // A parked thread that sees no connection for this long ends.
    static constexpr std::chrono::seconds kParkLimit{60};

    void run(UniqueFd connection, std::shared_ptr<CoreService> service) {
        for (;;) {
            try {
                handle_connection(std::move(connection), service);
            } catch (...) {
                // A fault on one connection never ends the service.
            }
            std::unique_lock<std::mutex> lock(mutex_);
            --busy_;
            room_.notify_one();
            ++parked_;
            const bool got = work_.wait_for(lock, kParkLimit, [this] { return !waiting_.empty(); });
            --parked_;
            if (!got) {
                --threads_;
                return;
            }
            connection = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // a connection waits for a parked thread
    std::condition_variable room_;  // a thread became free
    std::deque<UniqueFd> waiting_;
    std::size_t threads_ = 0;  // alive, busy or parked
    std::size_t busy_ = 0;     // serving or about to
    std::size_t parked_ = 0;
};

// Lives as long as the process: parked threads refer to it after `serve`.
ConnectionWorkers& connection_workers() {
    static auto* workers = new ConnectionWorkers();
    return *workers;
}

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
            if (auto saved = save_core_config(config, default_env(), log_store_write_note); !saved)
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
    // The processors do not change while the Core runs: read them now, at
    // start, and never again.
    (void)processor_brands(default_env());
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
    ConnectionWorkers& workers = connection_workers();
    while (!service->shutdown_requested.load()) {
        // With every connection thread busy nothing is accepted; the
        // connections wait in the backlog until a thread is free.
        if (!workers.wait_for_capacity(kAcceptPollInterval)) continue;
        // The listener does not block: a waiting connection is taken at once,
        // and only an empty backlog waits, in poll rather than asleep, so a
        // connection is taken the moment it arrives and the flag is still
        // seen within one interval.
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                pollfd waiter{listener.get(), POLLIN, 0};
                const int ready = ::poll(&waiter, 1, static_cast<int>(kAcceptPollInterval.count()));
                if (ready < 0 && errno != EINTR) {
                    return text_error("Core listener failed: " + system_error_text(errno));
                }
                continue;
            }
            if (is_retryable_accept_error(error)) continue;
            if (is_resource_accept_error(error)) {
                std::this_thread::sleep_for(kAcceptPollInterval);
                continue;
            }
            return text_error("Core listener failed: " + system_error_text(error));
        }
        workers.dispatch(std::move(connection), service);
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
    return connection_workers().any_thread();
}

}  // namespace kelvra
