/*
 * Decides from a command's name and its page's origin whether the call may run, and words the
 * refusals. `decide_command_permission` takes the origin as a flag, which `is_app_origin` can
 * supply. No state is kept.
 */
#include "shell/command_permissions.h"

#include <algorithm>

#include "protocol/text.h"

namespace kelvra::shell {

bool is_plugin_command(std::string_view name) {
    return name.starts_with("plugin:") && name.find('|') != std::string_view::npos;
}

bool is_page_command(std::string_view name) {
    return std::find(kPageCommands.begin(), kPageCommands.end(), name) != kPageCommands.end();
}

bool is_app_origin(std::string_view uri) {
    std::string_view origin = kAppOrigin;
    if (uri.size() < origin.size()) return false;
    // The scheme ignores case but the rest must match exactly, so LOCALHOST in capitals fails.
    if (ascii_lower(uri.substr(0, kAppScheme.size())) != kAppScheme) return false;
    if (uri.substr(kAppScheme.size(), origin.size() - kAppScheme.size()) !=
        origin.substr(kAppScheme.size())) {
        return false;
    }
    // What follows the host must end it: `:80` or `.example` straight after localhost is refused.
    if (uri.size() == origin.size()) return true;
    char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

PermissionDecision decide_command_permission(std::string_view name, bool from_app_origin) {
    // Tested before the lookup, so a foreign page gets the same refusal whether or not the name
    // exists.
    if (is_plugin_command(name) || !from_app_origin) return PermissionDecision::NotAllowed;
    if (!is_page_command(name)) return PermissionDecision::NotFound;
    return PermissionDecision::Dispatch;
}

std::string permission_refusal_text(PermissionDecision decision, std::string_view name) {
    switch (decision) {
        case PermissionDecision::NotFound:
            return "Command " + std::string(name) + " not found";
        case PermissionDecision::NotAllowed:
            return "Command " + std::string(name) + " not allowed by ACL";
        case PermissionDecision::Dispatch:
            break;
    }
    return {};
}

}  // namespace kelvra::shell
