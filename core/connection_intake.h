#pragma once
// The system calls and the counted descriptor with which the Core's connection
// loop takes a connection in and reads it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/connection_handler.h"
#include "core/connection_turn.h"
#include "protocol/loopback_peer.h"
#include "protocol/socket_io.h"

namespace kelvra {

// Accept failures that concern only the one connection that was about to be
// accepted (Linux passes a new connection's pending network errors to
// accept), or an interrupted call: try again at once.
bool is_retryable_accept_error(int error);

// Exhausted descriptors or memory: the machine may recover; pause accepting
// instead of spinning or giving up the service.
bool is_resource_accept_error(int error);

// One look at what a connection holds, nothing read (a one-byte peek that
// never waits).
FirstLook first_look(int fd);

// A connection an accepting thread took in, on its way to the loop.
struct AcceptedConnection {
    UniqueFd fd;
    sockaddr_in client{};
    FirstLook look = FirstLook::kSilent;
    Peer peer = kOther;
    uint64_t order = 0;  // when it was taken in, among all the accepting threads' ones
};

// Whose the accepted connection `fd` is, from the user of the process that
// holds its client end; one the kernel cannot place is not the owner's. One
// exact question per connection (by both ends' addresses when accept gave
// the client's and the listener is bound to one address): a listing of all
// the port's connections once per batch costs more while another user holds
// thousands of them.
Peer whose_connection(SocketDiag& diag, const sockaddr_in& listener, int fd,
                      const sockaddr_in& client, socklen_t client_length, uid_t owner);

// The line reader's outcome in the terms of the turn's choices.
ReadStep read_step(RequestLineReader::Step step);

// A connection's descriptor, counted among the open connections of its kind
// until closed, so the bound of open connections holds however a connection
// ends (answered, dropped, or lost with its holder).
class OpenConnection {
  public:
    OpenConnection() = default;
    // `open` already counts this connection.
    OpenConnection(int fd, std::atomic<std::size_t>& open) : fd_(fd), open_(&open) {}
    OpenConnection(OpenConnection&& other) noexcept = default;
    OpenConnection& operator=(OpenConnection&& other) noexcept;
    ~OpenConnection() { close(); }

    int get() const { return fd_.get(); }
    void close();

  private:
    UniqueFd fd_;
    std::atomic<std::size_t>* open_ = nullptr;
};

}  // namespace kelvra
