#pragma once
// One accepted connection: one request line in, one response line out.

#include <memory>

#include "core/core_state.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"

namespace kelvra {

// Per-operation read and write timeout on the Core's side of a connection.
inline constexpr std::chrono::milliseconds kConnectionIoTimeout{4000};

// Reads one line (at most 1 MiB, 4 s per read), answers "READ_FAILED",
// "EMPTY_REQUEST" or "INVALID_REQUEST" with id "unknown" when it cannot be
// read, else the router's response, then closes the connection. Runs on the
// connection's own thread; `service` stays alive as long as the thread runs.
void handle_connection(UniqueFd connection, std::shared_ptr<CoreService> service);

// The response to one request line as read (the protocol decision alone,
// without the socket); exposed for tests and fuzzing.
CoreResponse respond_to_line(const TextResult<std::string>& line, CoreService& service);

}  // namespace kelvra
