/*
 * Runs one thread that accepts loopback connections and one more for each connection, which reads
 * a request line, records it and keeps the client waiting. All of them share one mutex, which
 * guards the flags, the records and the list of threads. Releasing or destroying the peer sets a
 * flag under that mutex and then wakes the waiting threads, which check the flags before they send
 * again.
 */
#include "held_answer_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

namespace kelvra::testing {

using namespace std::chrono_literals;

namespace {

constexpr auto kSpacePeriod = 2s;

// Parsing is set not to throw, so malformed text gives a value that is not an object and ends as
// "(not JSON)", as an array does. An object whose method is absent or not a string gives "?".
std::string method_of(const std::string& request) {
    const auto parsed = nlohmann::json::parse(request, nullptr, false);
    if (!parsed.is_object()) return "(not JSON)";
    const auto method = parsed.find("method");
    return method != parsed.end() && method->is_string() ? method->get<std::string>() : "?";
}

}  // namespace

HeldAnswerPeer::HeldAnswerPeer(int port, std::optional<std::chrono::milliseconds> hold,
                               std::string timed_method)
    : hold_(hold), timed_method_(std::move(timed_method)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        ::close(fd);
        // `listen_fd_` stays -1 and no thread is started, so `listening()` reports the failure and
        // the destructor has nothing to join or close.
        return;
    }
    listen_fd_ = fd;
    acceptor_ = std::thread([this] {
        for (;;) {
            pollfd waiter{listen_fd_, POLLIN, 0};
            // The wait is limited to 100 ms so that `stopping_` is noticed even when nobody
            // connects; a plain accept would block the destructor's join.
            if (::poll(&waiter, 1, 100) <= 0) {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                continue;
            }
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // The lock covers both the check and the insertion, so no holder is added after
            // `stopping_` is set.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(client);
                return;
            }
            holders_.emplace_back([this, client] { hold_connection(client); });
        }
    });
}

void HeldAnswerPeer::hold_connection(int fd) {
    // Read in short waits, so that a peer being torn down is not held by a
    // client that never sends.
    timeval tick{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::string request;
    for (char byte = 0;;) {
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 1 && byte == '\n') break;
        if (n == 1) {
            request.push_back(byte);
            continue;
        }
        // A read that timed out after the 1 s tick is tried again unless the peer is stopping. A
        // client that closes before its newline falls through, and its partial request is not
        // recorded.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            std::lock_guard lock(mutex_);
            if (!stopping_) continue;
        }
        ::close(fd);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + hold_.value_or(0ms);
    // With a hold of 5 s and the timed method "core.health", a core.health request ends after 5 s
    // and any other waits for the release. Without a hold this is false and `until` is not used.
    const bool timed = hold_ && (timed_method_.empty() || method_of(request) == timed_method_);
    {
        // The lock is given up only inside the wait below, so the poll must not block while it is
        // held.
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        for (;;) {
            const bool over = timed && std::chrono::steady_clock::now() >= until;
            // Checked before the client's state, so a client that leaves after the release is not
            // counted as having given up.
            if (released_ || stopping_ || over) break;
            // The client gave up (its end is closed): nothing more to hold.
            pollfd peer{fd, POLLRDHUP, 0};
            if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                ++closed_by_client_;
                break;
            }
            if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
                ++closed_by_client_;
                break;
            }
            // Sleeps to the next space or the end of the hold, whichever is sooner. A 3 s hold
            // sends spaces at 0 s and 2 s, then wakes at 3 s, not 4 s.
            auto wake = std::chrono::steady_clock::now() + kSpacePeriod;
            if (timed && until < wake) wake = until;
            changed_.wait_until(lock, wake);
        }
    }
    ::close(fd);
}

std::vector<std::string> HeldAnswerPeer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> HeldAnswerPeer::methods() {
    std::vector<std::string> methods;
    // `requests()` takes the lock itself and returns a copy. Holding `mutex_` here as well would
    // deadlock, as it is not recursive.
    for (const auto& request : requests()) methods.push_back(method_of(request));
    return methods;
}

std::size_t HeldAnswerPeer::closed_by_client() {
    std::lock_guard lock(mutex_);
    return closed_by_client_;
}

// Lasts for the peer's lifetime: connections made later are still recorded, then closed without a
// hold.
void HeldAnswerPeer::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

HeldAnswerPeer::~HeldAnswerPeer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // No holder is added once the acceptor has ended.
    for (auto& holder : holders_) holder.join();
    // Closed last, because the acceptor polls this descriptor until it is joined.
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace kelvra::testing
