// Another local user's programs, for the tests and benchmarks that attack a
// real Core over loopback. Runs as whoever starts it (the tests start it as
// `nobody` through setpriv); every mode is bounded in count and time and
// stops by itself, and talks only to 127.0.0.1.
//
//   kelvra-test-attacker flood PORT LOOPS SECONDS
//       LOOPS threads, each sending wrong-token request lines whose params
//       fill the 1 MiB line with numbers, one connection per line, waiting
//       for each answer. Prints "lines=N refused=N".
//   kelvra-test-attacker churn PORT KEEP SECONDS [reset|close]
//       Opens non-blocking connections as fast as it can, keeps the newest
//       KEEP open and closes the oldest, with a reset (the default) or an
//       ordinary close (FIN). Prints "connections=N".
//   kelvra-test-attacker hold PORT COUNT SECONDS
//       Opens COUNT connections, prints "held=N", and keeps them open and
//       silent until its standard input ends or SECONDS pass.
//   kelvra-test-attacker besiege PORT COUNT SECONDS
//       Keeps COUNT silent connections (non-blocking connects): each one the
//       Core closes or answers is closed and opened again, until standard
//       input ends or SECONDS pass. Prints "reopened=N".
//   kelvra-test-attacker squat PORT COUNT SECONDS
//       Listens on 127.0.0.1 at PORT and the COUNT - 1 ports after it,
//       prints "bound=N", and keeps them until its standard input ends or
//       SECONDS pass.
//   kelvra-test-attacker bind PORT COUNT SECONDS
//       As squat, but only binds the ports and never listens on them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The most connections or lines any mode makes, whatever its time.
constexpr long kMaxConnections = 2'000'000;
constexpr long kMaxSeconds = 120;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connect_to(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A wrong-token line of just under 1 MiB with its line feed.
std::string costly_line() {
    std::string line = R"({"id":"flood","token":")" + std::string(64, 'f') +
                       R"(","method":"core.status","params":[)";
    const std::size_t room = 1048576 - 3;  // "]}" and the line feed
    while (line.size() + 9 < room) line += "12345678,";
    line += "1]}\n";
    return line;
}

int flood(const sockaddr_in& address, int loops, Clock::time_point until) {
    const std::string line = costly_line();
    std::atomic<long> lines{0};
    std::atomic<long> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < loops; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < until && lines.load() < kMaxConnections) {
                const int fd = connect_to(address);
                if (fd < 0) continue;
                timeval wait{10, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
                std::size_t sent = 0;
                while (sent < line.size()) {
                    const ssize_t n =
                        ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                std::string reply;
                char buffer[4096];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                    reply.append(buffer, static_cast<std::size_t>(n));
                    if (reply.find('\n') != std::string::npos) break;
                }
                ::close(fd);
                ++lines;
                if (reply.find("\"UNAUTHORIZED\"") != std::string::npos) ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::printf("lines=%ld refused=%ld\n", lines.load(), refused.load());
    return 0;
}

// Enough descriptors for `wanted` open connections, as far as the hard limit
// allows.
void allow_descriptors(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(wanted)) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                             ? static_cast<rlim_t>(wanted)
                             : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int churn(const sockaddr_in& address, long keep, bool with_reset, Clock::time_point until) {
    allow_descriptors(keep + 64);
    long connections = 0;
    // Connects without waiting for the handshake, keeps the newest `keep`
    // and closes the oldest: each costs the attacker little more than the
    // system calls, and the Core must take in every one that reached its
    // queue, closed or not.
    std::deque<int> open;
    const linger reset{1, 0};
    const auto close_one = [&](int fd) {
        if (with_reset) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    };
    while (connections < kMaxConnections && Clock::now() < until) {
        for (int i = 0; i < 256; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                errno != EINPROGRESS) {
                ::close(fd);
                continue;
            }
            ++connections;
            open.push_back(fd);
            if (static_cast<long>(open.size()) > keep) {
                close_one(open.front());
                open.pop_front();
            }
        }
        if (open.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const int fd : open) close_one(fd);
    std::printf("connections=%ld\n", connections);
    return 0;
}

// Waits until standard input ends or `until`, then closes every descriptor.
void keep_until(Clock::time_point until, const std::vector<int>& held) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        pollfd input{0, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            char byte;
            if (::read(0, &byte, 1) <= 0) break;
        }
    }
    for (const int fd : held) ::close(fd);
}

int hold(const sockaddr_in& address, int count, Clock::time_point until) {
    std::vector<int> held;
    for (int i = 0; i < count && Clock::now() < until; ++i) {
        const int fd = connect_to(address);
        if (fd >= 0) held.push_back(fd);
    }
    std::printf("held=%zu\n", held.size());
    std::fflush(stdout);
    keep_until(until, held);
    return 0;
}

int besiege(const sockaddr_in& address, int count, Clock::time_point until) {
    allow_descriptors(count + 64);
    const auto open_one = [&]() -> int {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // Unused slots (-1) are skipped by poll and filled again each round.
    std::vector<pollfd> held(static_cast<std::size_t>(count), pollfd{-1, POLLIN, 0});
    long reopened = 0;
    pollfd input{0, POLLIN, 0};
    while (Clock::now() < until && reopened < kMaxConnections) {
        for (pollfd& p : held) {
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ::close(p.fd);
                p.fd = -1;
                ++reopened;
            }
            p.revents = 0;
            if (p.fd < 0) p.fd = open_one();
        }
        if (::poll(&input, 1, 0) > 0) {
            char byte;
            if (::read(0, &byte, 1) <= 0) break;
        }
        if (::poll(held.data(), held.size(), 100) < 0 && errno != EINTR) break;
    }
    for (const pollfd& p : held) {
        if (p.fd >= 0) ::close(p.fd);
    }
    std::printf("reopened=%ld\n", reopened);
    return 0;
}

// squat (listening) and bind (bound only).
int take_ports(uint16_t first, int count, bool listen, Clock::time_point until) {
    std::vector<int> held;
    for (int i = 0; i < count && first + i <= 65535; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        const sockaddr_in address = loopback(static_cast<uint16_t>(first + i));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            (listen && ::listen(fd, 1) != 0)) {
            ::close(fd);
            continue;
        }
        held.push_back(fd);
    }
    std::printf("bound=%zu\n", held.size());
    std::fflush(stdout);
    keep_until(until, held);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: kelvra-test-attacker flood|churn|hold|besiege|squat|bind PORT ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto address = loopback(static_cast<uint16_t>(std::atoi(argv[2])));
    const auto seconds = [](const char* text) {
        return Clock::now() + std::chrono::seconds(std::min(std::atol(text), kMaxSeconds));
    };
    if (mode == "flood" && argc == 5) return flood(address, std::atoi(argv[3]), seconds(argv[4]));
    if (mode == "churn" && (argc == 5 || argc == 6)) {
        const std::string closing = argc == 6 ? argv[5] : "reset";
        if (closing != "reset" && closing != "close") {
            std::fprintf(stderr, "kelvra-test-attacker: churn closes with reset or close\n");
            return 2;
        }
        return churn(address, std::atol(argv[3]), closing == "reset", seconds(argv[4]));
    }
    if (mode == "hold" && argc == 5) return hold(address, std::atoi(argv[3]), seconds(argv[4]));
    if (mode == "besiege" && argc == 5) {
        return besiege(address, std::atoi(argv[3]), seconds(argv[4]));
    }
    if ((mode == "squat" || mode == "bind") && argc == 5) {
        return take_ports(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                          mode == "squat", seconds(argv[4]));
    }
    std::fprintf(stderr, "kelvra-test-attacker: bad arguments\n");
    return 2;
}
