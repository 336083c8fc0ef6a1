// Round trips to the real Core, one connection per request, beside a
// thread-per-connection echo server in a process of its own (the Core never
// shares its client's process either). Interleaved pairs, medians.
//
// Rows: "core.status" single-client median round trip (<= 3x the echo's),
// "core.status" with 8 clients (>= 0.7x the echo's throughput), and
// "core.health" with 8 clients (>= 1.0x).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_core_process.h"
#include "bench_ratio.h"
#include "protocol/core_config.h"
#include "protocol/wire_protocol.h"

namespace {

using kelvra::bench::CoreProcess;
using kelvra::bench::loopback_listener;
using kelvra::bench::port_of;

// ---- the anchor: a plain C echo server, one thread per connection ----------

void* echo_connection(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buffer[8192];
    size_t used = 0;
    for (;;) {
        const ssize_t got = ::recv(fd, buffer + used, sizeof buffer - used, 0);
        if (got <= 0) break;
        used += static_cast<size_t>(got);
        if (std::memchr(buffer, '\n', used) != nullptr || used == sizeof buffer) break;
    }
    size_t sent = 0;
    while (sent < used) {
        const ssize_t n = ::send(fd, buffer + sent, used - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
    return nullptr;
}

[[noreturn]] void run_echo_server(int listener) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        pthread_t thread;
        if (pthread_create(&thread, &attributes, echo_connection,
                           reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
            ::close(fd);
        }
    }
}

// ---- the Core ----------------------------------------------------------------

// Median single round trip of a batch, in seconds.
double median_round_trip(uint16_t port, const std::string& request, int count) {
    std::vector<double> times;
    times.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        times.push_back(kelvra::bench::seconds_of([&] {
            if (!CoreProcess::round_trip(port, request)) std::abort();
        }));
    }
    return kelvra::bench::median(times);
}

// Round trips per second of `clients` threads doing `each` round trips.
double throughput(uint16_t port, const std::string& request, int clients, int each) {
    const double seconds = kelvra::bench::seconds_of([&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&] {
                for (int i = 0; i < each; ++i) {
                    if (!CoreProcess::round_trip(port, request)) std::abort();
                }
            });
        }
        for (auto& t : threads) t.join();
    });
    return static_cast<double>(clients * each) / seconds;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // The echo server's process is forked before this process has threads.
    const int echo_listener = loopback_listener(0);
    const uint16_t echo_port = port_of(echo_listener);
    const pid_t echo = ::fork();
    if (echo == 0) run_echo_server(echo_listener);
    ::close(echo_listener);

    int code = 0;
    {
        CoreProcess core;
        if (!core.ready()) {
            std::fprintf(stderr, "the Core did not start\n");
            code = 1;
        } else {
            const std::string status = core.line("core.status");
            const std::string health = core.line("core.health");
            constexpr int kPairs = 15;
            // Warm both sides up.
            (void)median_round_trip(core.port(), status, 200);
            (void)median_round_trip(echo_port, status, 200);

            const double status_one = kelvra::bench::interleaved_ratio(
                kPairs, [&] { return median_round_trip(core.port(), status, 200); },
                [&] { return median_round_trip(echo_port, status, 200); });
            std::printf("core.status, 1 client: median round trip %.2fx the echo server's\n",
                        status_one);
            kelvra::bench::print_row("core.status 1-client median round trip",
                                     "thread-per-connection echo server (own process)", true, 3.0,
                                     status_one);

            const double status_eight = kelvra::bench::interleaved_ratio(
                kPairs, [&] { return throughput(core.port(), status, 8, 150); },
                [&] { return throughput(echo_port, status, 8, 150); });
            kelvra::bench::print_row("core.status 8-client throughput",
                                     "thread-per-connection echo server (own process)", false, 0.7,
                                     status_eight);

            const double health_eight = kelvra::bench::interleaved_ratio(
                kPairs, [&] { return throughput(core.port(), health, 8, 250); },
                [&] { return throughput(echo_port, health, 8, 250); });
            kelvra::bench::print_row("core.health 8-client throughput",
                                     "thread-per-connection echo server (own process)", false, 1.0,
                                     health_eight);
        }
    }
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    return code;
}
