#pragma once
// The Cloud-Link status: how recently the owner's cloud node, a process
// outside this program, rewrote its status file in the data folder. Read
// only; freshness comes from the file's modification time, not its content.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra::shell {

// A file younger than this many milliseconds counts as a live heartbeat.
inline constexpr std::uint64_t kCloudLinkFreshMs = 15'000;
// The status file is a few lines; anything bigger is not one.
inline constexpr std::uint64_t kCloudLinkFileLimit = 1024 * 1024;

// <data root>/cloud-node/processes.json, or none when the data root cannot be
// located.
std::optional<std::string> cloud_node_processes_path();

// CloudLinkStatus at the given time: the not-configured shape when there is no
// status file, else the configured shape. Blocking.
[[nodiscard]] TextResult<nlohmann::json> read_cloud_link_status(
    Env& env, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kelvra::shell
