// Round trips to the real Core, one connection per request, beside an echo
// server built like the Core's connection handling (an epoll loop that peeks
// at each new connection and asks the kernel whose it is, and a pool of
// worker threads made once) in a process of its own (the Core never shares
// its client's process either). Interleaved pairs, medians.
//
// Rows: "core.status" single-client median round trip (<= 3x the echo's),
// "core.status" with 8 clients (>= 0.7x the echo's throughput),
// "core.health" with 8 clients (>= 1.0x), and the owner's "core.health"
// median round trip with 1,000 trickling connections held open (<= 2x the
// same Core's unloaded median in the same run).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_core_process.h"
#include "bench_ratio.h"
#include "core/connection_handler.h"
#include "core/connection_loop.h"
#include "protocol/core_config.h"
#include "protocol/loopback_peer.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"

namespace {

using kelvra::bench::CoreProcess;
using kelvra::bench::loopback_listener;
using kelvra::bench::port_of;

// ---- the anchor: an echo server built like the Core's connection handling --
//
// The same process model and the same system calls per connection as the
// Core's loop: the main thread runs an epoll loop whose listener report
// takes in every connection the queue holds (accept4 with the client's
// address), looks once at what each holds (a one-byte MSG_PEEK; one its
// client reset is closed at once), asks the kernel whose each one is (one
// NETLINK_SOCK_DIAG question per connection through the library's
// connection_client_uid, batches of kAcceptBatch), then reads what has
// arrived with the Core's own line reader and watches the connection
// (one-shot) only when its line is not complete yet. A complete line goes
// to the queue of its kind under a mutex, and a condition variable wakes
// one of kConnectionWorkerThreads threads made once (kOwnerOnlyWorkerThreads
// of them only for the owner's lines), which writes the answer
// (MSG_NOSIGNAL | MSG_DONTWAIT), looks once for unread input and closes.
// The only difference left is the work between reading a line and writing
// its answer: the echo writes the line back, the Core checks it, parses it,
// runs the method and serialises its response.

// As the Core's loop: reads of one connection per turn, connections placed
// per batch.
constexpr int kReadsPerTurn = 8;
constexpr std::size_t kAcceptBatch = 128;

class EchoServer {
  public:
    [[noreturn]] void run(int listener) {
        for (std::size_t i = 0; i < kelvra::kConnectionWorkerThreads; ++i) {
            std::thread(&EchoServer::work, this, i < kelvra::kOwnerOnlyWorkerThreads).detach();
        }
        listener_ = listener;
        socklen_t length = sizeof listener_address_;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&listener_address_), &length) !=
                0 ||
            length != sizeof listener_address_) {
            listener_address_ = sockaddr_in{};
        }
        ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener, EPOLLIN, EPOLL_CTL_ADD);
        epoll_event events[256];
        for (;;) {
            const int ready_count = ::epoll_wait(epoll_, events, 256, -1);
            for (int i = 0; i < ready_count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    accept_turn();
                    continue;
                }
                auto found = held_.find(fd);
                if (found == held_.end()) continue;
                const kelvra::RequestLineReader::Step step =
                    found->second.reader.read_available(fd, kReadsPerTurn);
                if (step == kelvra::RequestLineReader::Step::kMore) {
                    watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD);
                    continue;
                }
                Held done = std::move(found->second);
                held_.erase(found);
                if (step == kelvra::RequestLineReader::Step::kComplete) hand_over(std::move(done));
            }
        }
    }

  private:
    enum Peer : std::size_t { kOwner = 0, kOther = 1, kPeers = 2 };
    struct Held {
        kelvra::UniqueFd fd;
        kelvra::RequestLineReader reader;
        Peer peer = kOther;
    };
    struct Accepted {
        kelvra::UniqueFd fd;
        sockaddr_in client{};
        bool address_known = false;
        bool input_waiting = false;
        Peer peer = kOther;
    };

    void watch(int fd, uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, operation, fd, &event);
    }

    void accept_turn() {
        for (int turn = 0; turn < SOMAXCONN; ++turn) {
            Accepted next;
            socklen_t client_length = sizeof next.client;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&next.client),
                                     &client_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;
            }
            next.fd.reset(fd);
            next.address_known = client_length == sizeof next.client &&
                                 next.client.sin_family == AF_INET &&
                                 listener_address_.sin_family == AF_INET &&
                                 listener_address_.sin_addr.s_addr != htonl(INADDR_ANY);
            char byte;
            ssize_t peeked = -1;
            do {
                peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            } while (peeked < 0 && errno == EINTR);
            if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK) continue;  // reset
            next.input_waiting = peeked >= 0;
            accepted_.push_back(std::move(next));
            if (accepted_.size() == kAcceptBatch) gather_accepted();
        }
        gather_accepted();
    }

    void gather_accepted() {
        for (Accepted& a : accepted_) {
            const std::optional<uid_t> uid =
                a.address_known ? kelvra::connection_client_uid(diag_, listener_address_, a.client)
                                : kelvra::connection_client_uid(diag_, a.fd.get());
            a.peer = uid && *uid == owner_uid_ ? kOwner : kOther;
        }
        for (const Peer peer : {kOwner, kOther}) {
            for (Accepted& a : accepted_) {
                if (a.peer != peer || !a.fd.valid()) continue;
                Held held{std::move(a.fd), {}, peer};
                kelvra::RequestLineReader::Step step = kelvra::RequestLineReader::Step::kMore;
                if (a.input_waiting)
                    step = held.reader.read_available(held.fd.get(), kReadsPerTurn);
                if (step == kelvra::RequestLineReader::Step::kFailed) continue;
                if (step == kelvra::RequestLineReader::Step::kComplete) {
                    hand_over(std::move(held));
                    continue;
                }
                const int fd = held.fd.get();
                watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD);
                held_[fd] = std::move(held);
            }
        }
        accepted_.clear();
    }

    void hand_over(Held held) {
        bool owner_only = false;
        {
            std::lock_guard<std::mutex> guard(jobs_mutex_);
            auto line = held.reader.take_result();
            jobs_[held.peer].push_back({std::move(held.fd), line ? std::move(*line) : ""});
            owner_only = held.peer == kOwner && waiting_shared_ == 0;
        }
        (owner_only ? owner_ready_ : any_ready_).notify_one();
    }

    void work(bool owner_only) {
        std::condition_variable& ready = owner_only ? owner_ready_ : any_ready_;
        for (;;) {
            std::pair<kelvra::UniqueFd, std::string> job;
            {
                std::unique_lock<std::mutex> lock(jobs_mutex_);
                while (jobs_[kOwner].empty() && (owner_only || jobs_[kOther].empty())) {
                    if (!owner_only) ++waiting_shared_;
                    ready.wait(lock);
                    if (!owner_only) --waiting_shared_;
                }
                auto& queue = jobs_[kOwner].empty() ? jobs_[kOther] : jobs_[kOwner];
                job = std::move(queue.front());
                queue.pop_front();
            }
            const int fd = job.first.get();
            const std::string& line = job.second;
            size_t sent = 0;
            while (sent < line.size()) {
                const ssize_t n =
                    ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EAGAIN) {
                    pollfd waiter{fd, POLLOUT, 0};
                    if (::poll(&waiter, 1, 4000) > 0) continue;
                }
                break;
            }
            char rest[kelvra::kLineReadBufferBytes];
            (void)::recv(fd, rest, sizeof rest, MSG_DONTWAIT);
        }
    }

    std::mutex jobs_mutex_;
    std::condition_variable owner_ready_;
    std::condition_variable any_ready_;
    std::deque<std::pair<kelvra::UniqueFd, std::string>> jobs_[kPeers];
    std::size_t waiting_shared_ = 0;

    int epoll_ = -1;
    int listener_ = -1;
    sockaddr_in listener_address_{};
    std::unordered_map<int, Held> held_;
    std::vector<Accepted> accepted_;
    kelvra::SocketDiag diag_;
    const uid_t owner_uid_ = ::geteuid();
};

[[noreturn]] void run_echo_server(int listener) {
    static auto* server = new EchoServer();
    server->run(listener);
}

// ---- the Core ----------------------------------------------------------------

// Median single round trip of a batch, in seconds.
double median_round_trip(uint16_t port, const std::string& request, int count) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        times.push_back(kelvra::bench::seconds_of([&] {
            if (!CoreProcess::round_trip(port, request)) std::abort();
        }));
    }
    return kelvra::bench::median(times);
}

// Round trips per second of `clients` threads doing `each` round trips.
double throughput(uint16_t port, const std::string& request, int clients, int each) {
    const double seconds = kelvra::bench::seconds_of([&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                for (int i = 0; i < each; ++i) {
                    if (!CoreProcess::round_trip(port, request)) std::abort();
                }
            });
        }
        for (auto& t : threads) t.join();
    });
    return static_cast<double>(clients * each) / seconds;
}

// Connections that never finish their line, the way another local user would
// hold them: each sends a blank at once and then every half second, and one
// that the Core answered or closed is opened again. A thread of its own.
class TricklingConnections {
  public:
    TricklingConnections(uint16_t port, int count) : port_(port), fds_(count, -1) {
        for (int& fd : fds_) fd = open_one();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                for (int& fd : fds_) {
                    char answer[512];
                    const bool gone = fd < 0 ||
                                      ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 ||
                                      ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0;
                    if (!gone) continue;
                    if (fd >= 0) ::close(fd);
                    fd = open_one();
                }
            }
        });
    }
    ~TricklingConnections() {
        stop_.store(true);
        thread_.join();
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }

  private:
    int open_one() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    uint16_t port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr const char* kAnchor =
    "echo server: epoll loop with peek + owner lookup, worker pool (own process)";

}  // namespace

int main() {
    // 1,000 held connections on this side, as many on the Core's (which
    // inherits the limit).
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 4096) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // The echo server's process is forked before this process has threads.
    const int echo_listener = loopback_listener(0);
    const uint16_t echo_port = port_of(echo_listener);
    const pid_t echo = ::fork();
    if (echo == 0) run_echo_server(echo_listener);
    ::close(echo_listener);

    int code = 0;
    {
        CoreProcess core;
        if (!core.ready()) {
            std::fprintf(stderr, "the Core did not start\n");
            code = 1;
        } else {
            const std::string status = core.line("core.status");
            const std::string health = core.line("core.health");
            constexpr int kPairs = 15;
            // Warm both sides up.
            (void)median_round_trip(core.port(), status, 200);
            (void)median_round_trip(echo_port, status, 200);

            const double status_one = kelvra::bench::interleaved_ratio(
                kPairs, [&] { return median_round_trip(core.port(), status, 200); },
                [&] { return median_round_trip(echo_port, status, 200); });
            std::printf("core.status, 1 client: median round trip %.2fx the echo server's\n",
                        status_one);
            kelvra::bench::print_row("core.status 1-client median round trip", kAnchor, true, 3.0,
                                     status_one);

            // Each figure is kept as well, for the medians beside the row.
            std::vector<double> core_rates, echo_rates;
            auto measured = [](std::vector<double>& into, double rate) {
                into.push_back(rate);
                return rate;
            };
            auto print_rates = [&](const char* what) {
                std::printf("%s, 8 clients: median %.0f/s the Core, %.0f/s the echo server\n", what,
                            kelvra::bench::median(core_rates), kelvra::bench::median(echo_rates));
                core_rates.clear();
                echo_rates.clear();
            };
            const double status_eight = kelvra::bench::interleaved_ratio(
                kPairs,
                [&] { return measured(core_rates, throughput(core.port(), status, 8, 150)); },
                [&] { return measured(echo_rates, throughput(echo_port, status, 8, 150)); });
            print_rates("core.status");
            kelvra::bench::print_row("core.status 8-client throughput", kAnchor, false, 0.7,
                                     status_eight);

            const double health_eight = kelvra::bench::interleaved_ratio(
                kPairs,
                [&] { return measured(core_rates, throughput(core.port(), health, 8, 250)); },
                [&] { return measured(echo_rates, throughput(echo_port, health, 8, 250)); });
            print_rates("core.health");
            kelvra::bench::print_row("core.health 8-client throughput", kAnchor, false, 1.0,
                                     health_eight);

            // The owner's round trip with 1,000 trickling connections held
            // open, against the same Core's without them in this run.
            std::vector<double> unloaded;
            for (int i = 0; i < 5; ++i)
                unloaded.push_back(median_round_trip(core.port(), health, 200));
            std::vector<double> loaded;
            {
                TricklingConnections trickling(core.port(), 1000);
                // One round of trickling first, so every connection is held.
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                for (int i = 0; i < 5; ++i)
                    loaded.push_back(median_round_trip(core.port(), health, 200));
            }
            const double unloaded_p50 = kelvra::bench::median(unloaded);
            const double loaded_p50 = kelvra::bench::median(loaded);
            std::printf(
                "core.health, 1 client: p50 %.1f us unloaded, %.1f us with 1,000 "
                "trickling connections\n",
                unloaded_p50 * 1e6, loaded_p50 * 1e6);
            kelvra::bench::print_row(
                "core.health 1-client p50, 1,000 trickling connections held open",
                "the same Core's unloaded p50 (same run)", true, 2.0,
                unloaded_p50 > 0 ? loaded_p50 / unloaded_p50 : 0);
        }
    }
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    return code;
}
