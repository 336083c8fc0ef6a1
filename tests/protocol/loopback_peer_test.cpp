#include "protocol/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/needs_root.h"
#include "protocol/socket_io.h"
#include "support/loopback_listener.h"

namespace kelvra {
namespace {

// A listener in a child process that runs as `uid`; answers its port.
struct ChildListener {
    pid_t pid = -1;
    uint16_t port = 0;
    int taken = -1;  // a byte for each connection the child took in
    int accepts = 0;
};

// `accepts`: how many connections the child takes in before it waits for the
// parent to close them (with 0, they stay in the listener's queue).
ChildListener start_listener_as(uid_t uid, int accepts) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (uid != ::geteuid() && ::setuid(uid) != 0) ::_exit(3);
        const testing::LoopbackListener made = testing::listen_on_loopback(4);
        if (made.fd < 0) ::_exit(4);
        const int listener = made.fd;
        const uint16_t port = made.port();
        if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(5);
        for (int i = 0; i < accepts; ++i) {
            (void)::accept(listener, nullptr, nullptr);
            const char taken = 't';
            if (::write(pipe_fds[1], &taken, 1) != 1) ::_exit(6);
        }
        for (;;) ::pause();  // until the parent ends it
    }
    ::close(pipe_fds[1]);
    ChildListener child{pid, 0, pipe_fds[0]};
    if (::read(pipe_fds[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
    return child;
}

// The Core's end of a connection to `port` as the kernel reports it.
TcpSocketOwner server_end(int fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof peer;
    (void)::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    SocketDiag diag;
    return diag.find(peer, local).value_or(TcpSocketOwner{});
}

// Connects to the child's listener (waiting until the child took the
// connection in when it accepts) and checks it as `checker`, in a child
// process of that user. The Core's end as the kernel reported it just
// before the check goes to `seen`.
TextResult<void> check_against(ChildListener& child, uid_t checker, TcpSocketOwner& seen) {
    int result[2];
    if (::pipe(result) != 0) return text_error("no pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        if (checker != ::geteuid() && ::setuid(checker) != 0) ::_exit(3);
        auto address = parse_socket_address("127.0.0.1:" + std::to_string(child.port));
        auto fd = connect_with_timeout(*address, std::chrono::milliseconds(60000));
        if (!fd) ::_exit(4);
        if (child.accepts > 0) {
            char taken;
            if (::read(child.taken, &taken, 1) != 1) ::_exit(5);
        }
        const TcpSocketOwner server = server_end(fd->get());
        auto checked = check_loopback_peer_same_user(fd->get());
        const std::string text = checked ? std::string() : checked.error();
        (void)!::write(result[1], &server, sizeof server);
        (void)!::write(result[1], text.data(), text.size());
        ::_exit(checked ? 0 : 1);
    }
    ::close(result[1]);
    std::string text;
    if (::read(result[0], &seen, sizeof seen) != sizeof seen) seen = TcpSocketOwner{};
    char buffer[512];
    for (ssize_t got; (got = ::read(result[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return text_error("the checker failed");
    if (WEXITSTATUS(status) == 1) return text_error(std::move(text));
    return {};
}

void finish(const ChildListener& child) {
    ::close(child.taken);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

// The listener's user decides, whether the listener has taken the
// connection in or left it in its queue, and whoever checks: the owner may
// be root or not. A connection left in the queue has no inode, and a kernel
// that reads a socket's user from its file reports root for it.
TEST(LoopbackPeer, TellsTheListenersUserWhereverTheConnectionStands) {
    KELVRA_SKIP_UNLESS_ROOT("listen and check as another user");
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        uid_t checker;
        uid_t listener;
        int accepts;
        bool same_user;
    };
    const Case cases[] = {
        {"taken in, same user", 0, 0, 1, true},
        {"taken in, another user", 0, kNobody, 1, false},
        {"queued, same user", 0, 0, 0, true},
        {"queued, another user", 0, kNobody, 0, false},
        {"taken in, same user, not root", kNobody, kNobody, 1, true},
        {"taken in, root's listener, not root", kNobody, 0, 1, false},
        {"queued, same user, not root", kNobody, kNobody, 0, true},
        {"queued, root's listener, not root", kNobody, 0, 0, false},
    };
    for (const Case& c : cases) {
        ChildListener child = start_listener_as(c.listener, c.accepts);
        ASSERT_NE(child.port, 0) << c.what;
        child.accepts = c.accepts;
        TcpSocketOwner seen;
        auto checked = check_against(child, c.checker, seen);
        finish(child);
        // The case stands as named: the Core's end was (not) taken in.
        EXPECT_EQ(seen.state, TCP_ESTABLISHED) << c.what;
        EXPECT_EQ(seen.inode != 0, c.accepts > 0) << c.what;
        EXPECT_EQ(checked.has_value(), c.same_user)
            << c.what << ": " << (checked ? std::string() : checked.error());
        if (!c.same_user && !checked) {
            EXPECT_NE(checked.error().find("another user (uid " + std::to_string(c.listener) + ")"),
                      std::string::npos)
                << checked.error();
        }
    }
}

// The decision from the kernel's answers, as kernels of either kind give
// them: only a socket a process holds is taken at its word; one not yet
// taken in is judged by its listener, whatever user the kernel names for it.
TEST(LoopbackPeer, JudgesAQueuedEndByItsListener) {
    constexpr uid_t kOwner = 1000;
    constexpr uid_t kOther = 65534;
    constexpr uid_t kRoot = 0;
    const TcpSocketOwner owners_listener{kOwner, TCP_LISTEN, 501};
    const TcpSocketOwner others_listener{kOther, TCP_LISTEN, 502};
    const TcpSocketOwner roots_listener{kRoot, TCP_LISTEN, 503};
    struct Case {
        const char* what;
        TextResult<TcpSocketOwner> server;
        TextResult<TcpSocketOwner> listener;
        uid_t user;
        bool same_user;
        bool listener_asked;
    };
    const Case cases[] = {
        {"taken in by the owner", TcpSocketOwner{kOwner, TCP_ESTABLISHED, 7}, others_listener,
         kOwner, true, false},
        {"taken in by another user", TcpSocketOwner{kOther, TCP_ESTABLISHED, 7}, owners_listener,
         kOwner, false, false},
        {"queued, named root, owner's listener", TcpSocketOwner{kRoot, TCP_ESTABLISHED, 0},
         owners_listener, kOwner, true, true},
        {"queued, named root, another user's listener, root checks",
         TcpSocketOwner{kRoot, TCP_ESTABLISHED, 0}, others_listener, kRoot, false, true},
        {"queued, named root, root's listener, root checks",
         TcpSocketOwner{kRoot, TCP_ESTABLISHED, 0}, roots_listener, kRoot, true, true},
        {"queued, named the owner, another user's listener",
         TcpSocketOwner{kOwner, TCP_ESTABLISHED, 0}, others_listener, kOwner, false, true},
        {"half open, owner's listener", TcpSocketOwner{kRoot, TCP_SYN_RECV, 0}, owners_listener,
         kOwner, true, true},
        {"half open, another user's listener", TcpSocketOwner{kRoot, TCP_SYN_RECV, 0},
         others_listener, kOwner, false, true},
        {"queued, no listener any more", TcpSocketOwner{kRoot, TCP_ESTABLISHED, 0},
         text_error("the socket is not known to the kernel"), kOwner, false, true},
        {"queued, a listener being closed", TcpSocketOwner{kOwner, TCP_ESTABLISHED, 0},
         TcpSocketOwner{kOwner, TCP_LISTEN, 0}, kOwner, false, true},
        {"queued, the port's socket no listener", TcpSocketOwner{kRoot, TCP_ESTABLISHED, 0},
         TcpSocketOwner{kOwner, TCP_CLOSE, 9}, kOwner, false, true},
        {"closed by the owner", TcpSocketOwner{kOwner, TCP_FIN_WAIT1, 7}, owners_listener, kOwner,
         false, false},
        {"closed, named root", TcpSocketOwner{kRoot, TCP_CLOSE, 0}, roots_listener, kRoot, false,
         false},
        {"not known", text_error("the socket is not known to the kernel"), owners_listener, kOwner,
         false, false},
    };
    for (const Case& c : cases) {
        bool asked = false;
        const auto checked = judge_loopback_server(
            c.server,
            [&] {
                asked = true;
                return c.listener;
            },
            c.user);
        EXPECT_EQ(checked.has_value(), c.same_user)
            << c.what << ": " << (checked ? std::string() : checked.error());
        EXPECT_EQ(asked, c.listener_asked) << c.what;
    }
}

// The Core's view: the user of the process holding the client end of an
// accepted connection; none once the client closed it (the kernel reports
// user 0 for an orphaned socket, which must not pass for root).
TEST(LoopbackPeer, TellsTheClientsUserOfAnAcceptedConnection) {
    KELVRA_SKIP_UNLESS_ROOT("connect as another user");
    const testing::LoopbackListener made = testing::listen_on_loopback(8);
    UniqueFd listener(made.fd);
    ASSERT_TRUE(listener.valid());
    sockaddr_in address = made.address;
    const uint16_t port = made.port();
    SocketDiag diag;

    // A client of this user, still open.
    auto own = connect_with_timeout(*parse_socket_address("127.0.0.1:" + std::to_string(port)),
                                    std::chrono::milliseconds(60000));
    ASSERT_TRUE(own);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(connection_client_uid(diag, accepted.get()), std::optional<uid_t>(::geteuid()));
    // Closed before the look.
    own->reset();
    EXPECT_EQ(connection_client_uid(diag, accepted.get()), std::nullopt);

    // A client running as nobody, holding its end open until told.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        if (::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    UniqueFd other(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(other.valid());
    EXPECT_EQ(connection_client_uid(diag, other.get()), std::optional<uid_t>(65534));
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kelvra
