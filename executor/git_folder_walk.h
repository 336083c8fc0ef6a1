#pragma once
// What git opens below a repository's git folders, judged where the read
// fence is off. With the fence on the kernel holds git to what it may read,
// and nothing here is asked: a link out then answers as git answers.
//
// Without the fence only the Core's checks before each run hold git, so
// they hold it the way OpenSSH's `StrictModes` holds its own files: git is
// handed only folders no user but the owner (or root) can change, each
// folder between them and the workspace root included. A folder on the way
// that others may write is refused by name, with what to change; one owned
// by root with the sticky bit (`/tmp`) lets no other user move what it
// holds, and passes. Inside the git folders only what a status, a diff or a
// log opens is looked at (never hooks, the large-file store, the rerere
// cache, an editor's files), without recursion, with a bound on depth and
// count far above real repositories.

#include <optional>
#include <string>
#include <vector>

#include "executor/git_layout.h"
#include "executor/git_sources.h"
#include "executor/learned_by_key.h"
#include "protocol/env.h"

namespace kelvra {

// git folders below which the walk looks deeper than this are refused.
inline constexpr std::size_t kGitWalkMaxDepth = 64;
// Nor does it look at more entries than this, in all folders together.
inline constexpr std::size_t kGitWalkMaxEntries = 1000000;

// A folder a walk looked at: its path, and its identity and change time
// then.
struct ListedFolder {
    std::string path;
    FileStamp stamp;
};

// Walks that found nothing, by root and folders: their answer holds while
// every folder they looked at keeps its identity and change time. Walks may
// run at once from several threads.
class WalkedFoldersCache {
  public:
    // Whether the walk kept under `key` still holds.
    bool holds(Env& env, const std::string& key);
    // Keeps the walk that looked at `listed` under `key` when each of them
    // had stood still for a while; forgets `key` otherwise.
    void keep(Env& env, const std::string& key, std::vector<ListedFolder> listed);

  private:
    LearnedByKey<std::vector<ListedFolder>> walks_;
};

// Why git, told `folders` and borrowing from `object_folders` (absolute,
// resolved: the common object folder and what its alternates name), could
// read something another user can change or something outside the root,
// in words that name the place and what to change: a folder on the way or
// below that others may write or that belongs to another user, a link that
// leads outside the root or nowhere, a folder that could not be opened, a
// list of alternates others may rewrite, or more depth or entries than the
// bounds. Nothing when none. A walk that found nothing is kept while every
// folder it looked at keeps its identity and change time (and had stood
// still for a while then), in `cache`.
std::optional<std::string> unsafe_git_folders(Env& env, WalkedFoldersCache& cache,
                                              const std::string& root, const GitFolders& folders,
                                              const std::vector<std::string>& object_folders);

}  // namespace kelvra
