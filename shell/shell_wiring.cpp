#include "shell/shell_wiring.h"

#include "shell/command_permissions.h"
#include "shell/foundation_commands.h"

namespace kelvra::shell {

void register_all_commands(CommandTable& table) {
    for (std::string_view name : kPageCommands) {
        std::string text = std::string(name) + " is not available yet in this build";
        table.register_command(std::string(name),
                               {CommandKind::Sync, {}, [text](const nlohmann::json&) -> CommandReply {
                                    return std::unexpected(text);
                                }});
    }
    register_foundation_commands(table);
    // Core, local model, readiness, Cloud-Link and owner approval commands
    // register here.
}

void ensure_core_running_at_setup() {
    // The Core launcher hooks in here.
}

void spawn_core_watcher_at_setup() {
    // The Core watcher hooks in here.
}

}  // namespace kelvra::shell
