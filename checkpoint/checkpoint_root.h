#pragma once
// The checkpoint root: the folder `checkpoints` under the managed storage
// folder. The Core prepares it once at start; every other operation receives
// its path and never creates it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// The checkpoint root's name in the managed storage folder.
inline constexpr std::string_view kCheckpointStoreFolderName = "checkpoints";

// Creates the root and its missing parents (0700) and checks that it is a
// folder, then finishes every unfinished restore transaction (lines for the
// Core log go to `note`; one that cannot be finished is named there and
// stays open, refusing new restores). Answers the root's path.
[[nodiscard]] TextResult<std::string> prepare_checkpoint_root(
    Env& env, const std::string& root, const std::function<void(std::string_view)>& note = {});

// Counted checkpoint folders in the root: directories (not links) whose name
// starts with "cp-" and does not end with ".new". Whether a counted folder
// holds a valid checkpoint does not matter: the ceiling is about entries the
// store keeps for ever.
[[nodiscard]] TextResult<std::size_t> count_checkpoints(Env& env, const std::string& root);

}  // namespace kelvra
