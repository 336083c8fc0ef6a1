#pragma once
// The Core program as its own command-line client: "--health", "--status"
// and "--shutdown" send one request to the Core running for this owner.

#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::string_view kCoreUsage =
    "Usage: kelvra-ai-core [--health|--status|--shutdown]";

// One exchange with the running Core, found through `listenHost` and
// `listenPort` of the configuration and authenticated with the owner token.
// Answers the reply's result, or an English error text. The token is only
// written after the listener was found to belong to this user.
[[nodiscard]] TextResult<nlohmann::json> core_cli_call(Env& env, std::string_view method,
                                                       const nlohmann::json& params);

// Runs one of the three options, prints its output and answers the exit code
// (0 or 1). `option` must be one of the three.
int run_cli_option(Env& env, std::string_view option);

}  // namespace kelvra
