#pragma once
// The two commands answered at once on the main thread.

#include <nlohmann/json.hpp>

#include "shell/command_table.h"

namespace kelvra::shell {

// The constant FoundationStatus, members in their declared order.
nlohmann::ordered_json foundation_status();

// BackgroundRuntimeStatus from its two varying inputs (keys ascending).
nlohmann::ordered_json background_runtime_status(bool launched_in_background,
                                                 bool autostart_enabled);

void register_foundation_commands(CommandTable& table);

}  // namespace kelvra::shell
