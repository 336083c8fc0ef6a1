#pragma once
// Where an executor read may look: the guard's verdict on one path under the
// task's grant, with the capability "repository.read" and read access.

#include <cstdint>
#include <string>
#include <string_view>

#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr const char* kContextReadCapability = "repository.read";

struct ResolvedContextPath {
    std::string canonicalRoot;    // the grant's root, as the guard resolved it
    std::string canonicalTarget;  // absolute, inside the root
    std::string relativeTarget;   // "." for the root
};

// A refusal answers the guard's reason code and reason text; an admission
// without a target answers "EXECUTOR_CONTEXT_PATH_DENIED".
[[nodiscard]] CoreResult<ResolvedContextPath> resolve_context_path(Env& env,
                                                                   const WorkspaceGrant& grant,
                                                                   std::string_view operation,
                                                                   std::string_view requested_path,
                                                                   std::uint64_t now);

}  // namespace kelvra
