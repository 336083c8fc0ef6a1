#include "core/service_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/audit_journal.h"
#include "core/connection_handler.h"
#include "core/core_log.h"
#include "core/method_router.h"
#include "core/resource_governor.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

// Accept failures that concern only the one connection that was about to be
// accepted (Linux passes a new connection's pending network errors to
// accept), or an interrupted call: try again at once. (EAGAIN is the
// listener's wait limit, which the connection threads judge themselves.)
bool is_retryable_accept_error(int error) {
    switch (error) {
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

// Exhausted descriptors or memory: the machine may recover; wait a while
// instead of spinning or giving up the service.
bool is_resource_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Connection threads: each takes a connection from the listener itself,
// serves it, and goes back to the listener instead of ending, so a request
// pays neither for a new thread nor for a hand-over between threads (the
// kernel wakes exactly one thread waiting in accept for each connection).
// When a thread takes a connection and none is left waiting, it starts one
// more. At most kMaxConnectionThreads exist; while all of them are serving,
// nobody accepts and later connections wait in the listen backlog. A thread
// that has waited kParkLimit without a connection ends while another one is
// waiting, so one always stays at the listener.
class ConnectionWorkers {
  public:
    // Starts the first thread on `listener` (blocking, its accept timeout
    // set to kParkLimit).
    TextResult<void> start(int listener, const std::shared_ptr<CoreService>& service) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            std::thread(&ConnectionWorkers::run, this, listener, service).detach();
        } catch (const std::system_error& ex) {
            return text_error(
                std::string("Core listener failed: cannot start a connection thread: ") +
                ex.what());
        }
        ++threads_;
        return {};
    }

    // Until the shutdown flag is set or the listener failed; answers that failure.
    TextResult<void> wait_for_stop(const CoreService& service) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return fatal_ || service.shutdown_requested.load(); });
        if (fatal_) return text_error(*fatal_);
        return {};
    }

    // Wakes every thread waiting in accept and returns once none is inside
    // it, so the listener can be closed; threads serving a connection finish
    // it and end.
    void stop_accepting(int listener) {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        // Ends the listening: pending and new connections are refused, and
        // every accept returns at once.
        ::shutdown(listener, SHUT_RDWR);
        changed_.wait(lock, [this] { return accepting_ == 0; });
    }

    // The shutdown flag was set: the serving run looks at it again.
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }

    bool any_thread() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_ != 0;
    }

    static constexpr std::chrono::seconds kParkLimit{60};

  private:
    void run(int listener, std::shared_ptr<CoreService> service) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_ || fatal_) return end_thread();
                ++accepting_;
            }
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int error = errno;
            std::unique_lock<std::mutex> lock(mutex_);
            --accepting_;
            if (stopping_) changed_.notify_all();  // the stop waits for accepting_ to drain
            if (fd < 0) {
                if (stopping_ || fatal_) return end_thread();
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    // A whole park limit without a connection: this thread
                    // ends when another one is still waiting at the listener.
                    if (accepting_ > 0) return end_thread();
                    continue;
                }
                if (is_retryable_accept_error(error)) continue;
                if (is_resource_accept_error(error)) {
                    lock.unlock();
                    std::this_thread::sleep_for(kAcceptRetryDelay);
                    continue;
                }
                fatal_ = "Core listener failed: " + system_error_text(error);
                changed_.notify_all();
                return end_thread();
            }
            UniqueFd connection(fd);
            // Somebody must be at the listener while this thread serves.
            const bool more = !stopping_ && accepting_ == 0 && threads_ < kMaxConnectionThreads;
            if (more) ++threads_;
            lock.unlock();
            if (more) {
                try {
                    std::thread(&ConnectionWorkers::run, this, listener, service).detach();
                } catch (const std::system_error&) {
                    // No new thread now: this one goes back to the listener
                    // when it is done.
                    lock.lock();
                    --threads_;
                    lock.unlock();
                }
            }
            try {
                handle_connection(std::move(connection), service);
            } catch (...) {
                // A fault on one connection never ends the service.
            }
        }
    }

    // With the lock held: this thread is about to end.
    void end_thread() {
        --threads_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t threads_ = 0;    // alive: accepting, serving, or between
    std::size_t accepting_ = 0;  // inside accept (or about to enter it)
    bool stopping_ = false;
    std::optional<std::string> fatal_;
};

// Lives as long as the process: threads refer to it after `serve`.
ConnectionWorkers& connection_workers() {
    static auto* workers = new ConnectionWorkers();
    return *workers;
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
        // Connection threads wait in accept; one that waited the park limit
        // without a connection is told so and may end.
        const timeval park{ConnectionWorkers::kParkLimit.count(), 0};
        if (::setsockopt(listener->get(), SOL_SOCKET, SO_RCVTIMEO, &park, sizeof park) != 0) {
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

bool request_service_stop(CoreService& service) {
    const bool first = !service.shutdown_requested.exchange(true);
    connection_workers().wake();
    return first;
}

TextResult<void> accept_loop(const UniqueFd& listener,
                             const std::shared_ptr<CoreService>& service) {
    ConnectionWorkers& workers = connection_workers();
    TRY(workers.start(listener.get(), service));
    TextResult<void> stopped = workers.wait_for_stop(*service);
    if (!stopped) workers.stop_accepting(listener.get());
    return stopped;
}

TextResult<void> stop_service(const std::shared_ptr<CoreService>& service, UniqueFd& listener,
                              const PersistedRuntimeState& runtime_state) {
    // New connections are refused at once rather than left in the backlog.
    connection_workers().stop_accepting(listener.get());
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
