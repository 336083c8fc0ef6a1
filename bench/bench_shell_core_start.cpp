// How long the desktop program's `core_start` takes from "no Core running"
// to the first successful `core_status`, beside how long the bare Core
// program takes from its start to its first "core.health" answer. The
// difference is what the launcher, the 100 ms readiness polling and the
// extra status request add.
//
// Each run uses a fresh data folder and a free loopback port, and stops
// every Core it started.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_core_process.h"
#include "protocol/core_config.h"
#include "shell/core_client.h"
#include "shell/core_launcher.h"
#include "shell/desktop_commands.h"
#include "shell/process_flags.h"

// Each benchmark iteration builds a fresh DataFolder, which writes a configuration and points
// LOCALAPPDATA of the whole process at it, so a Core spawned from here inherits the folder. One
// benchmark goes through run_core_start, the other spawns the executable directly and polls it.
// Both keep their own steady-clock total, and call stop_core while the folder still exists. The
// means reach main through two globals, where the ratio is printed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kelvra;
using namespace kelvra::shell;

// A fresh data folder whose configuration names a free port.
class DataFolder {
  public:
    DataFolder() {
        std::string pattern = (fs::temp_directory_path() / "kelvra-bench-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs a writable string and not a
        // literal.
        path_ = ::mkdtemp(pattern.data());
        ::setenv("LOCALAPPDATA", path_.c_str(), 1);
        CoreConfig config = default_core_config(path_ + "/Kelvra-AI");
        config.listenPort = bench::free_loopback_port();
        fs::create_directories(path_ + "/Kelvra-AI/config");
        std::ofstream(path_ + "/Kelvra-AI/config/core.json") << core_config_to_document(config);
    }
    ~DataFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

  private:
    std::string path_;
};

void stop_core() {
    (void)core_call("core.shutdown", nullptr);
    // The first unanswered health call ends the wait. The sleeps add up to at most 500 x 5 ms =
    // 2.5 s.
    for (int i = 0; i < 500 && core_call("core.health", nullptr); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Both stay 0 until their benchmark has finished, which is how main knows whether it has a ratio
// to print.
double g_core_start_ms = 0;
double g_bare_core_ms = 0;

void BM_CoreStartToFirstStatus(benchmark::State& state) {
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DataFolder folder;
        // These flags belong to the process, not to the iteration, so a start still running must
        // end and an old stop request must be cleared before the clock starts.
        while (CORE_START_IN_PROGRESS.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        CORE_STOP_REQUESTED.exchange(false);
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        // After a successful start the loop condition still makes one status request, so the
        // measured time includes it. A failed status is retried without a pause.
        auto status = run_core_start();
        while (!status || !run_core_status()) status = run_core_status();
        total_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();

        state.PauseTiming();
        stop_core();
        state.ResumeTiming();
    }
    g_core_start_ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = g_core_start_ms;
}

void BM_BareCoreFirstHealth(benchmark::State& state) {
    auto program = core_executable_path();
    if (!program) {
        state.SkipWithError(program.error().c_str());
        return;
    }
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DataFolder folder;
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        char* argv[] = {program->data(), nullptr};
        pid_t pid = 0;
        posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, environ);
        // There is no sleep here, so no polling interval is added to the bare time.
        while (!core_call("core.health", nullptr)) {
        }
        total_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();

        state.PauseTiming();
        // This Core is a direct child, so it is also reaped here to leave no zombie behind.
        stop_core();
        ::waitpid(pid, nullptr, 0);
        state.ResumeTiming();
    }
    g_bare_core_ms = total_ms / static_cast<double>(state.iterations());
    state.counters["ms"] = g_bare_core_ms;
}

// Real time is needed because the work happens in another process, whose CPU time would not be
// counted here.
BENCHMARK(BM_CoreStartToFirstStatus)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareCoreFirstHealth)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_core_start_ms > 0 && g_bare_core_ms > 0) {
        std::printf(
            "core_start to first core_status: %.1f ms; bare Core to first core.health: %.1f ms; "
            "ratio %.2f\n",
            g_core_start_ms, g_bare_core_ms, g_core_start_ms / g_bare_core_ms);
    }
    return 0;
}
