// Round trips to the real Core, one connection per request, beside an echo
// server that takes its connections in, gathers their lines and hands them
// to its workers the way the Core does, in a process of its own (the Core
// never shares its client's process either). Interleaved pairs, medians.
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
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_core_process.h"
#include "bench_ratio.h"
#include "core/connection_handler.h"
#include "core/connection_intake.h"
#include "core/connection_loop.h"
#include "core/connection_turn.h"
#include "core/core_state.h"
#include "protocol/core_config.h"
#include "protocol/loopback_peer.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"

namespace {

using kelvra::bench::CoreProcess;
using kelvra::bench::loopback_listener;
using kelvra::bench::port_of;

// ---- the anchor: an echo server that serves connections as the Core does ----
//
// The same process model, threads, hand-offs and system calls per connection
// as the Core's connection loop, with the Core's own pieces where they do not
// need its service (the accept-error classes, the first look, the
// first-look and after-read decisions, the turn plan, the line reader, the
// counted descriptor, the empty-request answer, the answer's write and the
// discard, the kernel's whose-is-it question, the serving tracker, the
// open-connection bound):
//   - the listener asks for the longest queue the kernel grants;
//   - kAcceptingThreads threads, each with its own NETLINK_SOCK_DIAG socket,
//     wait in poll on the listener and a stop eventfd, take in every queued
//     connection (accept4 with the client's address), look once at each (a
//     one-byte MSG_PEEK): a reset one is closed, one that ended before any
//     byte is answered EMPTY_REQUEST at once; each other one is asked about
//     once (connection_client_uid) and goes into a batch of at most
//     kAcceptBatch, handed at once when it is the owner's, through the
//     pending queue (a mutex, and an eventfd write when it was empty);
//   - the main thread's epoll loop reads the eventfd, takes the returned and
//     the pending connections (sorted by the order they were taken in), looks
//     again at the silent ones, counts each against the open bound of its
//     kind, reads the ones with bytes waiting with the Core's line reader
//     (within the turn plan's budget for other users') and watches the rest
//     (one-shot, with the idle and whole-line deadlines in its books);
//   - a complete line is marked serving and goes to the queue of its kind
//     under a mutex, and a condition variable wakes one of
//     kConnectionWorkerThreads threads made once (kOwnerOnlyWorkerThreads of
//     them only for the owner's lines), which writes the answer
//     (MSG_NOSIGNAL | MSG_DONTWAIT), looks once for unread input (found:
//     shut for writing and given back to the loop to discard) and closes.
// What differs: the work between reading a line and writing its answer (the
// echo writes the line back, or a line of the read's failure text; the Core
// checks it, parses it, runs the method and serialises its response), and
// the memory pool of other users' lines, which no connection of this
// benchmark fills (every client is the owner), is not kept; nor is a stop.

// The Core loop's own values (private to it).
constexpr int kReadsPerTurn = 8;
constexpr int kEventsPerWait = 256;
using kelvra::kAcceptingThreads;
constexpr std::size_t kWaitingShares = 4;
constexpr std::size_t kAcceptBatch = 64;
constexpr std::size_t kOtherUsersBytesPerTurn = 1u << 20;

using Clock = std::chrono::steady_clock;
using kelvra::AcceptedConnection;
using kelvra::AfterRead;
using kelvra::first_look;
using kelvra::FirstLook;
using kelvra::Intake;
using kelvra::is_retryable_accept_error;
using kelvra::kOther;
using kelvra::kOwner;
using kelvra::kPeers;
using kelvra::OpenConnection;
using kelvra::Peer;
using kelvra::read_step;
using kelvra::ReadStep;
using kelvra::RequestLineReader;
using kelvra::UniqueFd;

class EchoServer {
  public:
    [[noreturn]] void run(int listener) {
        (void)::listen(listener, std::numeric_limits<int>::max());
        ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
        for (std::size_t i = 0; i < kelvra::kConnectionWorkerThreads; ++i) {
            std::thread(&EchoServer::work, this, i < kelvra::kOwnerOnlyWorkerThreads).detach();
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        // Never written: the accepting threads wait on it as the Core's do.
        const int accept_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listener_ = listener;
        socklen_t length = sizeof listener_address_;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&listener_address_), &length) !=
                0 ||
            length != sizeof listener_address_) {
            listener_address_ = sockaddr_in{};
        }
        bound_ = kelvra::open_connection_bound();
        watch(wake_, EPOLLIN, EPOLL_CTL_ADD);
        for (std::size_t i = 0; i < kAcceptingThreads; ++i)
            std::thread(&EchoServer::accept_all, this, accept_stop).detach();
        epoll_event events[kEventsPerWait];
        for (;;) {
            const int ready = ::epoll_wait(epoll_, events, kEventsPerWait, next_timeout());
            if (ready < 0) continue;
            plan_.begin_turn();
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd != wake_) continue;
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                take_returned();
                take_accepted();
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) continue;
                const auto found = held_.find(fd);
                if (found != held_.end()) plan_.reported(fd, found->second.peer);
            }
            while (const std::optional<int> fd = plan_.next()) on_readable(*fd);
            expire(Clock::now());
        }
    }

  private:
    struct Job {
        OpenConnection connection;
        kelvra::TextResult<std::string> line;
        Peer peer = kOther;
    };
    struct Returned {
        OpenConnection connection;
        std::size_t discarded = 0;
        Peer peer = kOther;
    };
    struct Held {
        OpenConnection connection;
        RequestLineReader reader;
        Peer peer = kOther;
        bool discarding = false;
        std::size_t discarded = 0;
        Clock::time_point deadline;
        Clock::time_point idle_until;
        std::list<int>::iterator by_age;
        std::list<int>::iterator by_idle;
    };
    struct Books {
        std::list<int> by_age;
        std::list<int> by_idle;
        std::list<int> discarding;
    };

    bool watch(int fd, uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_, operation, fd, &event) == 0;
    }

    bool arm(int fd) {
        if (watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD)) return true;
        return errno == ENOENT && watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD);
    }

    int next_timeout() const {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (const Books& books : books_) {
            if (!books.by_idle.empty()) consider(held_.at(books.by_idle.front()).idle_until);
            if (!books.by_age.empty()) consider(held_.at(books.by_age.front()).deadline);
            if (!books.discarding.empty()) consider(held_.at(books.discarding.front()).deadline);
        }
        if (plan_.others_waiting()) return 0;
        if (!next) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        return static_cast<int>(std::max(std::chrono::milliseconds(0), left).count());
    }

    void accept_all(int stop) {
        kelvra::SocketDiag diag;
        std::vector<AcceptedConnection> batch;
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop, POLLIN, 0}};
        int pause_ms = -1;
        for (;;) {
            waiting[0].events = pause_ms < 0 ? POLLIN : 0;
            if (::poll(waiting, 2, pause_ms) < 0 && errno != EINTR) return;
            pause_ms = -1;
            for (;;) {
                AcceptedConnection next;
                socklen_t client_length = sizeof next.client;
                const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&next.client),
                                         &client_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    const int error = errno;
                    if (error == EAGAIN || error == EWOULDBLOCK) break;
                    if (is_retryable_accept_error(error)) continue;
                    pause_ms = static_cast<int>(kelvra::kAcceptRetryDelay.count());
                    break;
                }
                next.fd.reset(fd);
                next.order = accepted_.fetch_add(1, std::memory_order_relaxed);
                next.look = first_look(fd);
                switch (kelvra::intake_for(next.look)) {
                    case Intake::kClose:
                        continue;
                    case Intake::kAnswerEmpty:
                        kelvra::answer_empty_request(fd);
                        continue;
                    case Intake::kPlace:
                        break;
                }
                next.peer = kelvra::whose_connection(diag, listener_address_, fd, next.client,
                                                     client_length, owner_uid_);
                const bool owners = next.peer == kOwner;
                batch.push_back(std::move(next));
                if (owners || batch.size() == kAcceptBatch) hand_to_loop(batch);
            }
            if (!batch.empty()) hand_to_loop(batch);
        }
    }

    void hand_to_loop(std::vector<AcceptedConnection>& batch) {
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(pending_mutex_);
            pending_room_.wait(lock, [&] { return pending_.size() < kWaitingShares * bound_; });
            wake = pending_.empty();
            for (AcceptedConnection& a : batch) pending_.push_back(std::move(a));
        }
        batch.clear();
        if (wake) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
    }

    void take_accepted() {
        std::vector<AcceptedConnection> accepted;
        {
            std::lock_guard<std::mutex> guard(pending_mutex_);
            accepted.swap(pending_);
        }
        pending_room_.notify_all();
        if (accepted.empty()) return;
        std::sort(accepted.begin(), accepted.end(),
                  [](const AcceptedConnection& a, const AcceptedConnection& b) {
                      return a.order < b.order;
                  });
        const auto now = Clock::now();
        for (const Peer peer : {kOwner, kOther}) {
            for (AcceptedConnection& a : accepted) {
                if (a.peer != peer) continue;
                if (a.look == FirstLook::kSilent) a.look = first_look(a.fd.get());
                switch (kelvra::intake_for(a.look)) {
                    case Intake::kClose:
                        a.fd.reset();
                        continue;
                    case Intake::kAnswerEmpty:
                        kelvra::answer_empty_request(a.fd.get());
                        a.fd.reset();
                        continue;
                    case Intake::kPlace:
                        break;
                }
                open_[peer].fetch_add(1);
                OpenConnection connection(a.fd.release(), open_[peer]);
                if (!make_room(peer)) continue;
                start_gathering(std::move(connection), peer, now, a.look == FirstLook::kInput);
            }
        }
    }

    bool make_room(Peer peer) {
        Books& books = books_[peer];
        while (open_[peer].load() > bound_) {
            if (!books.discarding.empty()) {
                (void)release(books.discarding.front());
            } else if (!books.by_age.empty()) {
                const Held dropped = release(books.by_age.front());
                const linger reset{1, 0};
                (void)::setsockopt(dropped.connection.get(), SOL_SOCKET, SO_LINGER, &reset,
                                   sizeof reset);
            } else {
                return false;
            }
        }
        return true;
    }

    void start_gathering(OpenConnection connection, Peer peer, Clock::time_point now,
                         bool input_waiting) {
        const int fd = connection.get();
        RequestLineReader reader;
        ReadStep step = ReadStep::kMore;
        if (input_waiting && plan_.read_new_now(peer)) {
            step = read_step(reader.read_available(fd, kReadsPerTurn));
            plan_.spent(peer, reader.size());
        }
        switch (kelvra::after_read(step, reader.size())) {
            case AfterRead::kWait:
                break;
            case AfterRead::kDrop:
                return;
            case AfterRead::kAnswerEmpty:
                kelvra::answer_empty_request(fd);
                return;
            case AfterRead::kToWorker:
                hand_to_worker(std::move(connection), reader.take_result(), peer);
                return;
        }
        if (!watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD)) return;
        Held& held = held_[fd];
        held.connection = std::move(connection);
        held.reader = std::move(reader);
        held.peer = peer;
        held.deadline = now + kelvra::kRequestLineDeadline;
        held.idle_until = now + kelvra::kConnectionIoTimeout;
        Books& books = books_[peer];
        held.by_age = books.by_age.insert(books.by_age.end(), fd);
        held.by_idle = books.by_idle.insert(books.by_idle.end(), fd);
    }

    void on_readable(int fd) {
        const auto found = held_.find(fd);
        if (found == held_.end()) return;
        Held& held = found->second;
        const Peer peer = held.peer;
        if (held.discarding) {
            const std::size_t before = held.discarded;
            const bool open = kelvra::discard_available(fd, held.discarded);
            plan_.spent(peer, held.discarded - before);
            if (!open || !arm(fd)) (void)release(fd);
            return;
        }
        const std::size_t before = held.reader.size();
        const ReadStep step = read_step(held.reader.read_available(fd, kReadsPerTurn));
        plan_.spent(peer, held.reader.size() - before);
        switch (kelvra::after_read(step, held.reader.size())) {
            case AfterRead::kWait: {
                if (!arm(fd)) {
                    (void)release(fd);
                    return;
                }
                held.idle_until = Clock::now() + kelvra::kConnectionIoTimeout;
                std::list<int>& by_idle = books_[peer].by_idle;
                by_idle.splice(by_idle.end(), by_idle, held.by_idle);
                return;
            }
            case AfterRead::kDrop:
                (void)release(fd);
                return;
            case AfterRead::kAnswerEmpty: {
                const Held done = release(fd);
                kelvra::answer_empty_request(done.connection.get());
                return;
            }
            case AfterRead::kToWorker: {
                Held done = release(fd);
                hand_to_worker(std::move(done.connection), done.reader.take_result(), peer);
                return;
            }
        }
    }

    void expire(Clock::time_point now) {
        auto due = [&](const std::list<int>& order, auto when) {
            return !order.empty() && when(held_.at(order.front())) <= now;
        };
        auto idle = [](const Held& h) { return h.idle_until; };
        auto whole = [](const Held& h) { return h.deadline; };
        for (const Peer peer : {kOwner, kOther}) {
            Books& books = books_[peer];
            while (due(books.by_idle, idle) || due(books.by_age, whole)) {
                const int fd =
                    due(books.by_idle, idle) ? books.by_idle.front() : books.by_age.front();
                Held done = release(fd);
                std::string text = done.idle_until < done.deadline
                                       ? kelvra::read_timed_out_text()
                                       : kelvra::request_line_deadline_text();
                hand_to_worker(std::move(done.connection), kelvra::text_error(std::move(text)),
                               peer);
            }
            while (due(books.discarding, whole)) (void)release(books.discarding.front());
        }
    }

    Held release(int fd) {
        auto found = held_.find(fd);
        Held held = std::move(found->second);
        held_.erase(found);
        Books& books = books_[held.peer];
        if (held.discarding) {
            books.discarding.erase(held.by_age);
        } else {
            books.by_age.erase(held.by_age);
            books.by_idle.erase(held.by_idle);
        }
        return held;
    }

    void hand_to_worker(OpenConnection connection, kelvra::TextResult<std::string> line,
                        Peer peer) {
        serving_.begin_serving();
        bool owner_only = false;
        {
            std::lock_guard<std::mutex> guard(jobs_mutex_);
            jobs_[peer].push_back(Job{std::move(connection), std::move(line), peer});
            owner_only = peer == kOwner && waiting_shared_ == 0;
        }
        (owner_only ? owner_ready_ : any_ready_).notify_one();
    }

    void work(bool owner_only) {
        std::condition_variable& ready = owner_only ? owner_ready_ : any_ready_;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(jobs_mutex_);
                while (jobs_[kOwner].empty() && (owner_only || jobs_[kOther].empty())) {
                    if (!owner_only) ++waiting_shared_;
                    ready.wait(lock);
                    if (!owner_only) --waiting_shared_;
                }
                std::deque<Job>& queue = jobs_[kOwner].empty() ? jobs_[kOther] : jobs_[kOwner];
                job = std::move(queue.front());
                queue.pop_front();
            }
            // The echo's answer: the line itself, or a line of the read's failure.
            const std::optional<std::size_t> unread = kelvra::write_answer(
                job.connection.get(), job.line ? *job.line : job.line.error() + "\n");
            serving_.end_serving();
            if (unread) give_back(std::move(job.connection), *unread, job.peer);
        }
    }

    void give_back(OpenConnection connection, std::size_t discarded, Peer peer) {
        std::lock_guard<std::mutex> guard(returned_mutex_);
        returned_.push_back(Returned{std::move(connection), discarded, peer});
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void take_returned() {
        std::vector<Returned> returned;
        {
            std::lock_guard<std::mutex> guard(returned_mutex_);
            returned.swap(returned_);
        }
        const auto now = Clock::now();
        for (Returned& r : returned) {
            const int fd = r.connection.get();
            if (!arm(fd)) continue;
            Held& held = held_[fd];
            held.connection = std::move(r.connection);
            held.peer = r.peer;
            held.discarding = true;
            held.discarded = r.discarded;
            held.deadline = now + kelvra::kDiscardDeadline;
            std::list<int>& discarding = books_[r.peer].discarding;
            held.by_age = discarding.insert(discarding.end(), fd);
        }
    }

    std::atomic<std::size_t> open_[kPeers] = {0, 0};
    kelvra::ConnectionTracker serving_;
    std::mutex jobs_mutex_;
    std::condition_variable owner_ready_;
    std::condition_variable any_ready_;
    std::deque<Job> jobs_[kPeers];
    std::size_t waiting_shared_ = 0;
    std::mutex returned_mutex_;
    std::vector<Returned> returned_;
    int wake_ = -1;

    std::mutex pending_mutex_;
    std::condition_variable pending_room_;
    std::vector<AcceptedConnection> pending_;
    std::atomic<uint64_t> accepted_{0};

    int epoll_ = -1;
    int listener_ = -1;
    std::size_t bound_ = kelvra::kMaxOpenConnections;
    std::unordered_map<int, Held> held_;
    Books books_[kPeers];
    kelvra::TurnPlan plan_{kOtherUsersBytesPerTurn};
    sockaddr_in listener_address_{};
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
    "echo server: 4 accepting threads with peek + owner lookup, epoll loop, worker pool "
    "(own process)";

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
