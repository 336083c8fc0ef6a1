#pragma once
// The page's asynchronous commands: the Core commands, the local model
// commands, readiness, Cloud-Link and owner approval. Each handler runs on
// a worker of the command table and answers one JSON value or one text.

#include <nlohmann/json.hpp>

#include "protocol/core_error.h"
#include "shell/command_table.h"

namespace kelvra::shell {

// Bodies of the commands, given the checked arguments. Blocking.
[[nodiscard]] TextResult<nlohmann::json> run_core_status();
[[nodiscard]] TextResult<nlohmann::json> run_core_start();
[[nodiscard]] TextResult<nlohmann::json> run_core_shutdown();
[[nodiscard]] TextResult<nlohmann::json> run_core_update_config(const nlohmann::json& args);
[[nodiscard]] TextResult<nlohmann::json> run_core_evaluate(const nlohmann::json& args);
[[nodiscard]] TextResult<nlohmann::json> run_local_model_status();
[[nodiscard]] TextResult<nlohmann::json> run_local_model_chat(const nlohmann::json& args);
[[nodiscard]] TextResult<nlohmann::json> run_local_model_pull(const nlohmann::json& args);
[[nodiscard]] TextResult<nlohmann::json> run_ai_readiness();
[[nodiscard]] TextResult<nlohmann::json> run_cloud_link_status();
[[nodiscard]] TextResult<nlohmann::json> run_owner_activate_grant(const nlohmann::json& args);
[[nodiscard]] TextResult<nlohmann::json> run_owner_revoke_grant(const nlohmann::json& args);
[[nodiscard]] TextResult<nlohmann::json> run_owner_restore_checkpoint(const nlohmann::json& args);

// Registers the thirteen commands above under their page names.
void register_desktop_commands(CommandTable& table);

}  // namespace kelvra::shell
