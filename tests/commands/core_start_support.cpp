#include "commands/core_start_support.h"

#include <glib.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "shell/core_client.h"

namespace kelvra::testing {

using namespace std::chrono_literals;

bool is_core_process(pid_t pid) {
    std::error_code ignored;
    const auto exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored);
    return exe.filename() == "kelvra-ai-core";
}

namespace {

bool any_launched_core_alive() {
    for (pid_t pid : shell::launched_core_pids()) {
        if (is_core_process(pid)) return true;
    }
    return false;
}

bool core_answers() {
    return shell::core_call("core.health", nullptr).has_value();
}

template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

gboolean keep_waking(gpointer) {
    return G_SOURCE_CONTINUE;
}

}  // namespace

bool wait_until_core_is_down() {
    return poll_until([] { return !core_answers() && !any_launched_core_alive(); }, kHangBound);
}

void stop_launched_cores() {
    // A Core that was still starting when first asked is asked again once it
    // listens; one that never gets that far is ended at the bound.
    (void)poll_until(
        [] {
            (void)shell::core_call("core.shutdown", nullptr);
            return !any_launched_core_alive();
        },
        kHangBound);
    for (pid_t pid : shell::launched_core_pids()) {
        if (is_core_process(pid)) ::kill(pid, SIGKILL);
    }
}

bool pump_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // A short timer keeps the blocking iteration from sleeping past the bound
    // when nothing else happens.
    const guint wake = g_timeout_add(50, keep_waking, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(wake);
    return reached;
}

}  // namespace kelvra::testing
