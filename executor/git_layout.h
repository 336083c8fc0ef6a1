#pragma once
// Where a repository's git folders lie, as git itself would take them for a
// workspace root, and whether they belong to that root.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/git_run.h"
#include "protocol/env.h"

namespace kelvra {

struct GitFolders {
    std::string gitDir;     // absolute, links resolved
    std::string commonDir;  // shared by the repository's work trees
};

inline constexpr std::string_view kGitFolderOutsideText =
    "the repository's git folder lies outside the workspace root";
inline constexpr std::string_view kGitFolderOfAnotherUserText =
    "the repository's git folder belongs to another user";

// git's own answer for the repository at `root`: its git folder and the
// folder shared by all its work trees, both absolute and resolved.
GitResult<GitFolders> find_git_folders(GitProgramNeedsCache& known, const std::string& program,
                                       const std::string& root,
                                       const std::vector<std::string>& environment,
                                       const GitRunLimits& limits, const GitChildReads& reads);

// The same file, links followed.
bool same_file(Env& env, const std::string& a, const struct stat& b);

// The account's name (the password database's), or "uid <n>".
std::string account_name(uid_t uid);

// Where the folders of a repository at `root` really lie, as git itself
// takes them: inside the root both, or a work tree git added to a
// repository elsewhere. Anything else shows a repository outside the grant.
bool folders_belong_to(Env& env, const GitFolders& folders, const std::string& root);

// Why the repository whose folders these are is not the workspace's to
// read: they lie outside the root (`kGitFolderOutsideText`), or the git
// folder, the work tree (or, without the read fence, the common folder)
// belongs to a user other than the Core's (`kGitFolderOfAnotherUserText`
// and the folder and what to change). Nothing when they are both inside,
// or a work tree the owner's repository added.
std::optional<std::string> folders_refusal(Env& env, const GitFolders& folders,
                                           const std::string& root);

// The folders git will take for the root, read from the files as git reads
// them, before git itself is asked: `.git` a folder or a file naming one,
// `commondir` inside it. Nothing when there is no `.git`.
std::optional<GitFolders> expected_git_folders(Env& env, const std::string& root);

}  // namespace kelvra
