#include "protocol/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol/socket_io.h"

namespace kelvra {
namespace {

// A listener in a child process that runs as `uid`; answers its port.
struct ChildListener {
    pid_t pid = -1;
    uint16_t port = 0;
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
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::_exit(4);
        }
        const uint16_t port = ntohs(address.sin_port);
        if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(5);
        for (int i = 0; i < accepts; ++i) (void)::accept(listener, nullptr, nullptr);
        for (;;) ::pause();  // until the parent ends it
    }
    ::close(pipe_fds[1]);
    ChildListener child{pid, 0};
    if (::read(pipe_fds[0], &child.port, sizeof child.port) != sizeof child.port) child.port = 0;
    ::close(pipe_fds[0]);
    return child;
}

TextResult<void> check_against(const ChildListener& child) {
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(child.port));
    if (!address) return std::unexpected(address.error());
    auto fd = connect_with_timeout(*address, std::chrono::milliseconds(2000));
    if (!fd) return std::unexpected(fd.error());
    return check_loopback_peer_same_user(fd->get());
}

void finish(const ChildListener& child) {
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

// The listener's user decides, whether the listener has taken the
// connection in or left it in its queue.
TEST(LoopbackPeer, TellsTheListenersUserWhereverTheConnectionStands) {
    ASSERT_EQ(::geteuid(), 0u) << "listening as another user needs root, as CI runs";
    struct Case {
        const char* what;
        uid_t uid;
        int accepts;
        bool same_user;
    };
    const Case cases[] = {
        {"taken in, same user", ::geteuid(), 1, true},
        {"taken in, another user", 65534, 1, false},
        {"queued, same user", ::geteuid(), 0, true},
        {"queued, another user", 65534, 0, false},
    };
    for (const Case& c : cases) {
        const ChildListener child = start_listener_as(c.uid, c.accepts);
        ASSERT_NE(child.port, 0) << c.what;
        auto checked = check_against(child);
        finish(child);
        EXPECT_EQ(checked.has_value(), c.same_user) << c.what;
        if (!c.same_user && !checked) {
            EXPECT_NE(checked.error().find("another user (uid 65534)"), std::string::npos)
                << checked.error();
        }
    }
}

// The Core's view: the user of the process holding the client end of an
// accepted connection; none once the client closed it (the kernel reports
// user 0 for an orphaned socket, which must not pass for root).
TEST(LoopbackPeer, TellsTheClientsUserOfAnAcceptedConnection) {
    ASSERT_EQ(::geteuid(), 0u) << "connecting as another user needs root, as CI runs";
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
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
