#include "core/connection_handler.h"

#include <sys/socket.h>

#include "core/method_router.h"

namespace kelvra {
namespace {

// After the answer, unread input (the rest of an over-long line, a second
// line) would turn the close into a reset that can destroy the answer before
// the client read it. Discard what is still coming, briefly and bounded.
void discard_remaining_input(int fd) {
    set_io_timeouts(fd, std::chrono::milliseconds(1000));
    char buffer[kLineReadBufferBytes];
    std::size_t discarded = 0;
    while (discarded < kMaxWireLineBytes) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        discarded += static_cast<std::size_t>(got);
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
    set_io_timeouts(fd, kConnectionIoTimeout);
    const TextResult<std::string> line = read_line(fd, kMaxWireLineBytes);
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
        (void)send_all(fd, answer);  // a client that is gone loses its answer
        ::shutdown(fd, SHUT_WR);
    }
    discard_remaining_input(fd);
}

}  // namespace kelvra
