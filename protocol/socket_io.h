#pragma once
// Blocking loopback socket helpers shared by the Core and its clients: one
// line in, one line out, every operation bounded by a per-operation timeout.
// Every descriptor is close-on-exec and every write uses MSG_NOSIGNAL.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// The read buffer through which a line is read.
inline constexpr std::size_t kLineReadBufferBytes = 8192;

// Owns one descriptor and closes it once.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A socket address with its length.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Process-wide: writing to a closed peer must answer EPIPE, not end the process.
void ignore_sigpipe();

// Sets SO_RCVTIMEO and SO_SNDTIMEO; a failure is ignored on purpose (callers
// proceed without a timeout rather than refuse the connection).
void set_io_timeouts(int fd, std::chrono::milliseconds timeout);

// Reads bytes up to and including the first line feed, or to the end of the
// stream, but never more than `limit` bytes in all, through a buffer of
// kLineReadBufferBytes; each single read waits at most the socket's read
// timeout. The bytes must be UTF-8. An empty text means the peer closed
// without sending anything. The error is a text for a person.
[[nodiscard]] TextResult<std::string> read_line(int fd, std::size_t limit);

// "timed out waiting for data (<EAGAIN's text>)": a read found nothing in time.
std::string read_timed_out_text();

// The same reading with `recv_flags` on every read (MSG_DONTWAIT for a reader
// that waits itself). When a read finds nothing to take yet (EAGAIN),
// `when_empty` decides: no value reads again, a text ends the reading with
// that error.
[[nodiscard]] TextResult<std::string> read_line_with(
    int fd, std::size_t limit, int recv_flags,
    const std::function<std::optional<std::string>()>& when_empty);

// Writes every byte (MSG_NOSIGNAL), retrying short writes and EINTR.
[[nodiscard]] SysResult<void> send_all(int fd, std::string_view data);

// "127.0.0.1:39461" or "[::1]:39461" (numeric forms only).
[[nodiscard]] TextResult<SocketAddress> parse_socket_address(std::string_view text);

// How long a connection attempt waits for its handshake before another
// attempt joins it. A server whose queue of new connections is full drops
// the attempt's first packet, which the kernel resends only after a second;
// over loopback a handshake that was not dropped completes at once.
inline constexpr std::chrono::milliseconds kConnectRetryInterval{100};

// At most this many attempts of one connect are under way at once.
inline constexpr std::size_t kMaxConnectAttempts = 8;

// Connects a blocking TCP socket within `timeout`: a new attempt starts every
// `retry_interval` (up to kMaxConnectAttempts) while none has completed, the
// earlier ones still waiting, and the first to complete is kept, even when
// the client looks only after its limit. The error text is the system's (a
// timeout reads as ETIMEDOUT's text).
[[nodiscard]] TextResult<UniqueFd> connect_with_timeout(
    const SocketAddress& address, std::chrono::milliseconds timeout,
    std::chrono::milliseconds retry_interval = kConnectRetryInterval);

}  // namespace kelvra
