#pragma once
// The replacement's check: no replacement changes a file that any git of the
// owner's reads as settings, nor anything below a folder git would take for a
// git folder. Such a file could give the owner's next plain `git status` or
// `git fetch` a setting (`core.fsmonitor`, an upload-pack command, an alias)
// that runs a program.
//
// Any git of the owner's reads:
// - the owner's system, global and XDG configuration;
// - the configuration (`config`, `config.worktree`) of every repository whose
//   git folder lies in the workspace root, found by a walk of the root (every
//   `.git`, every folder that holds what git requires of a git folder,
//   whatever its name, and the submodules' and linked work trees' own
//   configuration kept below them), and of every repository whose work tree
//   holds the root, found as git's own discovery finds it (upward from the
//   root, past it);
// - every file any of those includes, each conditional include taken as
//   holding, each name resolved as git resolves it (from the text of the
//   file that names it, links followed where they lead).
//
// Listing the configuration runs git, so the check runs without the state
// lock; the judgement under the lock walks again (without git) and takes the
// check's answer only when it finds the same repositories and every
// configuration file and include name as it was. It compares nothing else:
// the owner's own git moves its git folder's change time with each index
// lock, and that says nothing of the settings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/git_caches.h"
#include "executor/git_configuration.h"
#include "executor/git_run.h"
#include "protocol/env.h"

namespace kelvra {

// Where the owner's git takes settings from for a workspace root, found
// without git: the folders git would take for git folders and the
// configuration files it reads before any include, both sorted.
struct SettingsLayout {
    std::vector<std::string> gitFolders;
    std::vector<std::string> configFiles;
    std::string unwalkable;  // why the root could not be walked whole
    bool operator==(const SettingsLayout&) const = default;
};

// Finds the layout of the canonical `root`. Starts no git.
SettingsLayout find_settings_layout(Env& env, const std::string& root);

// What the replacement's configuration check learned of a canonical root.
// Learning it runs git, so it is learned without the state lock;
// `judge_git_metadata` confirms under the lock that it still holds.
struct GitConfigurationCheck {
    std::string root;
    bool checked = false;  // false: no git to list the configuration with
    SettingsLayout layout;
    std::vector<std::string> sources;  // every configuration file, includes too
    // The configuration files and every include name, as they were before
    // they were listed (an absent one too).
    std::vector<WatchedFile> watched;
    std::string unreadable;  // why the configuration could not be listed
};

// Learns what `judge_git_metadata` needs. No git is started when git is not
// installed; a listing in `caches` whose files are as they were is used
// again.
[[nodiscard]] GitConfigurationCheck check_git_configuration(
    Env& env, GitCaches& caches, const std::string& root, const GitRunLimits& limits = {},
    std::optional<std::string> program = std::nullopt);

struct GitMetadataVerdict {
    // False when the layout or a file the check learned from changed since
    // (or the root is another): nothing else here is to be trusted; check
    // again.
    bool current = true;
    std::optional<std::string> refusal;
};

// Why a replacement of the canonical `target` inside the canonical `root`
// must not happen: it lies below a folder git would take for a git folder,
// or is a file git reads settings from (a configuration file, or one a
// configuration includes, conditionally or not). Nothing when it is none of
// these or git is not installed; a refusal too when the configuration
// cannot be listed (one of its files is not a regular file, or there are too
// many, say). Starts no git, and so may run under the state lock.
[[nodiscard]] GitMetadataVerdict judge_git_metadata(Env& env, const GitConfigurationCheck& check,
                                                    const std::string& root,
                                                    const std::string& target);

// Both at once: for a caller that holds no lock across them.
std::optional<std::string> git_metadata_refusal(Env& env, GitCaches& caches,
                                                const std::string& root, const std::string& target,
                                                const GitRunLimits& limits = {},
                                                std::optional<std::string> program = std::nullopt);

// The refusal when a file the configuration check learned from changed
// before its answer was judged.
inline constexpr std::string_view kGitConfigurationChangedText =
    "repository configuration changed while it was checked";

}  // namespace kelvra
