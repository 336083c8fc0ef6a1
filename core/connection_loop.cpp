#include "core/connection_loop.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/connection_handler.h"
#include "protocol/loopback_peer.h"
#include "protocol/socket_io.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of one connection per turn of the loop, so a fast sender of a long
// line cannot hold up the others (the loop comes back to it at once).
constexpr int kReadsPerTurn = 8;
constexpr int kEventsPerWait = 256;
// Connections taken from the listener per turn: as many as its queue holds
// (the listen backlog), so the queue is emptied each turn. A full queue
// drops the owner's next connection, whose client would wait for a
// retransmission past its connect limit; taking a connection in must cost
// less than making one.
constexpr int kAcceptsPerTurn = SOMAXCONN;
// Connections taken in are placed (and the bound of open ones kept) in
// batches of at most this many, so a full queue never needs more
// descriptors than the reserve holds.
constexpr std::size_t kAcceptBatch = 128;
// The bytes other users' connections may have read per turn of the loop: the
// owner's connections are read first in each turn, and other users' ones
// after them only up to this, so the owner's line never waits behind
// megabytes of other users' lines (what is left is read in the next turns).
constexpr std::size_t kOtherUsersBytesPerTurn = 1u << 20;

// Whose a connection is (see kMaxOpenConnections); an index of the books.
enum Peer : std::size_t { kOwner = 0, kOther = 1, kPeers = 2 };

// Accept failures that concern only the one connection that was about to be
// accepted (Linux passes a new connection's pending network errors to
// accept), or an interrupted call: try again at once.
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

// Exhausted descriptors or memory: the machine may recover; pause accepting
// instead of spinning or giving up the service.
bool is_resource_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A connection's descriptor, counted among the open connections until closed.
class OpenConnection {
  public:
    OpenConnection() = default;
    // `open` already counts this connection.
    OpenConnection(int fd, std::atomic<std::size_t>& open) : fd_(fd), open_(&open) {}
    OpenConnection(OpenConnection&& other) noexcept = default;
    OpenConnection& operator=(OpenConnection&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::move(other.fd_);
            open_ = other.open_;
        }
        return *this;
    }
    ~OpenConnection() { close(); }

    int get() const { return fd_.get(); }
    void close() {
        if (!fd_.valid()) return;
        // Uncounted first: a client that saw the close and connects again
        // finds the room this connection leaves (the bound may be passed by
        // the few closes under way, which the descriptor reserve covers).
        open_->fetch_sub(1);
        fd_.reset();
    }

  private:
    UniqueFd fd_;
    std::atomic<std::size_t>* open_ = nullptr;
};

// The memory one other user's line holds, counted in the pool of all of
// them until the line is gone (answered, closed, or never completed).
class LineBytes {
  public:
    LineBytes() = default;
    explicit LineBytes(std::atomic<std::size_t>* pool) : pool_(pool) {}
    LineBytes(LineBytes&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    LineBytes& operator=(LineBytes&& other) noexcept {
        if (this != &other) {
            set(0);
            pool_ = std::exchange(other.pool_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~LineBytes() { set(0); }

    void set(std::size_t bytes) {
        if (pool_ == nullptr) return;
        if (bytes > bytes_) pool_->fetch_add(bytes - bytes_);
        if (bytes < bytes_) pool_->fetch_sub(bytes_ - bytes);
        bytes_ = bytes;
    }

  private:
    std::atomic<std::size_t>* pool_ = nullptr;  // null: the owner's, not counted
    std::size_t bytes_ = 0;
};

// A complete request line (or the reason it could not be read) for a worker.
struct Job {
    OpenConnection connection;
    TextResult<std::string> line;
    LineBytes bytes;
    Peer peer = kOther;
};

// A connection answered while its client still sent more: back to the loop,
// which discards the rest before the close.
struct Returned {
    OpenConnection connection;
    std::size_t discarded = 0;
    Peer peer = kOther;
};

// A connection the loop holds: gathering its line, or discarding what its
// client sent after it.
struct Held {
    OpenConnection connection;
    RequestLineReader reader;
    LineBytes bytes;
    Peer peer = kOther;
    bool discarding = false;
    std::size_t discarded = 0;
    Clock::time_point deadline;    // the whole line's, or the discard's
    Clock::time_point idle_until;  // the current wait's (gathering only)
    std::list<int>::iterator by_age;
    std::list<int>::iterator by_idle;
};

std::chrono::milliseconds wait_until(Clock::time_point now, Clock::time_point until) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(until - now));
}

// The loop's books of the connections of one kind.
struct Books {
    std::list<int> by_age;      // gathering, oldest first (whole-line deadline order)
    std::list<int> by_idle;     // gathering, by the end of the current wait
    std::list<int> discarding;  // by the end of the discard
};

class Connections {
  public:
    TextResult<void> serve(int listener, const std::shared_ptr<CoreService>& service) {
        if (auto started = start_workers(service); !started) return started;
        if (wake_ < 0) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) return listener_failed(errno);
        }
        service->stop_wake.store(wake_);
        UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll.valid()) return listener_failed(errno);
        epoll_ = epoll.get();
        listener_ = listener;
        socklen_t length = sizeof listener_address_;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&listener_address_), &length) !=
                0 ||
            length != sizeof listener_address_) {
            listener_address_ = sockaddr_in{};
        }
        bound_ = open_connection_bound();
        if (!watch(listener, EPOLLIN, EPOLL_CTL_ADD) || !watch(wake_, EPOLLIN, EPOLL_CTL_ADD))
            return listener_failed(errno);
        {
            std::lock_guard<std::mutex> guard(returned_mutex_);
            loop_running_ = true;
        }
        TextResult<void> result = run(*service);
        {
            std::lock_guard<std::mutex> guard(returned_mutex_);
            loop_running_ = false;
            returned_.clear();
        }
        // Lines not complete at the stop are never answered.
        held_.clear();
        ready_others_.clear();
        for (Books& books : books_) books = Books{};
        epoll_ = -1;
        return result;
    }

    bool workers_started() {
        std::lock_guard<std::mutex> guard(jobs_mutex_);
        return workers_ != 0;
    }

  private:
    static TextResult<void> listener_failed(int error) {
        return text_error("Core listener failed: " + system_error_text(error));
    }

    TextResult<void> start_workers(const std::shared_ptr<CoreService>& service) {
        std::lock_guard<std::mutex> guard(jobs_mutex_);
        while (workers_ < kConnectionWorkerThreads) {
            try {
                const bool owner_only = workers_ < kOwnerOnlyWorkerThreads;
                std::thread(&Connections::work, this, service, owner_only).detach();
            } catch (const std::system_error& ex) {
                return text_error(
                    std::string("Core listener failed: cannot start a connection thread: ") +
                    ex.what());
            }
            ++workers_;
        }
        return {};
    }

    bool watch(int fd, uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        return ::epoll_ctl(epoll_, operation, fd, &event) == 0;
    }

    // Waits for the next bytes of a held connection (once: re-armed after
    // each read, so a connection handed to a worker is never reported).
    bool arm(int fd) {
        if (watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD)) return true;
        return errno == ENOENT && watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD);
    }

    TextResult<void> run(CoreService& service) {
        epoll_event events[kEventsPerWait];
        while (!service.shutdown_requested.load()) {
            const int timeout = next_timeout(Clock::now());
            const int ready = ::epoll_wait(epoll_, events, kEventsPerWait, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return listener_failed(errno);
            }
            other_budget_ = kOtherUsersBytesPerTurn;
            // The owner's connections first (among them the owner's new
            // ones, placed as they are taken in); other users' ones wait in
            // turn order for what the budget leaves.
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    if (auto accepted = accept_turn(service); !accepted) return accepted;
                } else if (fd == wake_) {
                    uint64_t count = 0;
                    (void)!::read(wake_, &count, sizeof count);
                    take_returned();
                }
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_ || fd == wake_) continue;
                const auto found = held_.find(fd);
                if (found == held_.end()) continue;
                if (found->second.peer == kOwner) {
                    on_readable(fd, service);
                } else {
                    // Reported once (one-shot): it stays unwatched until read.
                    ready_others_.push_back(fd);
                }
            }
            while (!ready_others_.empty() && other_budget_ > 0) {
                const int fd = ready_others_.front();
                ready_others_.pop_front();
                on_readable(fd, service);
            }
            const auto now = Clock::now();
            expire(now, service);
            if (accept_paused_ && now >= resume_accept_) {
                accept_paused_ = false;
                if (!watch(listener_, EPOLLIN, EPOLL_CTL_MOD)) return listener_failed(errno);
            }
        }
        return {};
    }

    int next_timeout(Clock::time_point now) const {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (const Books& books : books_) {
            if (!books.by_idle.empty()) consider(held_.at(books.by_idle.front()).idle_until);
            if (!books.by_age.empty()) consider(held_.at(books.by_age.front()).deadline);
            if (!books.discarding.empty()) consider(held_.at(books.discarding.front()).deadline);
        }
        if (accept_paused_) consider(resume_accept_);
        // Other users' connections left over by the last turn's budget.
        if (!ready_others_.empty()) return 0;
        if (!next) return -1;
        return static_cast<int>(wait_until(now, *next).count());
    }

    // Takes in every connection the listener's queue holds (up to
    // kAcceptsPerTurn). One its client has reset already is closed at once:
    // no answer can reach it, and nobody need be asked whose it was. The
    // others are placed by the user of their client's process, the owner's
    // first.
    TextResult<void> accept_turn(CoreService& service) {
        accepted_.clear();
        for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
            Accepted next;
            socklen_t client_length = sizeof next.client;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&next.client),
                                     &client_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                if (is_retryable_accept_error(error)) continue;
                if (is_resource_accept_error(error)) {
                    accept_paused_ = true;
                    resume_accept_ = Clock::now() + kAcceptRetryDelay;
                    if (!watch(listener_, 0, EPOLL_CTL_MOD)) return listener_failed(errno);
                    break;
                }
                return listener_failed(error);
            }
            next.fd.reset(fd);
            next.address_known = client_length == sizeof next.client &&
                                 next.client.sin_family == AF_INET &&
                                 listener_address_.sin_family == AF_INET &&
                                 listener_address_.sin_addr.s_addr != htonl(INADDR_ANY);
            const Input input = waiting_input(fd);
            if (input == Input::kReset) continue;
            next.input_waiting = input == Input::kWaiting;
            accepted_.push_back(std::move(next));
            if (accepted_.size() == kAcceptBatch) gather_accepted(service);
        }
        gather_accepted(service);
        return {};
    }

    void gather_accepted(CoreService& service) {
        place_accepted();
        const auto now = Clock::now();
        for (const Peer peer : {kOwner, kOther}) {
            for (Accepted& a : accepted_) {
                if (a.peer != peer || !a.fd.valid()) continue;
                open_[peer].fetch_add(1);
                OpenConnection connection(a.fd.release(), open_[peer]);
                // Every open connection of its kind is with a worker: refuse this one.
                if (!make_room(peer)) continue;
                start_gathering(std::move(connection), peer, now, service, a.input_waiting);
            }
        }
        accepted_.clear();
    }

    // What a connection just taken in holds (one look, nothing read): the
    // client reset it already, nothing yet, or bytes or its end to read.
    enum class Input { kReset, kNone, kWaiting };
    static Input waiting_input(int fd) {
        char byte;
        for (;;) {
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return Input::kWaiting;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Input::kNone : Input::kReset;
        }
    }

    // The kernel names the user of the process holding each client's end; a
    // connection it cannot place is not the owner's. One exact question per
    // connection: a listing of all the port's connections once per batch
    // costs more while another user holds thousands of them.
    void place_accepted() {
        for (Accepted& a : accepted_) {
            const std::optional<uid_t> uid =
                a.address_known ? connection_client_uid(diag_, listener_address_, a.client)
                                : connection_client_uid(diag_, a.fd.get());
            a.peer = uid && *uid == owner_uid_ ? kOwner : kOther;
        }
    }

    // Past the bound of its kind, the held connection of that kind that has
    // waited longest goes: one whose extra input is being discarded, else
    // the oldest line still gathering. False when the loop holds none (all
    // are with workers).
    bool make_room(Peer peer) {
        Books& books = books_[peer];
        while (open_[peer].load() > bound_) {
            if (!books.discarding.empty()) {
                (void)release(books.discarding.front());
            } else if (!books.by_age.empty()) {
                // Unanswered: a reset ends it on both sides at once, with
                // no closing handshake left for the loop to see through.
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

    // Past kOtherUsersLineBytes, other users' lines that have waited longest
    // are closed unanswered: those still gathered (but `reading`, whose read
    // brought the pool past the bound), then those waiting for a worker.
    void fit_other_users_lines(int reading, CoreService& service) {
        std::list<int>& gathering = books_[kOther].by_age;
        auto next = gathering.begin();
        while (other_line_bytes_.load() > kOtherUsersLineBytes) {
            if (next != gathering.end() && *next == reading) ++next;
            if (next != gathering.end()) {
                const int oldest = *next++;
                (void)release(oldest);
                continue;
            }
            Job dropped;
            {
                std::lock_guard<std::mutex> guard(jobs_mutex_);
                if (jobs_[kOther].empty()) return;
                dropped = std::move(jobs_[kOther].front());
                jobs_[kOther].pop_front();
            }
            service.connections.end_serving();
        }
    }

    void start_gathering(OpenConnection connection, Peer peer, Clock::time_point now,
                         CoreService& service, bool input_waiting) {
        const int fd = connection.get();
        RequestLineReader reader;
        LineBytes bytes(peer == kOther ? &other_line_bytes_ : nullptr);
        // Usually the whole line is there already: it goes to a worker
        // without ever being watched. Another user's is read now only
        // within the turn's budget, else when reported.
        RequestLineReader::Step step = RequestLineReader::Step::kMore;
        if (input_waiting && (peer == kOwner || other_budget_ > 0)) {
            step = reader.read_available(fd, kReadsPerTurn);
            spend(peer, reader.size());
        }
        bytes.set(reader.held_bytes());
        if (step == RequestLineReader::Step::kFailed) return;  // gone: see on_readable
        if (step != RequestLineReader::Step::kMore) {
            hand_to_worker(std::move(connection), reader.take_result(), std::move(bytes), peer,
                           service);
            if (peer == kOther) fit_other_users_lines(-1, service);
            return;
        }
        if (!arm(fd)) return;  // cannot be watched: closed unanswered
        Held& held = held_[fd];
        held.connection = std::move(connection);
        held.reader = std::move(reader);
        held.bytes = std::move(bytes);
        held.peer = peer;
        held.deadline = now + kRequestLineDeadline;
        held.idle_until = now + kConnectionIoTimeout;
        Books& books = books_[peer];
        held.by_age = books.by_age.insert(books.by_age.end(), fd);
        held.by_idle = books.by_idle.insert(books.by_idle.end(), fd);
        if (peer == kOther) fit_other_users_lines(fd, service);
    }

    void on_readable(int fd, CoreService& service) {
        const auto found = held_.find(fd);
        if (found == held_.end()) return;
        Held& held = found->second;
        const Peer peer = held.peer;
        if (held.discarding) {
            const std::size_t before = held.discarded;
            const bool open = discard_available(fd, held.discarded);
            spend(peer, held.discarded - before);
            if (!open || !arm(fd)) (void)release(fd);
            return;
        }
        const std::size_t before = held.reader.size();
        const RequestLineReader::Step step = held.reader.read_available(fd, kReadsPerTurn);
        spend(peer, held.reader.size() - before);
        held.bytes.set(held.reader.held_bytes());
        switch (step) {
            case RequestLineReader::Step::kMore: {
                if (!arm(fd)) {
                    (void)release(fd);
                    return;
                }
                // Each wait for more bytes is bounded anew.
                held.idle_until = Clock::now() + kConnectionIoTimeout;
                std::list<int>& by_idle = books_[peer].by_idle;
                by_idle.splice(by_idle.end(), by_idle, held.by_idle);
                if (peer == kOther) fit_other_users_lines(fd, service);
                return;
            }
            case RequestLineReader::Step::kComplete:
            case RequestLineReader::Step::kFailed: {
                Held done = release(fd);
                // A failed read means the connection is gone (reset): no
                // answer could reach its client.
                if (step == RequestLineReader::Step::kFailed) return;
                hand_to_worker(std::move(done.connection), done.reader.take_result(),
                               std::move(done.bytes), peer, service);
                if (peer == kOther) fit_other_users_lines(-1, service);
                return;
            }
        }
    }

    void spend(Peer peer, std::size_t bytes) {
        if (peer == kOwner) return;
        other_budget_ -= std::min(other_budget_, std::max<std::size_t>(bytes, 1));
    }

    // Lines whose wait ran out are answered "READ_FAILED"; discards that ran
    // out end with the close.
    void expire(Clock::time_point now, CoreService& service) {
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
                // The wait that ran out first decides the text; a wait cut
                // short by the whole line's deadline reports the deadline.
                std::string text = done.idle_until < done.deadline ? read_timed_out_text()
                                                                   : request_line_deadline_text();
                hand_to_worker(std::move(done.connection), text_error(std::move(text)), {}, peer,
                               service);
            }
            while (due(books.discarding, whole)) (void)release(books.discarding.front());
        }
    }

    // Takes a held connection out of the loop's books (its descriptor stays
    // open with the returned record unless the caller drops it).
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

    void hand_to_worker(OpenConnection connection, TextResult<std::string> line, LineBytes bytes,
                        Peer peer, CoreService& service) {
        // From here to its written answer the connection is being served:
        // the stop lets it finish.
        service.connections.begin_serving();
        bool owner_only = false;
        {
            std::lock_guard<std::mutex> guard(jobs_mutex_);
            jobs_[peer].push_back(
                Job{std::move(connection), std::move(line), std::move(bytes), peer});
            // An owner's line wakes an owner-only thread when no other
            // thread waits (they are busy, perhaps with other users' lines).
            owner_only = peer == kOwner && waiting_shared_ == 0;
        }
        (owner_only ? owner_ready_ : any_ready_).notify_one();
    }

    void work(std::shared_ptr<CoreService> service, bool owner_only) {
        std::condition_variable& ready = owner_only ? owner_ready_ : any_ready_;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(jobs_mutex_);
                // The owner's lines first, whoever's thread this is.
                while (jobs_[kOwner].empty() && (owner_only || jobs_[kOther].empty())) {
                    if (!owner_only) ++waiting_shared_;
                    ready.wait(lock);
                    if (!owner_only) --waiting_shared_;
                }
                std::deque<Job>& queue = jobs_[kOwner].empty() ? jobs_[kOther] : jobs_[kOwner];
                job = std::move(queue.front());
                queue.pop_front();
            }
            std::optional<std::size_t> unread;
            try {
                unread = answer_connection(job.connection.get(), job.line, *service);
            } catch (...) {
                // A fault on one connection never ends the service.
            }
            service->connections.end_serving();
            if (unread) give_back(std::move(job.connection), *unread, job.peer);
        }
    }

    void give_back(OpenConnection connection, std::size_t discarded, Peer peer) {
        std::lock_guard<std::mutex> guard(returned_mutex_);
        if (!loop_running_) return;  // stopping: closed at once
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
            held.deadline = now + kDiscardDeadline;
            std::list<int>& discarding = books_[r.peer].discarding;
            held.by_age = discarding.insert(discarding.end(), fd);
        }
    }

    // Shared with the workers.
    std::atomic<std::size_t> open_[kPeers] = {0, 0};
    std::atomic<std::size_t> other_line_bytes_{0};
    // Complete lines by kind. Owner-only threads wait on `owner_ready_`, the
    // others on `any_ready_`.
    std::mutex jobs_mutex_;
    std::condition_variable owner_ready_;
    std::condition_variable any_ready_;
    std::deque<Job> jobs_[kPeers];
    std::size_t waiting_shared_ = 0;  // threads of either kind of line waiting for one
    std::size_t workers_ = 0;
    std::mutex returned_mutex_;
    std::vector<Returned> returned_;
    bool loop_running_ = false;
    int wake_ = -1;  // never closed: a late stop request may still write to it

    // The loop's own.
    int epoll_ = -1;
    int listener_ = -1;
    std::size_t bound_ = kMaxOpenConnections;
    bool accept_paused_ = false;
    Clock::time_point resume_accept_;
    std::unordered_map<int, Held> held_;
    Books books_[kPeers];
    // Other users' connections reported readable, not yet read (one-shot:
    // unwatched until then); closed ones are skipped.
    std::deque<int> ready_others_;
    std::size_t other_budget_ = kOtherUsersBytesPerTurn;
    // The connections taken in this turn, placed before any is read.
    struct Accepted {
        UniqueFd fd;
        sockaddr_in client{};
        bool address_known = false;
        bool input_waiting = false;
        Peer peer = kOther;
    };
    std::vector<Accepted> accepted_;
    SocketDiag diag_;
    sockaddr_in listener_address_{};
    const uid_t owner_uid_ = ::geteuid();
};

// Lives as long as the process: workers refer to it after the stop.
Connections& connections() {
    static auto* all = new Connections();
    return *all;
}

}  // namespace

std::size_t open_connection_bound() {
    static const std::size_t bound = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMaxOpenConnections;
        const rlim_t wanted = kPeers * kMaxOpenConnections + kReservedDescriptors;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted &&
            (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur)) {
            // Raised only as far as the bound needs: children inherit it, and
            // some programs still cannot handle descriptors past 1,023.
            rlimit raised = limit;
            raised.rlim_cur =
                limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return kMaxOpenConnections;
        const std::size_t available = static_cast<std::size_t>(limit.rlim_cur);
        if (available > 2 * kReservedDescriptors)
            return (available - kReservedDescriptors) / kPeers;
        return std::max<std::size_t>(1, available / (2 * kPeers));
    }();
    return bound;
}

TextResult<void> serve_connections(int listener, const std::shared_ptr<CoreService>& service) {
    return connections().serve(listener, service);
}

bool connection_workers_started() {
    return connections().workers_started();
}

}  // namespace kelvra
