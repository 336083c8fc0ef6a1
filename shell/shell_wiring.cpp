#include "shell/shell_wiring.h"

#include "shell/command_permissions.h"
#include "shell/core_launcher.h"
#include "shell/desktop_commands.h"
#include "shell/foundation_commands.h"

namespace kelvra::shell {

void register_all_commands(CommandTable& table) {
    for (std::string_view name : kPageCommands) {
        std::string text = std::string(name) + " is not available yet in this build";
        table.register_command(
            std::string(name),
            {CommandKind::Sync, {}, [text](const nlohmann::json&) -> CommandReply {
                 return std::unexpected(text);
             }});
    }
    register_foundation_commands(table);
    register_desktop_commands(table);
}

void ensure_core_running_at_setup() {
    (void)ensure_core_running();
}

void spawn_core_watcher_at_setup() {
    spawn_core_watcher();
}

}  // namespace kelvra::shell
