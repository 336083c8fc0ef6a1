/*
 * Carries one-line text exchanges over stream sockets with blocking calls bounded by time limits.
 * An address text is parsed into a SocketAddress, connect_with_timeout() turns that into a
 * connected descriptor in blocking mode, and send_all() and read_line() then move the data. Those
 * two have no clock of their own: they give up on a silent peer only if set_io_timeouts() was
 * called on the descriptor first. Failures come back as values, either an error text or, from
 * send_all(), the errno itself.
 */
#include "protocol/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "protocol/text.h"

namespace kelvra {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// Closes the descriptor held before storing the new one, so the caller must not pass the number
// already held. A negative value means nothing is held.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Changes the whole process: writing to a connection the peer has closed then fails with EPIPE
// instead of ending the program.
void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

// Splits the limit into whole seconds and the remaining microseconds: 1500 ms becomes 1 s and
// 500000 us. A zero limit means waiting forever, as the socket options define it.
void set_io_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string read_timed_out_text() {
    return "timed out waiting for data (" + system_error_text(EAGAIN) + ")";
}

// Reads until a line feed, the end of the stream or `limit` bytes. The line feed stays in the
// result, so its absence tells the caller that the line was cut short or the peer closed; a close
// before any byte gives an empty string. `when_empty` runs when recv has no data: a text ends the
// read with that error, nullopt tries again at once, so with a non-blocking flag it has to do the
// waiting itself.
TextResult<std::string> read_line_with(
    int fd, std::size_t limit, int recv_flags,
    const std::function<std::optional<std::string>()>& when_empty) {
    std::string line;
    char buffer[kLineReadBufferBytes];
    while (line.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - line.size());
        const ssize_t got = ::recv(fd, buffer, want, recv_flags);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return text_error(system_error_text(errno));
            if (auto failure = when_empty()) return text_error(std::move(*failure));
            continue;
        }
        if (got == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
            // Bytes after the first line feed belong to nobody: one connection
            // carries one line.
            line.append(chunk.substr(0, end + 1));
            break;
        }
        line.append(chunk);
    }
    // Checked on the whole line, because a character may be split between two reads.
    if (!is_valid_utf8(line)) return text_error("stream did not contain valid UTF-8");
    return line;
}

TextResult<std::string> read_line(int fd, std::size_t limit) {
    // The socket's read timeout ran out.
    return read_line_with(fd, limit, 0,
                          [] { return std::optional<std::string>(read_timed_out_text()); });
}

// Loops because send may take only part of the data. After an error, an unknown part may have
// reached the peer already, and an expired send timeout counts as an error too.
SysResult<void> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// Accepts a numeric IPv4 address with a port, or an IPv6 one in brackets; no names are looked up.
// For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1 and
// the port starts at index 6. "::1:8080" without brackets splits at its last colon and is then
// refused as IPv4.
TextResult<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return text_error("invalid socket address syntax");
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return text_error("invalid socket address syntax");
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be digits: "80x" stops before its end, and a sign is no digit to an
    // unsigned parse. Port 0 passes.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port > 65535) {
        return text_error("invalid socket address syntax");
    }
    SocketAddress address;
    const std::string host_text(host);
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, host_text.c_str(), &in6->sin6_addr) != 1) {
            return text_error("invalid socket address syntax");
        }
        address.length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, host_text.c_str(), &in4->sin_addr) != 1) {
            return text_error("invalid socket address syntax");
        }
        address.length = sizeof(sockaddr_in);
    }
    return address;
}

// Starts a non-blocking connect and, while none has settled, adds further ones at the retry
// interval, leaving the earlier ones pending. The first to settle decides the result; the others
// are closed when `attempts` goes out of scope.
TextResult<UniqueFd> connect_with_timeout(const SocketAddress& address,
                                          std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds retry_interval) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    const auto retry = std::max(retry_interval, std::chrono::milliseconds(1));
    std::vector<UniqueFd> attempts;
    std::vector<pollfd> waiting;
    UniqueFd connected;
    auto next_attempt = Clock::now();
    while (!connected.valid()) {
        auto now = Clock::now();
        // The first attempt is made even when the limit is zero or has passed already; later ones
        // only before the deadline.
        if (now >= next_attempt && (attempts.empty() || now < deadline)) {
            UniqueFd fd(
                ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!fd.valid()) return text_error(system_error_text(errno));
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                          address.length) == 0) {
                connected = std::move(fd);
                break;
            }
            if (errno != EINPROGRESS) return text_error(system_error_text(errno));
            // Both vectors grow together, so index i names the same attempt in each.
            waiting.push_back(pollfd{fd.get(), POLLOUT, 0});
            attempts.push_back(std::move(fd));
            // Past a few attempts the kernel's own resends of theirs
            // follow closely enough; a long wait never gathers sockets.
            next_attempt = attempts.size() < kMaxConnectAttempts ? now + retry : deadline;
        }
        now = Clock::now();
        // A client that lost the processor past its limit still looks once
        // at what it started: a handshake that completed meanwhile (over
        // loopback, at once) is a connection made, not a Core unavailable.
        const bool past_limit = now >= deadline;
        // Sleeps until the next attempt is due or the limit ends, whichever is sooner: with a 1000
        // ms limit and a 200 ms interval, the first poll lasts at most 200 ms. Rounding up keeps a
        // remainder of 0.3 ms from becoming a zero wait that spins.
        const auto until = std::min(deadline, next_attempt);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const int ready =
            ::poll(waiting.data(), waiting.size(),
                   past_limit ? 0 : static_cast<int>(std::max<long>(0, left.count())));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return text_error(system_error_text(errno));
        }
        if (ready == 0 && past_limit) return text_error(system_error_text(ETIMEDOUT));
        for (std::size_t i = 0; i < waiting.size() && ready > 0; ++i) {
            if (waiting[i].revents == 0) continue;
            // Poll reports a failed connect as an event too, so only SO_ERROR tells success from
            // failure.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(attempts[i].get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return text_error(system_error_text(errno));
            }
            // A refusal or an unreachable address is the server's answer,
            // which another attempt would only repeat.
            if (error != 0) return text_error(system_error_text(error));
            connected = std::move(attempts[i]);
            break;
        }
    }
    // Back to blocking mode, without which reads and writes would return EAGAIN at once instead of
    // waiting for the socket's timeouts.
    const int flags = ::fcntl(connected.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connected.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return text_error(system_error_text(errno));
    }
    return connected;
}

}  // namespace kelvra
