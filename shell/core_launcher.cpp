#include "shell/core_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "protocol/text.h"
#include "shell/core_client.h"
#include "shell/process_flags.h"

extern char** environ;

namespace kelvra::shell {
namespace {

std::mutex g_seam_mutex;
std::optional<std::string> g_executable_override;
std::vector<pid_t> g_launched;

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

// Starts the Core detached from this program's terminal and output: a
// session of its own, standard streams on /dev/null, no inherited
// descriptors, no arguments.
TextResult<pid_t> spawn_core(const std::string& program) {
    SpawnAttributes spawn;
    int rc = posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSID);
    for (int fd = 0; rc == 0 && fd <= 2; ++fd) {
        rc = posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null",
                                              fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
    if (rc != 0) return text_error(system_error_text(rc));

    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv, environ);
    if (rc != 0) return text_error(system_error_text(rc));
    return pid;
}

// Collects the child's end so it does not linger as a zombie; nothing the
// child reports is kept.
void drain_core_sidecar_events(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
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
    auto pid = spawn_core(*program);
    if (!pid) {
        CORE_START_IN_PROGRESS.exchange(false);
        return text_error("Core sidecar failed to start: " + pid.error());
    }
    {
        std::lock_guard lock(g_seam_mutex);
        g_launched.push_back(*pid);
    }
    drain_core_sidecar_events(*pid);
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
