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

// The Core steps of set-up, run on the main thread in this order after the
// login item is enabled: make sure the Core runs (its error is ignored), then
// start the Core watcher.
void ensure_core_running_at_setup();
void spawn_core_watcher_at_setup();

}  // namespace kelvra::shell
