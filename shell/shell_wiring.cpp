/*
 * Fills the command table from two registration functions, and at set-up runs the Core start on a
 * worker whose outcome returns to the main loop for tracing.
 */
#include "shell/shell_wiring.h"

#include "shell/core_launcher.h"
#include "shell/desktop_commands.h"
#include "shell/foundation_commands.h"
#include "shell/platform/trace.h"

namespace kelvra::shell {

void register_all_commands(CommandTable& table) {
    register_foundation_commands(table);
    register_desktop_commands(table);
}

void ensure_core_running_at_setup() {
    run_on_worker([] {
        TextResult<void> outcome = ensure_core_running();
        // The closure owns the outcome, because the worker's local may be gone when it runs.
        run_on_main_loop([outcome = std::move(outcome)] {
            if (outcome) {
                trace("core-probe-done");
            } else {
                trace("core-probe-done %s", outcome.error().c_str());
            }
        });
    });
}

void spawn_core_watcher_at_setup() {
    spawn_core_watcher();
}

}  // namespace kelvra::shell
