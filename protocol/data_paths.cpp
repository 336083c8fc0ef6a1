/*
 * Builds the paths under the data root from the environment and creates the top-level folders
 * there. The path routines work the root out again on each call through `under_root`, so nothing
 * is cached and a changed variable shows in the next answer. Only `prepare_data_dirs` touches the
 * disk.
 */
#include "protocol/data_paths.h"

#include <cstdlib>

#include "protocol/text.h"

namespace kelvra {
namespace {

// A variable that is set but empty counts as unset, so the search moves on to the next one. The
// pointer belongs to the environment; the callers copy the text at once.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : nullptr;
}

TextResult<std::string> under_root(const char* relative) {
    auto root = data_root_dir();
    if (!root) return root;
    return *root + "/" + relative;
}

}  // namespace

TextResult<std::string> data_root_dir() {
    if (const char* v = non_empty_env("LOCALAPPDATA")) return std::string(v) + "/Kelvra-AI";
    if (const char* v = non_empty_env("XDG_DATA_HOME")) return std::string(v) + "/Kelvra-AI";
    if (const char* v = non_empty_env("HOME")) return std::string(v) + "/.local/share/Kelvra-AI";
    return text_error("LOCALAPPDATA is unavailable");
}

TextResult<std::string> core_config_path() {
    return under_root("config/core.json");
}
TextResult<std::string> owner_token_path() {
    return under_root("secrets/core.token");
}
TextResult<std::string> approval_secret_path() {
    return under_root("secrets/approval-bridge.key");
}
TextResult<std::string> runtime_state_path() {
    return under_root("runtime/state.json");
}
TextResult<std::string> descriptor_path() {
    return under_root("runtime/descriptor.json");
}
TextResult<std::string> owner_lock_path() {
    return under_root("runtime/core.lock");
}
TextResult<std::string> core_log_path() {
    return under_root("logs/core.log");
}
TextResult<std::string> audit_journal_path() {
    return under_root("audit/security-audit.jsonl");
}
TextResult<std::string> task_store_path() {
    return under_root("tasks/tasks.json");
}
TextResult<std::string> grant_store_path() {
    return under_root("guard/workspace-grants.json");
}
// `prepare_data_dirs` creates "managed" but not the "replacements" folder inside it.
TextResult<std::string> replacement_records_dir() {
    return under_root("managed/replacements");
}

TextResult<void> prepare_data_dirs(Env& env) {
    auto root = data_root_dir();
    if (!root) return std::unexpected(root.error());
    for (const char* folder : kDataFolders) {
        // `create_dirs` makes missing parents too, so the first folder also brings the root into
        // being. Folders that exist already are accepted, so this can run at every start. The
        // first failure ends the loop and leaves the folders made so far.
        if (auto made = create_dirs(env, *root + "/" + folder); !made) {
            return text_error(std::string("cannot create Kelvra AI ") + folder +
                              " directory: " + system_error_text(made.error()));
        }
    }
    return {};
}

}  // namespace kelvra
