#include "protocol/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "protocol/socket_io.h"

namespace kelvra {
namespace {

constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:9A25 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1\n"
    "   1: 0100007F:D3A6 0100007F:9A25 01 00000000:00000000 00:00000000 00000000     0        0 2\n"
    "   2: 0100007F:9A25 0100007F:D3A6 01 00000000:00000000 00:00000000 00000000  1000        0 3\n"
    "   3: 0100007F:9A25 0100007F:D3A7 01 00000000:00000000 00:00000000 00000000   42        0 4\n";

TEST(LoopbackPeer, FindsTheServerRowOfTheConnection) {
    struct Case {
        const char* local;
        const char* peer;
        bool found;
        uid_t uid;
    };
    const Case cases[] = {
        {"0100007F:D3A6", "0100007F:9A25", true, 1000},  // our own row (uid 0) is not the server's
        {"0100007F:D3A7", "0100007F:9A25", true, 42},
        {"0100007f:d3a7", "0100007f:9a25", true, 42},  // hex case does not matter
        {"0100007F:D3A8", "0100007F:9A25", false, 0},  // the listener row alone is not enough
    };
    for (const auto& c : cases) {
        auto uid = loopback_peer_uid(kTable, c.local, c.peer);
        ASSERT_EQ(uid.has_value(), c.found) << c.local;
        if (uid) {
            EXPECT_EQ(*uid, c.uid) << c.local;
        }
    }
}

// A listener in a child process that runs as `uid`; answers its port.
struct ChildListener {
    pid_t pid = -1;
    uint16_t port = 0;
};

ChildListener start_listener_as(uid_t uid) {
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
        const int connection = ::accept(listener, nullptr, nullptr);
        char byte;
        (void)!::read(connection, &byte, 1);  // until the parent closes
        ::_exit(0);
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
    return check_loopback_peer_same_user(default_env(), fd->get());
}

void finish(const ChildListener& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

TEST(LoopbackPeer, AcceptsAListenerOfTheSameUser) {
    const ChildListener child = start_listener_as(::geteuid());
    ASSERT_NE(child.port, 0);
    auto checked = check_against(child);
    finish(child);
    EXPECT_TRUE(checked) << checked.error();
}

TEST(LoopbackPeer, RefusesAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    const ChildListener child = start_listener_as(65534);
    ASSERT_NE(child.port, 0);
    auto checked = check_against(child);
    finish(child);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("another user"), std::string::npos) << checked.error();
}

}  // namespace
}  // namespace kelvra
