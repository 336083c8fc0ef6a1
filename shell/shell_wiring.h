#pragma once
// The one place where the desktop program's parts are joined: which commands
// the table holds and what set-up does about the Core. Each part adds its
// lines to shell_wiring.cpp.

#include "shell/command_table.h"

namespace kelvra::shell {

// Fills the table before the event loop starts: every name the page may run
// (kPageCommands) has its handler here; any other name answers
// "Command {name} not found" from the table itself.
void register_all_commands(CommandTable& table);

// The Core steps of set-up, called on the main thread in this order after the
// login item is enabled: make sure the Core runs, then start the Core
// watcher. Both return at once: the probe and a start run on a pool worker,
// since a stopped or slow Core would otherwise hold the window for the
// probe's whole time limit; the outcome comes back on the main loop like a
// command's answer (it is only traced: the page learns the Core's state from
// its own status calls).
void ensure_core_running_at_setup();
void spawn_core_watcher_at_setup();

}  // namespace kelvra::shell
