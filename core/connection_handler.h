#pragma once
// One accepted connection: one request line in, one response line out.

#include <chrono>
#include <memory>

#include "core/core_state.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"

namespace kelvra {

// Longest wait of one read or write on the Core's side of a connection.
inline constexpr std::chrono::milliseconds kConnectionIoTimeout{4000};
// The whole request line must arrive within this time, however the client
// paces its bytes (1 MiB over loopback needs a tiny fraction of it).
inline constexpr std::chrono::milliseconds kRequestLineDeadline{30000};

// Reads one line (at most 1 MiB, 4 s per wait, 30 s in all), answers
// "READ_FAILED", "EMPTY_REQUEST" or "INVALID_REQUEST" with id "unknown" when
// it cannot be read, else the router's response, then closes the connection.
// Runs on a connection thread; `service` stays alive as long as it runs.
void handle_connection(UniqueFd connection, std::shared_ptr<CoreService> service);

// Reads one request line from a blocking or non-blocking socket without
// socket options: each wait is a poll bounded by `io_timeout` and by the
// whole line's `deadline`. The error is a text for a person.
[[nodiscard]] TextResult<std::string> read_request_line(
    int fd, std::size_t limit, std::chrono::milliseconds io_timeout,
    std::chrono::steady_clock::time_point deadline);

// The response to one request line as read (the protocol decision alone,
// without the socket); exposed for tests and fuzzing.
CoreResponse respond_to_line(const TextResult<std::string>& line, CoreService& service);

}  // namespace kelvra
