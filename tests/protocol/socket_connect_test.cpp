// Connecting to a loopback listener within a client's 450 ms connect limit:
// when its queue of new connections is full (the kernel drops the first
// packet of the attempt and resends it only after a second), and when the
// client gets the processor back only after its limit.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/socket_io.h"
#include "protocol/text.h"
#include "support/loopback_listener.h"

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// The bound only a hang reaches.
constexpr auto kHangBound = 60s;

// The kernel's count of connections dropped because a listener's queue was
// full (TcpExt ListenOverflows, for this network namespace).
std::optional<unsigned long long> listen_overflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        std::string name;
        std::string value;
        while (name_words >> name && value_words >> value) {
            if (name == "ListenOverflows") return std::stoull(value);
        }
    }
    return std::nullopt;
}

TEST(SocketConnect, AnAttemptDroppedByAFullQueueIsRetriedBeforeTheKernelResendsIt) {
    const auto before = listen_overflows();
    if (!before) GTEST_SKIP() << "the kernel does not count listen overflows here";
    // A backlog of one holds two connections; the next is dropped.
    const testing::LoopbackListener made = testing::listen_on_loopback(1);
    UniqueFd listener(made.fd);
    ASSERT_TRUE(listener.valid());
    const auto target = parse_socket_address("127.0.0.1:" + std::to_string(made.port()));
    ASSERT_TRUE(target);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 2; ++i) {
        auto filler = connect_with_timeout(*target, kHangBound);
        ASSERT_TRUE(filler) << filler.error();
        fillers.push_back(std::move(*filler));
    }

    // Room is made once an attempt was dropped (this one's or another
    // program's: either way the next attempt finds it).
    std::atomic<bool> room_made{false};
    std::thread make_room([&] {
        const auto give_up = std::chrono::steady_clock::now() + kHangBound;
        while (std::chrono::steady_clock::now() < give_up) {
            const auto now = listen_overflows();
            if (now && *now > *before) break;
            std::this_thread::sleep_for(1ms);
        }
        UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        room_made = taken.valid();
    });
    auto connected = connect_with_timeout(*target, kHangBound);
    make_room.join();
    ASSERT_TRUE(room_made.load());
    ASSERT_TRUE(connected) << connected.error();
    // The attempt that got through was a new one, not the kernel's resend of
    // the dropped one (which comes a second later).
    tcp_info info{};
    socklen_t info_length = sizeof info;
    ASSERT_EQ(::getsockopt(connected->get(), IPPROTO_TCP, TCP_INFO, &info, &info_length), 0);
    EXPECT_EQ(info.tcpi_total_retrans, 0u);
}

// A limit of nothing stands for a client that lost the processor for its
// whole limit between its attempt and its look: over loopback the handshake
// completes within the attempt, and a client that answered the time-out
// without looking said "Core is unavailable" of a Core that was there. Each
// try's connection, made or not, is taken off the queue so the next finds
// room.
TEST(SocketConnect, AHandshakeThatCompletedIsKeptHoweverLateTheClientLooks) {
    const testing::LoopbackListener made = testing::listen_on_loopback(64);
    UniqueFd listener(made.fd);
    ASSERT_TRUE(listener.valid());
    const auto target = parse_socket_address("127.0.0.1:" + std::to_string(made.port()));
    ASSERT_TRUE(target);
    TextResult<UniqueFd> connected = text_error("never tried");
    // The kernel may finish a handshake after the attempt on a busy
    // machine; only a client that never looks fails every try.
    for (int tries = 0; tries < 1000 && !connected; ++tries) {
        connected = connect_with_timeout(*target, 0ms);
        if (!connected) {
            EXPECT_EQ(connected.error(), system_error_text(ETIMEDOUT));
        }
        pollfd queued{listener.get(), POLLIN, 0};
        while (::poll(&queued, 1, 0) == 1) {
            UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!taken.valid()) break;
        }
    }
    ASSERT_TRUE(connected) << connected.error();
}

}  // namespace
}  // namespace kelvra
