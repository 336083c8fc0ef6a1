#pragma once
// The desktop program's only road to the Core: one loopback connection per
// request, one request line out, one response line in. Nothing is kept
// between calls, so a port the Core moved to, or a token it re-created, is
// picked up by the next call.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/core_config.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra::shell {

// Creates the data folders and reads `config/core.json`; on a first run
// writes the defaults. A live file that another program (the Core) commits
// while the defaults are being staged wins: it may already name a fallback
// port, so it is read instead of being replaced.
[[nodiscard]] TextResult<CoreConfig> prepare_client_config(Env& env = default_env());

// One blocking exchange: the response's result, or one error text ("CODE:
// message" for a refusal of the Core). Takes no lock; any thread that may
// block may call it.
[[nodiscard]] TextResult<nlohmann::json> core_call(const std::string& method,
                                                   nlohmann::json params);

// `core_call` on a blocking thread of its own, awaited. A failure of that
// thread itself reads "Core IPC task failed: ...".
[[nodiscard]] TextResult<nlohmann::json> call_core_async(const std::string& method,
                                                         nlohmann::json params);

}  // namespace kelvra::shell
