#include "core/connection_handler.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/method_router.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { kReady, kTimedOut, kDeadline, kFailed };

// Waits for `events` at most `io_timeout`, and never past `deadline`.
Wait wait_for(int fd, short events, std::chrono::milliseconds io_timeout,
              Clock::time_point deadline) {
    const auto until = std::min(Clock::now() + io_timeout, deadline);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return until == deadline ? Wait::kDeadline : Wait::kTimedOut;
        pollfd waiter{fd, events, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
        if (ready > 0) return Wait::kReady;
        if (ready < 0 && errno != EINTR) return Wait::kFailed;
    }
}

// Writes the whole answer; each wait for room is bounded like a read.
bool send_answer(int fd, std::string_view data) {
    const auto deadline = Clock::now() + kRequestLineDeadline;
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (wait_for(fd, POLLOUT, kConnectionIoTimeout, deadline) != Wait::kReady) return false;
    }
    return true;
}

// Unread input at close turns the close into a reset, which can destroy the
// answer before the client read it. Usually nothing is left (one look); a
// client that sent more gets the rest discarded, briefly and bounded.
void close_after_answer(UniqueFd connection) {
    const int fd = connection.get();
    char buffer[kLineReadBufferBytes];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return;  // nothing waiting, or the client has closed
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    std::size_t discarded = static_cast<std::size_t>(got);
    while (discarded < kMaxWireLineBytes) {
        got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            discarded += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        if (wait_for(fd, POLLIN, std::chrono::milliseconds(1000), deadline) != Wait::kReady) return;
    }
}

// Marks a connection as being served from its read request to its written
// answer, so the stop lets it finish.
class ServingMark {
  public:
    explicit ServingMark(ConnectionTracker& tracker) : tracker_(tracker) {
        tracker_.begin_serving();
    }
    ~ServingMark() { tracker_.end_serving(); }
    ServingMark(const ServingMark&) = delete;
    ServingMark& operator=(const ServingMark&) = delete;

  private:
    ConnectionTracker& tracker_;
};

}  // namespace

TextResult<std::string> read_request_line(int fd, std::size_t limit,
                                          std::chrono::milliseconds io_timeout,
                                          Clock::time_point deadline) {
    return read_line_with(fd, limit, MSG_DONTWAIT, [&]() -> std::optional<std::string> {
        switch (wait_for(fd, POLLIN, io_timeout, deadline)) {
            case Wait::kReady:
                return std::nullopt;
            case Wait::kTimedOut:
                return read_timed_out_text();
            case Wait::kDeadline:
                return "request line not complete within " +
                       std::to_string(kRequestLineDeadline.count() / 1000) + " seconds";
            case Wait::kFailed:
                break;
        }
        return system_error_text(errno);
    });
}

CoreResponse respond_to_line(const TextResult<std::string>& line, CoreService& service) {
    const std::string unknown(kUnknownRequestId);
    if (!line) return error_response(unknown, "READ_FAILED", line.error());
    if (line->empty()) return error_response(unknown, "EMPTY_REQUEST", "request was empty");
    auto request = parse_core_request(*line);
    if (!request) return error_response(unknown, "INVALID_REQUEST", std::move(request.error()));
    return dispatch_method(std::move(*request), service);
}

void handle_connection(UniqueFd connection, std::shared_ptr<CoreService> service) {
    const int fd = connection.get();
    const TextResult<std::string> line = read_request_line(
        fd, kMaxWireLineBytes, kConnectionIoTimeout, Clock::now() + kRequestLineDeadline);
    {
        ServingMark serving(service->connections);
        std::string answer;
        try {
            answer = serialize_core_response(respond_to_line(line, *service));
        } catch (const std::exception&) {
            // An internal fault ends this connection without an answer; the
            // service goes on serving the others.
            return;
        }
        (void)send_answer(fd, answer);  // a client that is gone loses its answer
    }
    close_after_answer(std::move(connection));
}

}  // namespace kelvra
