#include "core/connection_loop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/connection_handler.h"
#include "core/connection_intake.h"
#include "core/connection_turn.h"
#include "protocol/loopback_peer.h"
#include "protocol/mutex.h"
#include "protocol/socket_io.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using Clock = std::chrono::steady_clock;

// Reads of one connection per turn of the loop, so a fast sender of a long
// line cannot hold up the others (the loop comes back to it at once).
constexpr int kReadsPerTurn = 8;
constexpr int kEventsPerWait = 256;
// The connections taken in and waiting for the loop to place them, at most
// this many times the bound of open connections of each kind. When the
// loop falls behind (holding a connection and closing the oldest costs more
// than making one), they wait here rather than in the listener's queue,
// whose overflow would drop the owner's connection. A churning client that
// keeps its newest N connections leaves the loop behind by at most N for
// long: older ones have ended by the time the loop reaches them, and those
// cost it only a write.
constexpr std::size_t kWaitingShares = 4;
// An accepting thread hands the connections it took in to the loop in
// batches of at most this many (fewer when the listener's queue is empty),
// so the loop is woken once per batch, not per connection.
constexpr std::size_t kAcceptBatch = 64;
// The bytes other users' connections may have read per turn of the loop: the
// owner's connections are read first in each turn, and other users' ones
// after them only up to this, so the owner's line never waits behind
// megabytes of other users' lines (what is left is read in the next turns).
constexpr std::size_t kOtherUsersBytesPerTurn = 1u << 20;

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
    Clock::time_point deadline;    // the whole line's, or the discard's current wait's
    Clock::time_point idle_until;  // the current wait's, or the whole discard's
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
    TextResult<void> serve(int listener, const std::shared_ptr<LineService>& service) {
        if (auto started = start_workers(service); !started) return started;
        if (wake_ < 0) {
            wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wake_ < 0) return listener_failed(errno);
        }
        service->loop_wakes_at(wake_);
        UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll.valid()) return listener_failed(errno);
        UniqueFd accept_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!accept_stop.valid()) return listener_failed(errno);
        epoll_ = epoll.get();
        listener_ = listener;
        socklen_t length = sizeof listener_address_;
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&listener_address_), &length) !=
                0 ||
            length != sizeof listener_address_) {
            listener_address_ = sockaddr_in{};
        }
        bound_ = open_connection_bound();
        if (!watch(wake_, EPOLLIN, EPOLL_CTL_ADD)) return listener_failed(errno);
        {
            MutexLock guard(returned_mutex_);
            loop_running_ = true;
        }
        {
            MutexLock guard(pending_mutex_);
            accepting_ = true;
            accept_failure_.reset();
        }
        std::vector<std::thread> acceptors;
        TextResult<void> result;
        try {
            for (std::size_t i = 0; i < kAcceptingThreads; ++i)
                acceptors.emplace_back(&Connections::accept_all, this, accept_stop.get());
        } catch (const std::system_error& ex) {
            result =
                text_error(std::string("Core listener failed: cannot start an accepting thread: ") +
                           ex.what());
        }
        if (result) result = run(*service);
        {
            MutexLock guard(pending_mutex_);
            accepting_ = false;
        }
        pending_room_.notify_all();
        const uint64_t one = 1;
        (void)!::write(accept_stop.get(), &one, sizeof one);
        for (std::thread& acceptor : acceptors) acceptor.join();
        {
            MutexLock guard(pending_mutex_);
            pending_.clear();
        }
        // Every connection taken in is closed now: their threads and the
        // queue are gone.
        taken_.store(0);
        {
            MutexLock guard(returned_mutex_);
            loop_running_ = false;
            returned_.clear();
        }
        // Lines not complete at the stop are never answered.
        held_.clear();
        plan_.clear();
        for (Books& books : books_) books = Books{};
        epoll_ = -1;
        return result;
    }

    bool workers_started() {
        MutexLock guard(jobs_mutex_);
        return workers_ != 0;
    }

  private:
    static TextResult<void> listener_failed(int error) {
        return text_error("Core listener failed: " + system_error_text(error));
    }

    TextResult<void> start_workers(const std::shared_ptr<LineService>& service) {
        MutexLock guard(jobs_mutex_);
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

    TextResult<void> run(LineService& service) {
        epoll_event events[kEventsPerWait];
        while (!service.stop_requested()) {
            const int timeout = next_timeout(Clock::now());
            const int ready = ::epoll_wait(epoll_, events, kEventsPerWait, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return listener_failed(errno);
            }
            plan_.begin_turn();
            // The connections taken in first, the owner's placed (and read)
            // before any other user's; then the held ones in the plan's
            // order: the owner's, and other users' ones for what the
            // budget leaves.
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd != wake_) continue;
                uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                take_returned();
                if (auto taken = take_accepted(service); !taken) return taken;
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) continue;
                const auto found = held_.find(fd);
                // Reported once (one-shot): it stays unwatched until read.
                if (found != held_.end()) plan_.reported(fd, found->second.peer);
            }
            while (const std::optional<int> fd = plan_.next()) on_readable(*fd, service);
            expire(Clock::now(), service);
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
        // Other users' connections left over by the last turn's budget.
        if (plan_.others_waiting()) return 0;
        if (!next) return -1;
        return static_cast<int>(wait_until(now, *next).count());
    }

    // An accepting thread: takes in every connection the listener's queue
    // holds, and does nothing else, so the queue never fills while the loop
    // reads, places or answers (a full queue drops the owner's next
    // connection, whose client gives up before the kernel resends it). What
    // it learns at one look decides the cost: a connection its client reset
    // is closed, one that ended before any byte is answered at once, and for
    // the others the kernel is asked whose they are before they go to the
    // loop (the owner's at once). All the threads together hold at most
    // kWaitingShares times `bound_` connections not yet placed (each holds a
    // descriptor); the listener's queue holds the rest.
    void accept_all(int stop) {
        // Each thread asks the kernel on its own socket: the questions are
        // what a connection that may carry a request costs most, and they
        // are shared among the threads.
        SocketDiag diag;
        std::vector<AcceptedConnection> batch;
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop, POLLIN, 0}};
        int pause_ms = -1;
        for (;;) {
            waiting[0].events = pause_ms < 0 ? POLLIN : 0;
            const int ready = ::poll(waiting, 2, pause_ms);
            if (ready < 0 && errno != EINTR) {
                fail_accepting(errno);
                return;
            }
            if (waiting[1].revents != 0) return;
            pause_ms = -1;
            for (;;) {
                // Room first: a connection counts from its accept on, so what
                // the threads hold in their batches counts too.
                if (!reserve_intake()) return;
                AcceptedConnection next;
                socklen_t client_length = sizeof next.client;
                const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&next.client),
                                         &client_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    const int error = errno;
                    release_intake(1);
                    if (error == EAGAIN || error == EWOULDBLOCK) break;
                    if (is_retryable_accept_error(error)) continue;
                    if (is_resource_accept_error(error)) {
                        pause_ms = static_cast<int>(kAcceptRetryDelay.count());
                        break;
                    }
                    fail_accepting(error);
                    return;
                }
                next.fd.reset(fd);
                next.order = accepted_.fetch_add(1, std::memory_order_relaxed);
                next.look = first_look(fd);
                switch (intake_for(next.look)) {
                    case Intake::kClose:
                        next.fd.reset();
                        release_intake(1);
                        continue;
                    case Intake::kAnswerEmpty:
                        answer_empty_request(fd);
                        next.fd.reset();
                        release_intake(1);
                        continue;
                    case Intake::kPlace:
                        break;
                }
                next.peer = whose_connection(diag, listener_address_, fd, next.client,
                                             client_length, owner_uid_);
                const bool owners = next.peer == kOwner;
                batch.push_back(std::move(next));
                // The owner's connection goes to the loop at once.
                if ((owners || batch.size() == kAcceptBatch) && !hand_to_loop(batch)) return;
            }
            if (!batch.empty() && !hand_to_loop(batch)) return;
        }
    }

    // Counts one more connection taken in and not yet placed, once there is
    // room for it among the kWaitingShares times `bound_` that may wait;
    // false when the loop stops meanwhile. Counted before the accept, so no
    // connection is ever open uncounted, wherever it waits (a batch of an
    // accepting thread, the pending queue, or the loop's own hands while it
    // places them).
    bool reserve_intake() {
        const std::size_t room = kWaitingShares * bound_;
        std::size_t taken = taken_.load();
        for (;;) {
            if (taken < room) {
                if (taken_.compare_exchange_weak(taken, taken + 1)) return true;
                continue;
            }
            MutexLock lock(pending_mutex_);
            while (accepting_ && taken_.load() >= room) pending_room_.wait(pending_mutex_);
            if (!accepting_) return false;
            taken = taken_.load();
        }
    }

    // `count` connections taken in are placed (counted among the open ones
    // of their kind) or closed.
    void release_intake(std::size_t count) {
        if (count == 0) return;
        const std::size_t before = taken_.fetch_sub(count);
        // A thread waits for room only while the count is at the room; the
        // lock orders this wake after its look at the count.
        if (before >= kWaitingShares * bound_) {
            { MutexLock guard(pending_mutex_); }
            pending_room_.notify_all();
        }
    }

    // Gives the loop `batch` (its room is counted already); false when the
    // loop stops meanwhile.
    bool hand_to_loop(std::vector<AcceptedConnection>& batch) {
        bool wake = false;
        {
            MutexLock guard(pending_mutex_);
            if (!accepting_) return false;
            // The loop was told of the connections already waiting.
            wake = pending_.empty();
            for (AcceptedConnection& a : batch) pending_.push_back(std::move(a));
        }
        batch.clear();
        if (wake) {
            const uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        return true;
    }

    void fail_accepting(int error) {
        {
            MutexLock guard(pending_mutex_);
            accept_failure_ = error;
        }
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // Places the connections the accepting threads took in, the owner's
    // first: those that ended or were reset while they waited cost what they
    // would have at their accept.
    TextResult<void> take_accepted(LineService& service) {
        std::vector<AcceptedConnection> accepted;
        std::optional<int> failure;
        {
            MutexLock guard(pending_mutex_);
            accepted.swap(pending_);
            failure = accept_failure_;
        }
        if (failure) return listener_failed(*failure);
        if (accepted.empty()) return {};
        // The threads hand their batches over in any order; the connection
        // taken in first is the one that has waited longest.
        std::sort(accepted.begin(), accepted.end(),
                  [](const AcceptedConnection& a, const AcceptedConnection& b) {
                      return a.order < b.order;
                  });
        const auto now = Clock::now();
        // Each one leaves the intake's count once it is closed or counted
        // among its kind's open connections; the accepting threads get the
        // room back batch by batch, not only after the last is placed.
        std::size_t done = 0;
        const auto one_done = [&] {
            if (++done < kAcceptBatch) return;
            release_intake(done);
            done = 0;
        };
        for (const Peer peer : {kOwner, kOther}) {
            for (AcceptedConnection& a : accepted) {
                if (a.peer != peer) continue;
                if (a.look == FirstLook::kSilent) a.look = first_look(a.fd.get());
                switch (intake_for(a.look)) {
                    case Intake::kClose:
                        a.fd.reset();
                        one_done();
                        continue;
                    case Intake::kAnswerEmpty:
                        answer_empty_request(a.fd.get());
                        a.fd.reset();
                        one_done();
                        continue;
                    case Intake::kPlace:
                        break;
                }
                open_[peer].fetch_add(1);
                OpenConnection connection(a.fd.release(), open_[peer]);
                one_done();
                // Every open connection of its kind is with a worker: refuse this one.
                if (!make_room(peer)) continue;
                start_gathering(std::move(connection), peer, now, service,
                                a.look == FirstLook::kInput);
            }
        }
        release_intake(done);
        return {};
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
    void fit_other_users_lines(int reading, LineService& service) {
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
                MutexLock guard(jobs_mutex_);
                if (jobs_[kOther].empty()) return;
                dropped = std::move(jobs_[kOther].front());
                jobs_[kOther].pop_front();
            }
            service.serving().end_serving();
        }
    }

    void start_gathering(OpenConnection connection, Peer peer, Clock::time_point now,
                         LineService& service, bool input_waiting) {
        const int fd = connection.get();
        RequestLineReader reader;
        LineBytes bytes(peer == kOther ? &other_line_bytes_ : nullptr);
        // Usually the whole line is there already: it goes to a worker
        // without ever being watched. Another user's is read now only
        // within the turn's budget, else when reported.
        ReadStep step = ReadStep::kMore;
        if (input_waiting && plan_.read_new_now(peer)) {
            step = read_step(reader.read_available(fd, kReadsPerTurn));
            plan_.spent(peer, reader.size());
        }
        bytes.set(reader.held_bytes());
        switch (after_read(step, reader.size())) {
            case AfterRead::kWait:
                break;
            case AfterRead::kDrop:
                return;  // gone: see on_readable
            case AfterRead::kAnswerEmpty:
                answer_empty_request(fd);
                return;
            case AfterRead::kToWorker:
                hand_to_worker(std::move(connection), reader.take_result(), std::move(bytes), peer,
                               service);
                if (peer == kOther) fit_other_users_lines(-1, service);
                return;
        }
        // Never watched before (a descriptor is dropped from the watch list
        // at its close).
        if (!watch(fd, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD)) return;  // closed unanswered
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

    void on_readable(int fd, LineService& service) {
        const auto found = held_.find(fd);
        if (found == held_.end()) return;
        Held& held = found->second;
        const Peer peer = held.peer;
        if (held.discarding) {
            const std::size_t before = held.discarded;
            const bool open = discard_available(fd, held.discarded);
            plan_.spent(peer, held.discarded - before);
            if (!open || !arm(fd)) {
                (void)release(fd);
                return;
            }
            // A client still sending (the rest of a line cut at the limit)
            // is waited for while its bytes keep coming, within the whole
            // discard's bound: the close must not reset the answer.
            if (held.discarded != before) {
                held.deadline = std::min(Clock::now() + kDiscardDeadline, held.idle_until);
                std::list<int>& discarding = books_[peer].discarding;
                discarding.splice(discarding.end(), discarding, held.by_age);
            }
            return;
        }
        const std::size_t before = held.reader.size();
        const ReadStep step = read_step(held.reader.read_available(fd, kReadsPerTurn));
        plan_.spent(peer, held.reader.size() - before);
        held.bytes.set(held.reader.held_bytes());
        switch (after_read(step, held.reader.size())) {
            case AfterRead::kWait: {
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
            case AfterRead::kDrop:
                // A failed read means the connection is gone (reset): no
                // answer could reach its client.
                (void)release(fd);
                return;
            case AfterRead::kAnswerEmpty: {
                // Its client ended it unsent, as most of a churning client's
                // connections end: answered here, at the cost of a write,
                // without waking a worker.
                const Held done = release(fd);
                answer_empty_request(done.connection.get());
                return;
            }
            case AfterRead::kToWorker: {
                Held done = release(fd);
                hand_to_worker(std::move(done.connection), done.reader.take_result(),
                               std::move(done.bytes), peer, service);
                if (peer == kOther) fit_other_users_lines(-1, service);
                return;
            }
        }
    }

    // Lines whose wait ran out are answered "READ_FAILED"; discards that ran
    // out end with the close.
    void expire(Clock::time_point now, LineService& service) {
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
                        Peer peer, LineService& service) {
        // From here to its written answer the connection is being served:
        // the stop lets it finish.
        service.serving().begin_serving();
        bool owner_only = false;
        {
            MutexLock guard(jobs_mutex_);
            jobs_[peer].push_back(
                Job{std::move(connection), std::move(line), std::move(bytes), peer});
            // An owner's line wakes an owner-only thread when no other
            // thread waits (they are busy, perhaps with other users' lines).
            owner_only = peer == kOwner && waiting_shared_ == 0;
        }
        (owner_only ? owner_ready_ : any_ready_).notify_one();
    }

    void work(std::shared_ptr<LineService> service, bool owner_only) {
        CondVar& ready = owner_only ? owner_ready_ : any_ready_;
        for (;;) {
            Job job;
            {
                MutexLock lock(jobs_mutex_);
                // The owner's lines first, whoever's thread this is.
                while (jobs_[kOwner].empty() && (owner_only || jobs_[kOther].empty())) {
                    if (!owner_only) ++waiting_shared_;
                    ready.wait(jobs_mutex_);
                    if (!owner_only) --waiting_shared_;
                }
                std::deque<Job>& queue = jobs_[kOwner].empty() ? jobs_[kOther] : jobs_[kOwner];
                job = std::move(queue.front());
                queue.pop_front();
            }
            std::optional<std::size_t> unread;
            try {
                unread = service->answer(job.connection.get(), job.line);
            } catch (...) {
                // A fault on one connection never ends the service.
            }
            service->serving().end_serving();
            if (unread) give_back(std::move(job.connection), *unread, job.peer);
        }
    }

    void give_back(OpenConnection connection, std::size_t discarded, Peer peer) {
        MutexLock guard(returned_mutex_);
        if (!loop_running_) return;  // stopping: closed at once
        returned_.push_back(Returned{std::move(connection), discarded, peer});
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void take_returned() {
        std::vector<Returned> returned;
        {
            MutexLock guard(returned_mutex_);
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
            held.idle_until = now + kRequestLineDeadline;
            std::list<int>& discarding = books_[r.peer].discarding;
            held.by_age = discarding.insert(discarding.end(), fd);
        }
    }

    // Shared with the workers.
    std::atomic<std::size_t> open_[kPeers] = {0, 0};
    std::atomic<std::size_t> other_line_bytes_{0};
    // Complete lines by kind. Owner-only threads wait on `owner_ready_`, the
    // others on `any_ready_`.
    Mutex jobs_mutex_;
    CondVar owner_ready_;
    CondVar any_ready_;
    std::deque<Job> jobs_[kPeers] GUARDED_BY(jobs_mutex_);
    // Threads of either kind of line waiting for one.
    std::size_t waiting_shared_ GUARDED_BY(jobs_mutex_) = 0;
    std::size_t workers_ GUARDED_BY(jobs_mutex_) = 0;
    Mutex returned_mutex_;
    std::vector<Returned> returned_ GUARDED_BY(returned_mutex_);
    bool loop_running_ GUARDED_BY(returned_mutex_) = false;
    int wake_ = -1;  // never closed: a late stop request may still write to it

    // Shared with the accepting threads: the connections they took in, not
    // yet placed by the loop.
    Mutex pending_mutex_;
    CondVar pending_room_;
    std::vector<AcceptedConnection> pending_ GUARDED_BY(pending_mutex_);
    // Connections taken in and not yet placed, wherever they wait.
    std::atomic<std::size_t> taken_{0};
    bool accepting_ GUARDED_BY(pending_mutex_) = false;
    // The error that ended accepting.
    std::optional<int> accept_failure_ GUARDED_BY(pending_mutex_);
    std::atomic<uint64_t> accepted_{0};

    // The loop's own (the listener and the bound are set before the
    // accepting threads start).
    int epoll_ = -1;
    int listener_ = -1;
    std::size_t bound_ = kMaxOpenConnections;
    std::unordered_map<int, Held> held_;
    Books books_[kPeers];
    // Which held connections the turn reads (closed ones are skipped).
    TurnPlan plan_{kOtherUsersBytesPerTurn};
    sockaddr_in listener_address_{};
    const uid_t owner_uid_ = ::geteuid();
};

// The Core's own lines: answered by its router, stopped by its stop request.
class CoreLines final : public LineService {
  public:
    explicit CoreLines(std::shared_ptr<CoreService> service) : service_(std::move(service)) {}

    std::optional<std::size_t> answer(int fd, const TextResult<std::string>& line) override {
        return answer_connection(fd, line, *service_);
    }
    bool stop_requested() const override { return service_->shutdown_requested.load(); }
    void loop_wakes_at(int wake) override { service_->stop_wake.store(wake); }
    ConnectionTracker& serving() override { return service_->connections; }

  private:
    std::shared_ptr<CoreService> service_;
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
        // Each kind's open connections, and those taken in and waiting for
        // the loop to place them.
        constexpr std::size_t kShares = kPeers + kWaitingShares;
        const rlim_t wanted = kShares * kMaxOpenConnections + kReservedDescriptors;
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
            return (available - kReservedDescriptors) / kShares;
        return std::max<std::size_t>(1, available / (2 * kShares));
    }();
    return bound;
}

TextResult<void> serve_connections(int listener, const std::shared_ptr<CoreService>& service) {
    return serve_lines(listener, std::make_shared<CoreLines>(service));
}

TextResult<void> serve_lines(int listener, const std::shared_ptr<LineService>& lines) {
    return connections().serve(listener, lines);
}

bool connection_workers_started() {
    return connections().workers_started();
}

}  // namespace kelvra
