#include "protocol/loopback_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "protocol/text.h"

namespace kelvra {
namespace {

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in peer{};
};

TextResult<Endpoints> ipv4_endpoints(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        return text_error(system_error_text(errno));
    }
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) {
        return text_error("the Core's owner can only be checked on an IPv4 loopback connection");
    }
    Endpoints endpoints;
    std::memcpy(&endpoints.local, &local, sizeof endpoints.local);
    std::memcpy(&endpoints.peer, &peer, sizeof endpoints.peer);
    return endpoints;
}

}  // namespace

TextResult<TcpSocketOwner> SocketDiag::find(const sockaddr_in& local, const sockaddr_in& remote) {
    if (!fd_.valid()) {
        fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!fd_.valid()) {
            return text_error("cannot ask the kernel about sockets: " + system_error_text(errno));
        }
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel looks up the one socket of these exact
    // addresses instead of listing every socket.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = ++sequence_;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dport = remote.sin_port;
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(fd_.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) >= 0) {
            break;
        }
        if (errno != EINTR) {
            return text_error("cannot ask the kernel about sockets: " + system_error_text(errno));
        }
    }
    // The kernel answers a single lookup while it takes the question, so the
    // answer is there already; never wait for it. Answers to earlier
    // questions that were given up are skipped by their number.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            return text_error("the kernel did not answer about the socket: " +
                              system_error_text(errno));
        }
        std::size_t left = static_cast<std::size_t>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != sequence_) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) break;
                return text_error(error->error == -ENOENT
                                      ? std::string("the socket is not known to the kernel")
                                      : "the kernel cannot tell who owns the socket: " +
                                            system_error_text(-error->error));
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                break;
            }
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            return TcpSocketOwner{static_cast<uid_t>(found->idiag_uid), found->idiag_state,
                                  found->idiag_inode};
        }
    }
}

std::optional<uid_t> connection_client_uid(SocketDiag& diag, int fd) {
    auto endpoints = ipv4_endpoints(fd);
    if (!endpoints) return std::nullopt;
    return connection_client_uid(diag, endpoints->local, endpoints->peer);
}

std::optional<uid_t> connection_client_uid(SocketDiag& diag, const sockaddr_in& local,
                                           const sockaddr_in& client_end) {
    // The client's socket: its own end is our peer, its other end is us.
    auto client = diag.find(client_end, local);
    // A socket no process holds any more (its client closed it) shows no
    // owner: the kernel reports user 0 for it, which must not pass for root.
    if (!client || client->inode == 0) return std::nullopt;
    return client->uid;
}

TextResult<void> judge_loopback_server(const TextResult<TcpSocketOwner>& server,
                                       const std::function<TextResult<TcpSocketOwner>()>& listener,
                                       uid_t user) {
    if (!server)
        return text_error("cannot tell who owns the Core's loopback socket: " + server.error());
    TcpSocketOwner owner = *server;
    // Only a socket a process holds has a user beyond doubt. One the
    // listener has not taken in yet (still being set up, or waiting in the
    // queue: no inode) is reported by some kernels with the listener's user
    // and by others with root, since they read it from the socket's file,
    // which it does not have yet. Whoever holds the listener is who will
    // take it in, so the listener decides.
    const bool queued =
        owner.state == TCP_SYN_RECV || (owner.state == TCP_ESTABLISHED && owner.inode == 0);
    if (queued) {
        auto found = listener();
        if (!found || found->state != TCP_LISTEN || found->inode == 0) {
            return text_error("cannot tell who owns the Core's loopback socket: " +
                              (found ? std::string("no listener") : found.error()));
        }
        owner = *found;
    } else if (owner.state != TCP_ESTABLISHED) {
        // A closed server end reports user 0 whoever held it.
        return text_error("the Core's loopback socket is already closed");
    }
    if (owner.uid != user) {
        return text_error("the process listening on the Core's port belongs to another user (uid " +
                          std::to_string(owner.uid) + ")");
    }
    return {};
}

TextResult<void> check_loopback_peer_same_user(int fd) {
    auto endpoints = ipv4_endpoints(fd);
    if (!endpoints) return std::unexpected(endpoints.error());
    if ((ntohl(endpoints->peer.sin_addr.s_addr) >> 24) != 127) {
        return text_error("the Core's address is not a loopback address");
    }
    SocketDiag diag;
    // The server's socket: its own end is our peer, its other end is us.
    const auto server = diag.find(endpoints->peer, endpoints->local);
    // The listener that takes in connections to the Core's address and port.
    const auto listener = [&] { return diag.find(endpoints->peer, sockaddr_in{}); };
    return judge_loopback_server(server, listener, ::geteuid());
}

}  // namespace kelvra
