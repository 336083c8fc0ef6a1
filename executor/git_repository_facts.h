#pragma once
// What the Core learns of the repository at a workspace root before git
// reads it (its folders, every configuration file, what they name), kept
// while none of the files it came from has changed.

#include <optional>
#include <string>
#include <vector>

#include "executor/git_configuration.h"
#include "executor/git_layout.h"
#include "executor/git_run.h"
#include "executor/learned_by_key.h"
#include "protocol/env.h"

namespace kelvra {

// What git reads of a repository before the work tree, and what that was
// learned from.
struct RepositoryFacts {
    bool repository = false;
    // The folders lie outside the root, and the root is no work tree git
    // added to them: `folders` are where they lie, `complaint` says so.
    bool gitFolderOutside = false;
    std::string complaint;  // git's, when the root is no repository
    GitFolders folders;
    std::vector<std::string> sources;  // every configuration file, includes too
    // Files outside the root that configuration outside the root names
    // (includes, and every setting that names a file): the owner's, not the
    // workspace's, so git may read them.
    std::vector<std::string> ownersFiles;
    std::vector<std::string> ownersFolders;  // folders such configuration names
    std::vector<std::string> drivers;        // filter drivers any of them names
    std::vector<std::string> readFiles;      // files outside the tree git opens while it reads
    std::vector<WatchedFile> watched;
    // Files and folders the configuration inside the root names outside it
    // ("<key> <path>"): no read may open them.
    std::vector<std::string> namedOutside;
};

// The facts learned of repositories, by workspace root.
using RepositoryFactsCache = LearnedByKey<RepositoryFacts>;

// The facts of the repository at the canonical `root`, taken from `cache`
// and learned anew only when a file they came from changed (its identity
// or change time). Safe to call from several threads at once.
GitResult<RepositoryFacts> repository_facts(Env& env, RepositoryFactsCache& cache,
                                            GitProgramNeedsCache& known, const std::string& program,
                                            const std::string& root, const GitRunLimits& limits);

// What any git that starts in the repository may read outside the root.
GitChildReads readable_outside(const std::string& root, const RepositoryFacts& facts);

// Whether none of the files `facts` came from has changed since (their
// identity and change time). Starts no git.
bool still_holds(Env& env, const RepositoryFacts& facts);

// The loose reference file of the branch HEAD names, found anew at each
// call. Nothing when HEAD names no branch or cannot be read as a file.
std::optional<std::string> branch_file(Env& env, const GitFolders& folders);

}  // namespace kelvra
