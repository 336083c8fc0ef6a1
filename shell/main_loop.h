#pragma once
// Where work runs: the worker pool and the GTK main loop. The platform layer
// hands work across with these and needs nothing else of the command table.

#include <functional>

namespace kelvra::shell {

// Runs `work` on a pool worker. Safe from any thread.
void run_on_worker(std::function<void()> work);

// Queues `work` for the GTK main loop (g_idle_add). Safe from any thread.
void run_on_main_loop(std::function<void()> work);

}  // namespace kelvra::shell
