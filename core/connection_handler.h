#pragma once
// One connection's request line and its answer: how a line is gathered from
// the bytes that arrive, the response to a line as read, and the written
// answer. The connection loop (core/connection_loop.h) does the waiting.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_state.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"

namespace kelvra {

// Longest wait of one read or write on the Core's side of a connection.
inline constexpr std::chrono::milliseconds kConnectionIoTimeout{4000};
// The whole request line must arrive within this time, however the client
// paces its bytes (1 MiB over loopback needs a tiny fraction of it).
inline constexpr std::chrono::milliseconds kRequestLineDeadline{30000};

// At most this much sent after a request line is read and dropped before
// the close (within the loop's discard deadline): enough for the rest of a
// line cut at the limit, whose sender is still sending when it is answered.
inline constexpr std::size_t kMaxDiscardedBytes = 8 * kMaxWireLineBytes;

// "request line not complete within 30 seconds".
std::string request_line_deadline_text();
// "request line longer than 1048576 bytes": a line cut at the limit that
// does not parse.
std::string request_line_too_long_text();

// A request line being gathered: at most 1 MiB, up to and including the
// first line feed; the end of the stream also ends it.
class RequestLineReader {
  public:
    enum class Step { kMore, kComplete, kFailed };

    // Reads what `fd` holds now without waiting (at most `max_reads` reads of
    // kLineReadBufferBytes). kMore: nothing more to take yet, or the turn is
    // over; kComplete: `line()` holds the line; kFailed: `failure()` says why.
    Step read_available(int fd, int max_reads);

    // The finished line (not yet checked as UTF-8), or the read's failure text.
    [[nodiscard]] TextResult<std::string> take_result();
    // The bytes of the line gathered so far.
    std::size_t size() const { return line_.size(); }
    // The memory the line being gathered holds now.
    std::size_t held_bytes() const { return line_.capacity(); }

  private:
    std::string line_;
    std::string failure_;
    bool failed_ = false;
};

// The response to one request line as read (the protocol decision alone,
// without the socket); exposed for tests and fuzzing.
CoreResponse respond_to_line(const TextResult<std::string>& line, CoreService& service);

// The answer to a connection whose client closed its writing side before
// sending a byte: "EMPTY_REQUEST" with id "unknown", the same whoever's the
// connection is, so it needs neither the service nor a worker.
const std::string& empty_request_answer();
// Writes it without waiting (an idle socket's buffer holds it many times
// over); a client that is gone loses it. The caller closes the connection.
void answer_empty_request(int fd);

// Answers "READ_FAILED", "EMPTY_REQUEST" or "INVALID_REQUEST" with id
// "unknown" when the line could not be read or parsed, else the router's
// response, and writes it (MSG_NOSIGNAL, each wait for room bounded like a
// read). When the client sent more after its line: the bytes dropped so
// far; the connection is then shut for writing and its remaining input must
// be discarded before the close, or the close would reset the connection
// under the answer.
[[nodiscard]] std::optional<std::size_t> answer_connection(int fd,
                                                           const TextResult<std::string>& line,
                                                           CoreService& service);

// Writes a serialised answer as answer_connection does, and looks once for
// input sent after the line, with the same result; the Core's write, for
// whatever produces its answer bytes another way.
[[nodiscard]] std::optional<std::size_t> write_answer(int fd, std::string_view answer);

// Reads and drops what `fd` holds now, without waiting; adds it to
// `discarded`. False when the client has closed, the socket failed, or more
// than kMaxDiscardedBytes were dropped.
[[nodiscard]] bool discard_available(int fd, std::size_t& discarded);

}  // namespace kelvra
