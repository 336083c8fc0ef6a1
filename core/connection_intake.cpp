/*
 * Sorts accept errors, peeks at new connections, finds whose they are and keeps the count of open
 * ones right. An accepting thread turns a failed accept into a retry, a pause or a stop, and asks
 * for the peer only when the first look leaves the connection to be placed. The loop then holds it
 * as an OpenConnection, whose counter worker threads also change.
 */
#include "core/connection_intake.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace kelvra {

bool is_retryable_accept_error(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool is_resource_accept_error(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

FirstLook first_look(int fd) {
    char byte;
    for (;;) {
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) return FirstLook::kInput;
        if (got == 0) return FirstLook::kEnded;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? FirstLook::kSilent : FirstLook::kReset;
    }
}

Peer whose_connection(SocketDiag& diag, const sockaddr_in& listener, int fd,
                      const sockaddr_in& client, socklen_t client_length, uid_t owner) {
    // A listener address zeroed after a failed getsockname has family 0, not AF_INET, so it too
    // falls back to asking by descriptor.
    const bool addresses_known = client_length == sizeof client && client.sin_family == AF_INET &&
                                 listener.sin_family == AF_INET &&
                                 listener.sin_addr.s_addr != htonl(INADDR_ANY);
    const std::optional<uid_t> uid = addresses_known ? connection_client_uid(diag, listener, client)
                                                     : connection_client_uid(diag, fd);
    return uid && *uid == owner ? kOwner : kOther;
}

ReadStep read_step(RequestLineReader::Step step) {
    switch (step) {
        case RequestLineReader::Step::kMore:
            return ReadStep::kMore;
        case RequestLineReader::Step::kComplete:
            return ReadStep::kComplete;
        case RequestLineReader::Step::kFailed:
            return ReadStep::kFailed;
    }
    return ReadStep::kFailed;
}

OpenConnection& OpenConnection::operator=(OpenConnection&& other) noexcept {
    if (this != &other) {
        // Gives back this object's own count before `fd_` and `open_` are overwritten; afterwards
        // nothing would know which counter to lower.
        close();
        fd_ = std::move(other.fd_);
        open_ = other.open_;
    }
    return *this;
}

void OpenConnection::close() {
    // Makes a second close harmless: the destructor calls this again after an explicit close, and
    // the count must drop once per connection.
    if (!fd_.valid()) return;
    // Uncounted first: a client that saw the close and connects again finds
    // the room this connection leaves (the bound may be passed by the few
    // closes under way, which the descriptor reserve covers).
    open_->fetch_sub(1);
    fd_.reset();
}

}  // namespace kelvra
