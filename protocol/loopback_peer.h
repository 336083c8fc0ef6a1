#pragma once
// Before a client hands the owner token to whatever listens on the Core's
// loopback port, it makes sure that listener belongs to the same user: any
// local user can bind a free loopback port, so the port number alone does not
// prove that the Core is on the other end.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// The owner (uid) of the server end of a connected IPv4 loopback TCP socket:
// the row of `proc_net_tcp` (the text of /proc/net/tcp) whose local address is
// the socket's peer and whose remote address is the socket's own address.
[[nodiscard]] TextResult<uid_t> loopback_peer_uid(std::string_view proc_net_tcp,
                                                  const std::string& local_ip_port,
                                                  const std::string& peer_ip_port);

// Checks that the server side of the connected socket `fd` is owned by this
// process's effective user; the error text says why it is not (or why it
// cannot tell). Reads /proc/net/tcp.
[[nodiscard]] TextResult<void> check_loopback_peer_same_user(Env& env, int fd);

}  // namespace kelvra
