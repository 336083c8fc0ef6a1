#pragma once
// The readiness report: whether the Core and the local model runtime answer,
// how many models are installed, and the state of the grant that guards
// public publication. It never fails; whatever is down only clears its flags.

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/core_error.h"

namespace kelvra::shell {

inline constexpr const char* kPublicationGrantId = "kelvra-ai-x-publication-readonly";
inline constexpr const char* kPluginVersion = "0.1.2";

// The public MCP endpoint on the publication server (its origin is a build
// setting). The desktop program only reports it and never connects to it.
std::string mcp_endpoint();

// The report from what the three probes found: whether "core.health"
// answered, the runtime's model list, and the answer of "guard.grant.get"
// (only asked when the Core answered).
nlohmann::json build_readiness_report(bool core_ready, const TextResult<nlohmann::json>& models,
                                      const TextResult<nlohmann::json>& publication_grant);

// Runs the probes and builds the report. Blocking.
nlohmann::json ai_readiness();

}  // namespace kelvra::shell
