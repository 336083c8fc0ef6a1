/*
 * Builds two small status objects and registers one synchronous command for each. The foundation
 * status has fixed members, while the background status mixes two live inputs with constants.
 * Gathering is kept apart from shaping: the second command's handler queries the login item and
 * the launch mode, then passes plain booleans to the builder.
 */
#include "shell/foundation_commands.h"

#include "protocol/version.h"
#include "shell/process_start.h"

namespace kelvra::shell {

nlohmann::ordered_json foundation_status() {
    nlohmann::ordered_json status;
    status["product"] = "Kelvra AI X";
    status["version"] = std::string(kProductVersion);
    status["phase"] = "UNIFIED_LOCAL_AI_RUNTIME";
    status["localFirst"] = true;
    status["baseRamGib"] = 6u;
    status["boostRamGib"] = 10u;
    status["diskCapGib"] = 50u;
    return status;
}

nlohmann::ordered_json background_runtime_status(bool launched_in_background,
                                                 bool autostart_enabled) {
    // ordered_json keeps insertion order, so the ascending keys come from the order of these
    // assignments. A new member has to be inserted at its alphabetical place.
    nlohmann::ordered_json status;
    status["autostartEnabled"] = autostart_enabled;
    status["backgroundLaunch"] = launched_in_background;
    status["closeBehavior"] = "HIDE_TO_BACKGROUND";
    status["running"] = true;
    status["uiRequiredForCapabilities"] = false;
    return status;
}

void register_foundation_commands(CommandTable& table) {
    table.register_command("foundation_status",
                           {CommandKind::Sync, {}, [](const nlohmann::json&) -> CommandReply {
                                return foundation_status();
                            }});
    table.register_command("background_runtime_status",
                           {CommandKind::Sync, {}, [](const nlohmann::json&) -> CommandReply {
                                auto enabled = login_item().is_enabled(default_env());
                                // If the login item query yields no value, autostart is reported
                                // as false and the command still replies.
                                return background_runtime_status(launched_in_background(),
                                                                 enabled.value_or(false));
                            }});
}

}  // namespace kelvra::shell
