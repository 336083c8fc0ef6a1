#pragma once
// Keeps the Core running beside the desktop program: starts
// `kelvra-ai-core` (lying beside the desktop executable) when a health probe
// fails, never twice within the start window, and probes it every 5 s from a
// watcher thread unless the owner asked the Core to stop. The launcher never
// stops a Core and never waits for one; the Core outlives the desktop
// program. A launched Core's standard error is read until it closes, so a
// start that fails can say why.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "protocol/core_error.h"

namespace kelvra::shell {

inline constexpr std::chrono::milliseconds kCoreStartWindow{1400};
inline constexpr std::chrono::seconds kCoreWatcherPeriod{5};

// The Core program beside this executable (found through /proc/self/exe),
// or why it is not there.
[[nodiscard]] TextResult<std::string> core_executable_path();

// Success when the Core answered "core.health", a start was made, or a start
// is already under way (which does not mean the Core is ready yet). Else
// "Core sidecar is unavailable: ..." or "Core sidecar failed to start: ...".
[[nodiscard]] TextResult<void> ensure_core_running();

// Launches are numbered from 1 in the order they were made; 0 is none yet.
[[nodiscard]] std::size_t latest_core_launch();

// Why launch `serial` ended, once it has: the Core's own reason (its error
// line on standard error) or how the process ended. Empty while it runs, and
// after a clean end.
[[nodiscard]] std::optional<std::string> core_launch_failure(std::size_t serial);

// Starts the detached watcher thread; returns at once.
void spawn_core_watcher();

// One round of the watcher: probe unless a stop was requested, start the
// Core when the probe fails.
void core_watcher_tick();

// The watcher thread's body; never returns.
[[noreturn]] void core_watcher_loop();

// Clears the start flag after the start window.
void finish_core_start();

// Test seams: the program to start instead of the one beside this
// executable (empty: the real one), a start window that stays open until it
// is released (it then still lasts at least its 1.4 s), and the processes
// started so far.
void set_core_executable_for_testing(std::optional<std::string> path);
void hold_core_start_window_for_testing(bool held);
std::vector<pid_t> launched_core_pids();

}  // namespace kelvra::shell
