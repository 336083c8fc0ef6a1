#include "shell/core_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "protocol/socket_io.h"
#include "protocol/text.h"
#include "shell/core_client.h"
#include "shell/process_flags.h"

extern char** environ;

namespace kelvra::shell {
namespace {

std::mutex g_seam_mutex;
std::optional<std::string> g_executable_override;
std::vector<pid_t> g_launched;

// The Core says why it could not start in one line on its standard error;
// more than this is not a reason but output, of which the end is kept.
constexpr std::size_t kKeptErrorBytes = 4096;
constexpr std::string_view kCoreErrorPrefix = "Kelvra AI Core error: ";

// How the latest launches ended, by serial (1 for the first). A watcher
// that relaunches a failing Core every period must not grow this without
// bound; a start only ever asks about the latest launch.
constexpr std::size_t kKeptLaunches = 16;
// Empty while a launch runs, and after a clean end.
using LaunchFailure = std::optional<std::string>;
std::mutex g_launch_mutex;
std::deque<LaunchFailure> g_launch_failures;
std::size_t g_launch_count = 0;  // the serial of the latest launch

LaunchFailure* kept_launch(std::size_t serial) {
    const std::size_t first = g_launch_count - g_launch_failures.size() + 1;
    if (serial == 0 || serial < first || serial > g_launch_count) return nullptr;
    return &g_launch_failures[serial - first];
}

// The start window normally just passes; a test may hold it open so that a
// slow machine cannot make it pass between two steps of the test.
std::mutex g_window_mutex;
std::condition_variable g_window_changed;
bool g_window_held = false;

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnAttributes() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

struct SpawnedCore {
    pid_t pid = 0;
    UniqueFd error_output;  // the read end of the child's standard error
};

// Starts the Core detached from this program's terminal: a session of its
// own, standard input and output on /dev/null, standard error into a pipe
// (where a failed start says why), no other inherited descriptors, no
// arguments.
TextResult<SpawnedCore> spawn_core(const std::string& program) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return text_error(system_error_text(errno));
    UniqueFd read_end(pipe_ends[0]);
    UniqueFd write_end(pipe_ends[1]);
    SpawnAttributes spawn;
    int rc = posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSID);
    for (int fd = 0; rc == 0 && fd <= 1; ++fd) {
        rc = posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    if (rc != 0) return text_error(system_error_text(rc));

    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv, environ);
    if (rc != 0) return text_error(system_error_text(rc));
    return SpawnedCore{pid, std::move(read_end)};
}

// The Core's own reason: its last line on standard error without the
// prefix it writes; else how the process ended. A clean end is no failure.
std::optional<std::string> launch_failure(const std::string& error_output, int status) {
    std::string_view text = error_output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (auto end = text.rfind('\n'); end != std::string_view::npos) text.remove_prefix(end + 1);
    if (text.starts_with(kCoreErrorPrefix)) text.remove_prefix(kCoreErrorPrefix.size());
    if (!text.empty()) return to_valid_utf8(std::string(text));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "Kelvra AI Core ended with exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "Kelvra AI Core ended by signal " + std::to_string(WTERMSIG(status));
    return std::nullopt;
}

// Reads the child's standard error until it closes (the Core's end), keeping
// its last bytes, then collects the child so it does not linger as a zombie
// and records how the launch ended.
void drain_core_sidecar_events(std::size_t serial, SpawnedCore child) {
    std::thread([serial, child = std::move(child)] {
        std::string kept;
        char buffer[1024];
        for (;;) {
            const ssize_t n = ::read(child.error_output.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            kept.append(buffer, static_cast<std::size_t>(n));
            if (kept.size() > kKeptErrorBytes) kept.erase(0, kept.size() - kKeptErrorBytes);
        }
        int status = 0;
        while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(g_launch_mutex);
        if (LaunchFailure* failure = kept_launch(serial)) *failure = launch_failure(kept, status);
    }).detach();
}

}  // namespace

TextResult<std::string> core_executable_path() {
    {
        std::lock_guard lock(g_seam_mutex);
        if (g_executable_override) {
            if (::access(g_executable_override->c_str(), X_OK) != 0) {
                return text_error("cannot find " + *g_executable_override + ": " +
                                  system_error_text(errno));
            }
            return *g_executable_override;
        }
    }
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n < 0)
        return text_error("cannot locate the desktop executable: " + system_error_text(errno));
    if (static_cast<size_t>(n) >= self.size()) {
        return text_error("cannot locate the desktop executable: path is too long");
    }
    self.resize(static_cast<size_t>(n));
    const std::string program = self.substr(0, self.rfind('/') + 1) + "kelvra-ai-core";
    if (::access(program.c_str(), X_OK) != 0) {
        return text_error("cannot find " + program + ": " + system_error_text(errno));
    }
    return program;
}

TextResult<void> ensure_core_running() {
    if (core_call("core.health", nullptr)) return {};
    if (CORE_START_IN_PROGRESS.exchange(true)) return {};

    auto program = core_executable_path();
    if (!program) {
        CORE_START_IN_PROGRESS.exchange(false);
        return text_error("Core sidecar is unavailable: " + program.error());
    }
    auto child = spawn_core(*program);
    if (!child) {
        CORE_START_IN_PROGRESS.exchange(false);
        return text_error("Core sidecar failed to start: " + child.error());
    }
    {
        std::lock_guard lock(g_seam_mutex);
        g_launched.push_back(child->pid);
    }
    std::size_t serial = 0;
    {
        std::lock_guard lock(g_launch_mutex);
        g_launch_failures.emplace_back();
        if (g_launch_failures.size() > kKeptLaunches) g_launch_failures.pop_front();
        serial = ++g_launch_count;
    }
    drain_core_sidecar_events(serial, std::move(*child));
    std::thread(finish_core_start).detach();
    return {};
}

void finish_core_start() {
    const auto end = std::chrono::steady_clock::now() + kCoreStartWindow;
    {
        std::unique_lock lock(g_window_mutex);
        while (g_window_held || std::chrono::steady_clock::now() < end) {
            if (g_window_held) {
                g_window_changed.wait(lock);
            } else {
                g_window_changed.wait_until(lock, end);
            }
        }
    }
    CORE_START_IN_PROGRESS.exchange(false);
}

std::size_t latest_core_launch() {
    std::lock_guard lock(g_launch_mutex);
    return g_launch_count;
}

std::optional<std::string> core_launch_failure(std::size_t serial) {
    std::lock_guard lock(g_launch_mutex);
    const LaunchFailure* failure = kept_launch(serial);
    return failure ? *failure : std::nullopt;
}

void core_watcher_tick() {
    if (CORE_STOP_REQUESTED.load()) return;
    if (!core_call("core.health", nullptr)) (void)ensure_core_running();
}

void core_watcher_loop() {
    for (;;) {
        core_watcher_tick();
        std::this_thread::sleep_for(kCoreWatcherPeriod);
    }
}

void spawn_core_watcher() {
    std::thread(core_watcher_loop).detach();
}

void set_core_executable_for_testing(std::optional<std::string> path) {
    std::lock_guard lock(g_seam_mutex);
    g_executable_override = std::move(path);
}

void hold_core_start_window_for_testing(bool held) {
    {
        std::lock_guard lock(g_window_mutex);
        g_window_held = held;
    }
    g_window_changed.notify_all();
}

std::vector<pid_t> launched_core_pids() {
    std::lock_guard lock(g_seam_mutex);
    return g_launched;
}

}  // namespace kelvra::shell
