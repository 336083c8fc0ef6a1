#include "core/connection_handler.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/method_router.h"
#include "core/refused_authentication.h"
#include "core/wire_codes.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for room to write at most `io_timeout`, and never past `deadline`.
bool wait_for_room(int fd, std::chrono::milliseconds io_timeout, Clock::time_point deadline) {
    const auto until = std::min(Clock::now() + io_timeout, deadline);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd waiter{fd, POLLOUT, 0};
        const int ready = ::poll(&waiter, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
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
        if (!wait_for_room(fd, kConnectionIoTimeout, deadline)) return false;
    }
    return true;
}

// A line that fails to parse: a line cut at the limit is refused for its
// length, in a few words; the parser's words would quote the cut line back
// at its sender, a megabyte long.
CoreResponse invalid_request(std::string_view line, std::string parser_words) {
    const bool cut = line.size() >= kMaxWireLineBytes && line.back() != '\n';
    return error_response(std::string(kUnknownRequestId), wire::kInvalidRequest,
                          cut ? request_line_too_long_text() : std::move(parser_words));
}

}  // namespace

std::string request_line_deadline_text() {
    return "request line not complete within " +
           std::to_string(kRequestLineDeadline.count() / 1000) + " seconds";
}

RequestLineReader::Step RequestLineReader::read_available(int fd, int max_reads) {
    char buffer[kLineReadBufferBytes];
    for (int reads = 0; reads < max_reads;) {
        if (line_.size() >= kMaxWireLineBytes) return Step::kComplete;
        const std::size_t want = std::min(sizeof buffer, kMaxWireLineBytes - line_.size());
        const ssize_t got = ::recv(fd, buffer, want, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kMore;
            failure_ = system_error_text(errno);
            failed_ = true;
            return Step::kFailed;
        }
        ++reads;
        if (got == 0) return Step::kComplete;  // the end of the stream ends the line
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
            // Bytes after the first line feed belong to nobody: one connection
            // carries one line.
            line_.append(chunk.substr(0, end + 1));
            return Step::kComplete;
        }
        line_.append(chunk);
    }
    return line_.size() >= kMaxWireLineBytes ? Step::kComplete : Step::kMore;
}

TextResult<std::string> RequestLineReader::take_result() {
    if (failed_) return text_error(std::move(failure_));
    return std::move(line_);
}

const std::string& empty_request_answer() {
    static const std::string answer = serialize_core_response(
        error_response(std::string(kUnknownRequestId), wire::kEmptyRequest, "request was empty"));
    return answer;
}

void answer_empty_request(int fd) {
    const std::string& answer = empty_request_answer();
    ssize_t sent = 0;
    do {
        sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
}

std::string request_line_too_long_text() {
    return "request line longer than " + std::to_string(kMaxWireLineBytes) + " bytes";
}

CoreResponse respond_to_line(const TextResult<std::string>& line, CoreService& service) {
    const std::string unknown(kUnknownRequestId);
    if (!line) return error_response(unknown, wire::kReadFailed, line.error());
    // Checked here, on the worker, not while the line is gathered: the loop
    // that gathers every connection's line spends nothing per byte.
    if (!is_valid_utf8(*line)) {
        return error_response(unknown, wire::kReadFailed, "stream did not contain valid UTF-8");
    }
    if (line->empty()) return error_response(unknown, wire::kEmptyRequest, "request was empty");
    // Anyone on the machine can send a line: whose it is is decided before
    // anything is spent on it. The first pass builds nothing for `params`;
    // only the owner's token buys the full reading.
    auto envelope = read_request_envelope(*line);
    if (!envelope) return invalid_request(*line, std::move(envelope.error()));
    if (!constant_time_equal(envelope->token, service.owner_token)) {
        return refuse_authentication(service, std::move(envelope->id), envelope->method);
    }
    auto request = parse_core_request(*line);
    if (!request) return invalid_request(*line, std::move(request.error()));
    return dispatch_method(std::move(*request), service);
}

std::optional<std::size_t> answer_connection(int fd, const TextResult<std::string>& line,
                                             CoreService& service) {
    std::string answer;
    try {
        answer = serialize_core_response(respond_to_line(line, service));
    } catch (const std::exception&) {
        // An internal fault ends this connection without an answer; the
        // service goes on serving the others.
        return std::nullopt;
    }
    return write_answer(fd, answer);
}

std::optional<std::size_t> write_answer(int fd, std::string_view answer) {
    if (!send_answer(fd, answer)) return std::nullopt;  // a client that is gone loses its answer
    // Unread input at close turns the close into a reset, which can destroy
    // the answer before the client read it. Usually nothing is left (one
    // look); a client that sent more has the rest discarded before the close.
    char buffer[kLineReadBufferBytes];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return std::nullopt;  // nothing waiting, or the client has closed
    ::shutdown(fd, SHUT_WR);
    return static_cast<std::size_t>(got);
}

bool discard_available(int fd, std::size_t& discarded) {
    char buffer[kLineReadBufferBytes];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            discarded += static_cast<std::size_t>(got);
            if (discarded > kMaxDiscardedBytes) return false;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace kelvra
