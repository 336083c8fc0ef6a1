// Round trips of "core.health" against the real Core, one connection per
// request, from 1 and 8 client threads, next to a minimal thread-per-connection
// echo server that reads and writes the same line the same way. The ratios
// show what the Core's own work (parse, token check, dispatch, response) costs
// on top of the bare connection handling.
//
// Goals: with 8 clients at least 0.7x the echo server's throughput; the
// single-client median round trip within 2x of the echo server's.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/core_config.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"

// The process environment, which CoreProcess copies for the Core it starts with one variable
// replaced.
extern char** environ;

namespace kelvra {
namespace {

using namespace std::chrono_literals;

// After a bind to port 0 this is how the port the kernel chose becomes known; getsockname gives it
// in network byte order.
uint16_t listener_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Port 0 asks the kernel for a free port. When bind or listen fails, the result is an empty
// UniqueFd and the socket closes with `fd`.
UniqueFd loopback_listener(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return UniqueFd();
    }
    return fd;
}

// The reference: accept, one thread per connection, echo one line, close.
class EchoServer {
  public:
    // listener_ is declared before port_ and so is initialised first; port_ reads its number from
    // the bound socket, and swapping the two members would break that.
    EchoServer() : listener_(loopback_listener(0)), port_(listener_port(listener_.get())) {
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    // A failed accept ends the loop only once the destructor has set the flag;
                    // other failures, such as a connection aborted by its peer, are retried.
                    if (stopping_.load()) return;
                    continue;
                }
                // The thread captures the descriptor by value and nothing of the server, so it can
                // be detached and may outlive the EchoServer. Its UniqueFd closes the connection
                // on the way out.
                std::thread([fd] {
                    UniqueFd connection(fd);
                    set_io_timeouts(fd, 4000ms);
                    auto line = read_line(fd, kMaxWireLineBytes);
                    if (line) (void)send_all(fd, *line);
                    ::shutdown(fd, SHUT_WR);
                }).detach();
            }
        });
    }
    ~EchoServer() {
        // The flag is set before the shutdown that wakes the blocked accept; in the other order
        // the acceptor could wake, read false and go on looping. The join comes before listener_
        // is destroyed, so the thread doesn't use a closed descriptor.
        stopping_.store(true);
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
    }
    uint16_t port() const { return port_; }

  private:
    UniqueFd listener_;
    uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

std::string own_directory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The real Core on a temporary data folder.
class CoreProcess {
  public:
    // Sets up the folder and configuration, starts the Core and waits for its files. port_ is
    // assigned only when all of them are there, so an early return or a timeout leaves it 0 and
    // ready() false.
    CoreProcess() {
        char pattern[] = "/tmp/kelvra-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        localappdata_ = pattern;
        const std::string root = localappdata_ + "/Kelvra-AI";
        std::filesystem::create_directories(root + "/config");
        CoreConfig config = default_core_config(root);
        // The probe socket only finds a free port. It is closed before the Core starts, since the
        // Core has to bind that same port itself.
        UniqueFd probe = loopback_listener(0);
        config.listenPort = listener_port(probe.get());
        probe.reset();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the Core is started to read it.
        std::ofstream(root + "/config/core.json") << core_config_to_document(config);

        std::string binary = own_directory() + "/kelvra-ai-core";
        std::vector<std::string> env_storage;
        for (char** e = environ; *e != nullptr; ++e) {
            // 13 is the length of "LOCALAPPDATA=". An inherited value is dropped so that the entry
            // added below is the only one and the Core uses the temporary folder.
            if (std::strncmp(*e, "LOCALAPPDATA=", 13) != 0) env_storage.emplace_back(*e);
        }
        env_storage.push_back("LOCALAPPDATA=" + localappdata_);
        std::vector<char*> envp;
        // The pointers are taken only after env_storage has its last entry: another push_back
        // could reallocate it and leave them dangling.
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {binary.data(), nullptr};
        if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            pid_ = -1;

        // Up to 1,000 tries with 10 ms between them, so about 10 s. The loop is skipped when the
        // spawn failed and pid_ is -1.
        for (int i = 0; i < 1000 && pid_ > 0; ++i) {
            std::ifstream token_file(root + "/secrets/core.token");
            std::ifstream descriptor(root + "/runtime/descriptor.json");
            std::stringstream token;
            token << token_file.rdbuf();
            std::ifstream config_file(root + "/config/core.json");
            std::stringstream config_text;
            config_text << config_file.rdbuf();
            // The token counts only at its full 64 characters, so a file that is still empty or
            // partly written leads to another try.
            if (descriptor && token.str().size() == 64) {
                auto loaded = parse_core_config(config_text.str());
                if (loaded) {
                    port_ = loaded->listenPort;
                    token_ = token.str();
                    break;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Asks the Core to stop with its own token, waits for it to exit and only then deletes the
    // folder, so the Core isn't still writing there during the removal.
    ~CoreProcess() {
        if (pid_ > 0) {
            const std::string line =
                serialize_core_request({"stop", token_, "core.shutdown", nullptr});
            round_trip(port_, line);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!localappdata_.empty()) std::filesystem::remove_all(localappdata_);
    }
    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

    // Static and given the port, so that the Core and the echo server are measured through exactly
    // the same client code. Any non-empty line counts as a reply; its content isn't parsed.
    static bool round_trip(uint16_t port, const std::string& line) {
        // Parsed once, on the first call, and then shared by the client threads. Each call sets
        // the port in its own copy, so the threads don't write to common data.
        static const auto address = *parse_socket_address("127.0.0.1:0");
        auto target = address;
        reinterpret_cast<sockaddr_in*>(&target.storage)->sin_port = htons(port);
        auto fd = connect_with_timeout(target, 2000ms);
        if (!fd) return false;
        set_io_timeouts(fd->get(), 5000ms);
        if (!send_all(fd->get(), line)) return false;
        auto reply = read_line(fd->get(), kMaxWireLineBytes);
        return reply && !reply->empty();
    }

  private:
    std::string localappdata_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string token_;
};

// Benchmark functions receive only a State, so they reach the two servers through these pointers.
// main sets them before the run and owns the objects.
CoreProcess* g_core = nullptr;
EchoServer* g_echo = nullptr;

// Each iteration is one connection and one exchange. With the iterations as items processed,
// items_per_second reads as round trips per second, summed over the threads. After SkipWithError
// the loop must be left by hand.
void run_round_trips(benchmark::State& state, uint16_t port, const std::string& line) {
    for (auto _ : state) {
        if (!CoreProcess::round_trip(port, line)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The request line is built before the timed loop, so serialising it isn't part of the measured
// round trip.
void BM_CoreHealth(benchmark::State& state) {
    const std::string line =
        serialize_core_request({"bench", g_core->token(), "core.health", nullptr});
    run_round_trips(state, g_core->port(), line);
}

void BM_EchoServer(benchmark::State& state) {
    // 64 filler characters stand where the Core's 64-character token goes, so both servers receive
    // request lines of the same length.
    const std::string line =
        serialize_core_request({"bench", std::string(64, 'a'), "core.health", nullptr});
    run_round_trips(state, g_echo->port(), line);
}

// Wall-clock time is used because a client spends much of a round trip waiting on the socket,
// which CPU time would miss. The five repetitions give the median that RatioReporter picks up.
BENCHMARK(BM_CoreHealth)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5)->MinTime(0.3);
BENCHMARK(BM_EchoServer)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5)->MinTime(0.3);

// Keeps the median aggregates to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Single repetitions and the other aggregates, such as the mean, are passed over. Keys
            // join function and thread count, for example "BM_CoreHealth/8", and print_ratios
            // looks them up in that form.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                const std::string key =
                    run.run_name.function_name + "/" + std::to_string(run.threads);
                seconds_per_round_trip_[key] = run.GetAdjustedRealTime();
                const auto items = run.counters.find("items_per_second");
                if (items != run.counters.end()) items_per_second_[key] = items->second.value;
            }
        }
        // The base class still prints the usual table; this override only collects values on the
        // side.
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        // A benchmark that didn't run, for instance because of a filter on the command line,
        // yields 0, and the checks on the divisor below then print a ratio of 0.00.
        auto get = [](const std::map<std::string, double>& m, const std::string& k) {
            const auto it = m.find(k);
            return it == m.end() ? 0.0 : it->second;
        };
        const double core8 = get(items_per_second_, "BM_CoreHealth/8");
        const double echo8 = get(items_per_second_, "BM_EchoServer/8");
        const double core1 = get(seconds_per_round_trip_, "BM_CoreHealth/1");
        const double echo1 = get(seconds_per_round_trip_, "BM_EchoServer/1");
        // Throughput is better when higher, so the Core is divided by the echo server: 15,000
        // against 20,000 round trips per second prints 0.75x and meets the goal.
        std::printf(
            "\n8 clients: Core %.0f round trips/s, echo %.0f round trips/s, ratio %.2fx (goal >= "
            "0.70x)\n",
            core8, echo8, echo8 > 0 ? core8 / echo8 : 0.0);
        // Here lower is better: 90,000 ns against 60,000 ns prints as 90.0 us, 60.0 us and 1.50x.
        std::printf(
            "1 client median round trip: Core %.1f us, echo %.1f us, ratio %.2fx (goal <= 2.00x)\n",
            core1 / 1e3, echo1 / 1e3, echo1 > 0 ? core1 / echo1 : 0.0);
    }

  private:
    std::map<std::string, double> items_per_second_;
    std::map<std::string, double> seconds_per_round_trip_;  // nanoseconds, the default unit
};

}  // namespace
}  // namespace kelvra

int main(int argc, char** argv) {
    // Without this, a write to a connection the peer has already closed could end the whole
    // benchmark with SIGPIPE instead of returning an error.
    kelvra::ignore_sigpipe();
    benchmark::Initialize(&argc, argv);
    kelvra::CoreProcess core;
    if (!core.ready()) {
        std::fprintf(stderr, "the Core did not start\n");
        return 1;
    }
    // Declared after `core`, so it is destroyed first; both outlive the benchmark run that uses
    // them through the global pointers.
    kelvra::EchoServer echo;
    kelvra::g_core = &core;
    kelvra::g_echo = &echo;
    kelvra::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
