#pragma once
// Starting and stopping the real Core from the command tests, and running the
// GLib main loop (where command answers and dialogs live) until an event,
// each with a bound that only a hang reaches.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>

#include "shell/core_launcher.h"

namespace kelvra::testing {

inline constexpr std::chrono::seconds kHangBound{120};
inline constexpr std::string_view kNotReadyText =
    "Core did not become ready within the startup window";

// Runs `start` (one core_start) until it succeeds or fails for another reason
// than the readiness wait: a machine busy with parallel tests may need longer
// than one startup window. The start window is held open meanwhile, so the
// repeated starts cover the one launch instead of making another.
template <class Start>
auto start_core_patiently(Start start) {
    shell::hold_core_start_window_for_testing(true);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    auto outcome = start();
    while (!outcome && outcome.error() == kNotReadyText &&
           std::chrono::steady_clock::now() < deadline) {
        outcome = start();
    }
    shell::hold_core_start_window_for_testing(false);
    return outcome;
}

// True while `pid` is a live kelvra-ai-core process.
bool is_core_process(pid_t pid);

// Until the Core stops answering and every Core this process launched is gone
// (a Core still holding the owner lock would make the next one end at once).
bool wait_until_core_is_down();

// Asks the Core to stop and ends whatever this process launched, so nothing
// outlives the test's data folder.
void stop_launched_cores();

// Iterates the default main context until `done` holds; false at the bound.
bool pump_main_loop_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = kHangBound);

}  // namespace kelvra::testing
