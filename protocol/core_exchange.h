#pragma once
// One request to the Core and its answer, as both of the Core's clients (the
// desktop program and the Core's own command-line options) make it: one
// loopback connection, one request line out, one response line in.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/core_config.h"
#include "protocol/core_error.h"

namespace kelvra {

inline constexpr std::chrono::milliseconds kCoreConnectTimeout{450};
inline constexpr std::chrono::milliseconds kCoreIoTimeout{3000};

// Connects to the address `config` names, checks that the listener runs as
// this user before the token leaves, sends the request and reads the
// response, waiting at most `io_timeout` for each. Answers the response's
// result, or one error text ("CODE: message" for a refusal of the Core).
[[nodiscard]] TextResult<nlohmann::json> exchange_core_request(
    const CoreConfig& config, std::string token, std::string_view method, nlohmann::json params,
    std::chrono::milliseconds io_timeout = kCoreIoTimeout);

}  // namespace kelvra
