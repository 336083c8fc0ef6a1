#pragma once
// The data root and one routine per folder and file under it. None of the
// path routines creates or checks anything.

#include <string>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// $LOCALAPPDATA/Kelvra-AI when LOCALAPPDATA is set and not empty, else
// $XDG_DATA_HOME/Kelvra-AI, else $HOME/.local/share/Kelvra-AI; with none of
// them: "LOCALAPPDATA is unavailable".
[[nodiscard]] TextResult<std::string> data_root_dir();

[[nodiscard]] TextResult<std::string> core_config_path();      // config/core.json
[[nodiscard]] TextResult<std::string> owner_token_path();      // secrets/core.token
[[nodiscard]] TextResult<std::string> approval_secret_path();  // secrets/approval-bridge.key
[[nodiscard]] TextResult<std::string> runtime_state_path();    // runtime/state.json
[[nodiscard]] TextResult<std::string> descriptor_path();       // runtime/descriptor.json
[[nodiscard]] TextResult<std::string> owner_lock_path();       // runtime/core.lock
[[nodiscard]] TextResult<std::string> core_log_path();         // logs/core.log
[[nodiscard]] TextResult<std::string> audit_journal_path();    // audit/security-audit.jsonl
[[nodiscard]] TextResult<std::string> task_store_path();       // tasks/tasks.json
[[nodiscard]] TextResult<std::string> grant_store_path();      // guard/workspace-grants.json
// managed/replacements: where replacements under way kept their records
// before the checkpoint store held them; still settled at every start.
[[nodiscard]] TextResult<std::string> replacement_records_dir();

// The eight folders, in creation order.
inline constexpr const char* kDataFolders[] = {"config",  "secrets", "runtime", "logs",
                                               "managed", "guard",   "tasks",   "audit"};

// Creates the eight folders in order (mode 0700 when created). Failure:
// "cannot create Kelvra AI {folder} directory: {system text}".
[[nodiscard]] TextResult<void> prepare_data_dirs(Env& env);

}  // namespace kelvra
