#pragma once
// What the Core learns of the repository at a workspace root before git
// reads it (its folders, every configuration file, what they name), kept
// while none of the files it came from has changed.

#include <optional>
#include <string>

#include "executor/git_configuration.h"
#include "executor/git_layout.h"
#include "executor/git_run.h"
#include "protocol/env.h"

namespace kelvra {

// The facts of the repository at the canonical `root`, learned anew only
// when a file they came from changed (its identity or change time). Safe
// to call from several threads at once.
GitResult<RepositoryFacts> repository_facts(Env& env, const std::string& program,
                                            const std::string& root, const GitRunLimits& limits);

// Whether none of the files `facts` came from has changed since (their
// identity and change time). Starts no git.
bool still_holds(Env& env, const RepositoryFacts& facts);

// The loose reference file of the branch HEAD names, found anew at each
// call. Nothing when HEAD names no branch or cannot be read as a file.
std::optional<std::string> branch_file(Env& env, const GitFolders& folders);

}  // namespace kelvra
