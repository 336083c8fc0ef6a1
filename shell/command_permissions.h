#pragma once
// Which page messages reach the command table. The page served from the
// embedded table may run the fifteen application commands and nothing else;
// plug-in commands ("plugin:{plug-in}|{command}") and every command from a
// page of another origin are refused, because no permission is granted to
// anything.

#include <array>
#include <string>
#include <string_view>

namespace kelvra::shell {

inline constexpr std::array<std::string_view, 15> kPageCommands = {
    "core_status",
    "core_start",
    "core_shutdown",
    "core_update_config",
    "core_evaluate",
    "local_model_status",
    "local_model_chat",
    "local_model_pull",
    "ai_readiness",
    "cloud_link_status",
    "owner_activate_grant",
    "owner_revoke_grant",
    "owner_restore_checkpoint",
    "foundation_status",
    "background_runtime_status",
};

// The origin every embedded page is served from.
inline constexpr std::string_view kAppScheme = "kelvra-ai";
inline constexpr std::string_view kAppOrigin = "kelvra-ai://localhost";
inline constexpr std::string_view kAppStartUrl = "kelvra-ai://localhost/";

enum class PermissionDecision {
    Dispatch,    // hand to the command table
    NotFound,    // "Command {name} not found"
    NotAllowed,  // "Command {name} not allowed by ACL"
};

bool is_plugin_command(std::string_view name);
bool is_page_command(std::string_view name);
// True for a URI on the embedded origin: scheme kelvra-ai (any case), host
// localhost, no user, no port.
bool is_app_origin(std::string_view uri);

PermissionDecision decide_command_permission(std::string_view name, bool from_app_origin);

// The refusal text of a decision other than Dispatch.
std::string permission_refusal_text(PermissionDecision decision, std::string_view name);

}  // namespace kelvra::shell
