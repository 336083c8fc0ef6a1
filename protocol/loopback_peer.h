#pragma once
// Who owns the other end of a loopback TCP connection, as the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) tell it for the connection's exact
// addresses: one question, answered in microseconds however many sockets the
// machine has.
//
// The clients ask it before the owner token leaves: any local user can bind
// a free loopback port, so the port number alone does not prove that the
// Core is on the other end. The Core asks it for the connections it takes
// in that may still carry a request, so another user's connections can be
// kept apart from the owner's; one whose client reset it is closed, and one
// whose client ended it before sending a byte is answered "EMPTY_REQUEST",
// without asking (neither answer depends on whose it is).

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "protocol/core_error.h"
#include "protocol/socket_io.h"

namespace kelvra {

// What the kernel says of one TCP socket.
struct TcpSocketOwner {
    uid_t uid = 0;
    uint8_t state = 0;   // TCP_ESTABLISHED, TCP_SYN_RECV, ...
    uint32_t inode = 0;  // 0 when no process holds the socket (closed, not yet accepted)
};

// One NETLINK_SOCK_DIAG socket, opened at the first question. Not shared
// between threads.
class SocketDiag {
  public:
    // The IPv4 TCP socket whose own end is `local` and whose other end is
    // `remote` (a listener: `remote` all zero). The error text says why the
    // kernel could not tell.
    [[nodiscard]] TextResult<TcpSocketOwner> find(const sockaddr_in& local,
                                                  const sockaddr_in& remote);

  private:
    UniqueFd fd_;
    uint32_t sequence_ = 0;
};

// The user of the process that holds the client end of the accepted IPv4
// connection `fd`; nullopt when the kernel cannot tell (the client closed
// its end already, or the connection is not IPv4).
std::optional<uid_t> connection_client_uid(SocketDiag& diag, int fd);
// The same for a connection whose two ends are known already: `local` the
// server's end, `client` the client's (as accept reported it).
std::optional<uid_t> connection_client_uid(SocketDiag& diag, const sockaddr_in& local,
                                           const sockaddr_in& client);

// The decision of check_loopback_peer_same_user: whether `user` owns the
// Core's end of the connection, given what the kernel said of that end
// (`server`) and, asked only when that end is not yet taken in by a
// process, of the listener on its address and port (`listener`).
[[nodiscard]] TextResult<void> judge_loopback_server(
    const TextResult<TcpSocketOwner>& server,
    const std::function<TextResult<TcpSocketOwner>()>& listener, uid_t user);

// Checks that the server side of the connected socket `fd` is owned by this
// process's effective user; the error text says why it is not (or why it
// cannot tell).
[[nodiscard]] TextResult<void> check_loopback_peer_same_user(int fd);

}  // namespace kelvra
