// Round trips to the real Core, one connection per request, beside an echo
// server that is the Core's own connection loop answering each line with
// itself, in a process of its own (the Core never shares its client's
// process either). Interleaved pairs, medians.
//
// Rows: "core.status" single-client median round trip (<= 3x the echo's),
// "core.status" with 8 clients (>= 0.7x the echo's throughput),
// "core.health" with 8 clients (>= 1.0x), and the owner's "core.health"
// median round trip with 1,000 trickling connections held open (<= 2x the
// same Core's unloaded median in the same run).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_core_process.h"
#include "bench_ratio.h"
#include "core/connection_handler.h"
#include "core/connection_loop.h"
#include "core/core_state.h"

namespace {

using kelvra::bench::CoreProcess;
using kelvra::bench::loopback_listener;
using kelvra::bench::port_of;

// ---- the anchor: the Core's own connection loop, answering with the line ----
//
// The Core's connection loop itself (serve_lines): its accepting threads,
// event loop, turn plan, bounds and workers, in a process of its own, with
// an answer that costs nothing: the line written back as read, or a line of
// the read's failure text, through the Core's own write. Only the work
// between reading a line and writing its answer differs: the Core checks the
// line, parses it, runs the method and serialises its response.
class EchoLines final : public kelvra::LineService {
  public:
    std::optional<std::size_t> answer(int fd,
                                      const kelvra::TextResult<std::string>& line) override {
        return kelvra::write_answer(fd, line ? *line : line.error() + "\n");
    }
    bool stop_requested() const override { return false; }
    void loop_wakes_at(int) override {}
    kelvra::ConnectionTracker& serving() override { return serving_; }

  private:
    kelvra::ConnectionTracker serving_;
};

// The listener as the Core configures its own: the longest queue the kernel
// grants, and non-blocking (the loop waits for it).
[[noreturn]] void run_echo_server(int listener) {
    (void)::listen(listener, std::numeric_limits<int>::max());
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    const auto served = kelvra::serve_lines(listener, std::make_shared<EchoLines>());
    std::fprintf(stderr, "echo server: %s\n", served ? "stopped" : served.error().c_str());
    std::_Exit(1);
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

// Connections that never finish their line, the way another local user would
// hold them: each sends a blank at once and then every half second, and one
// that the Core answered or closed is opened again. A thread of its own.
class TricklingConnections {
  public:
    TricklingConnections(uint16_t port, int count) : port_(port), fds_(count, -1) {
        for (int& fd : fds_) fd = open_one();
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                for (int& fd : fds_) {
                    char answer[512];
                    const bool gone = fd < 0 ||
                                      ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 ||
                                      ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0;
                    if (!gone) continue;
                    if (fd >= 0) ::close(fd);
                    fd = open_one();
                }
            }
        });
    }
    ~TricklingConnections() {
        stop_.store(true);
        thread_.join();
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }

  private:
    int open_one() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }

    uint16_t port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr const char* kAnchor =
    "the Core's connection loop answering each line with itself (own process)";

}  // namespace

int main() {
    // 1,000 held connections on this side, as many on the Core's (which
    // inherits the limit).
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 4096) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(4096, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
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
            kelvra::bench::print_row("core.status 1-client median round trip", kAnchor, true, 3.0,
                                     status_one);

            // Each figure is kept as well, for the medians beside the row.
            std::vector<double> core_rates, echo_rates;
            auto measured = [](std::vector<double>& into, double rate) {
                into.push_back(rate);
                return rate;
            };
            auto print_rates = [&](const char* what) {
                std::printf("%s, 8 clients: median %.0f/s the Core, %.0f/s the echo server\n", what,
                            kelvra::bench::median(core_rates), kelvra::bench::median(echo_rates));
                core_rates.clear();
                echo_rates.clear();
            };
            const double status_eight = kelvra::bench::interleaved_ratio(
                kPairs,
                [&] { return measured(core_rates, throughput(core.port(), status, 8, 150)); },
                [&] { return measured(echo_rates, throughput(echo_port, status, 8, 150)); });
            print_rates("core.status");
            kelvra::bench::print_row("core.status 8-client throughput", kAnchor, false, 0.7,
                                     status_eight);

            const double health_eight = kelvra::bench::interleaved_ratio(
                kPairs,
                [&] { return measured(core_rates, throughput(core.port(), health, 8, 250)); },
                [&] { return measured(echo_rates, throughput(echo_port, health, 8, 250)); });
            print_rates("core.health");
            kelvra::bench::print_row("core.health 8-client throughput", kAnchor, false, 1.0,
                                     health_eight);

            // The owner's round trip with 1,000 trickling connections held
            // open, against the same Core's without them in this run.
            std::vector<double> unloaded;
            for (int i = 0; i < 5; ++i)
                unloaded.push_back(median_round_trip(core.port(), health, 200));
            std::vector<double> loaded;
            {
                TricklingConnections trickling(core.port(), 1000);
                // One round of trickling first, so every connection is held.
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                for (int i = 0; i < 5; ++i)
                    loaded.push_back(median_round_trip(core.port(), health, 200));
            }
            const double unloaded_p50 = kelvra::bench::median(unloaded);
            const double loaded_p50 = kelvra::bench::median(loaded);
            std::printf(
                "core.health, 1 client: p50 %.1f us unloaded, %.1f us with 1,000 "
                "trickling connections\n",
                unloaded_p50 * 1e6, loaded_p50 * 1e6);
            kelvra::bench::print_row(
                "core.health 1-client p50, 1,000 trickling connections held open",
                "the same Core's unloaded p50 (same run)", true, 2.0,
                unloaded_p50 > 0 ? loaded_p50 / unloaded_p50 : 0);
        }
    }
    ::kill(echo, SIGKILL);
    ::waitpid(echo, nullptr, 0);
    return code;
}
