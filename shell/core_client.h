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
#include "protocol/core_exchange.h"
#include "protocol/env.h"

namespace kelvra::shell {

// Creates the data folders and reads `config/core.json`; on a first run
// writes the defaults. A live file that another program (the Core) commits
// while the defaults are being staged wins: it may already name a fallback
// port, so it is read instead of being replaced.
[[nodiscard]] TextResult<CoreConfig> prepare_client_config(Env& env);

// How long the confirmation of a restore may take: the whole restore runs
// inside it (the Core's lock, the safety capture, up to 32 MiB of content),
// and an answer given up on early would tell the owner it failed while the
// Core carries it out.
inline constexpr std::chrono::milliseconds kRestoreConfirmTimeout{120000};

// One blocking exchange: the response's result, or one error text ("CODE:
// message" for a refusal of the Core). Every request but a restore's
// confirmation keeps the usual read time-out. Takes no lock; any thread that
// may block may call it.
[[nodiscard]] TextResult<nlohmann::json> core_call(
    const std::string& method, nlohmann::json params,
    std::chrono::milliseconds io_timeout = kCoreIoTimeout);

// `core_call` on a blocking thread of its own, awaited. A failure of that
// thread itself reads "Core IPC task failed: ...".
[[nodiscard]] TextResult<nlohmann::json> call_core_async(
    const std::string& method, nlohmann::json params,
    std::chrono::milliseconds io_timeout = kCoreIoTimeout);

}  // namespace kelvra::shell
