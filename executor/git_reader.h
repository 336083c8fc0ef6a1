#pragma once
// The read-only `git` runs of the executor: status, diff and log of the
// workspace root.
//
// `git` is looked up once among the absolute entries of PATH (never the
// working folder, never through a shell) and run by absolute path, with an
// environment built for it: no `GIT_*` variable of the Core's, discovery that
// stops at the root (a root that is not a repository's top folder is no
// repository) and the root as work tree whatever the repository's settings
// name. The repository's git folder must lie inside the root, or the root be
// a linked work tree git itself recorded, and belong to the Core's user; the
// read then names that folder and the common one, so that git resolves
// neither itself.
// Settings of the repository that would run a program are switched off: the
// file-system monitor, hooks, signature verification in the log, every
// configured filter driver (listed when the repository's configuration
// changed, includes followed), and
// for the diff external diff programs and text conversion filters. Status
// and diff leave out the grant's protected scopes and do not look into
// submodules (each has settings of its own). The child gets /dev/null as
// input and no descriptor of the Core (all are close-on-exec), runs in a
// process group of its own, and is killed with its group when its output
// passes the cap or it runs past the time limit. Whatever a setting names,
// the child can start no program at all (see git_spawn.h): switching
// settings off keeps repositories that name programs readable, the kernel
// keeps them from running.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/context_path.h"
#include "executor/git_caches.h"
#include "executor/git_repository_facts.h"
#include "executor/git_run.h"
#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::uint64_t kGitDefaultLogCount = 20;
inline constexpr std::uint64_t kGitMaxLogCount = 50;

enum class GitReadMode : std::uint8_t { kStatus, kDiff, kLog };

// Exactly "STATUS", "DIFF" or "LOG".
std::optional<GitReadMode> parse_git_read_mode(std::string_view mode);
// The mode's name as parsed, and the operation the guard judges for it.
std::string_view git_read_mode_name(GitReadMode mode);
std::string_view git_read_operation(GitReadMode mode);

// Trimmed of Unicode white space, ASCII letters upper-cased.
std::string normalize_git_mode_text(std::string_view mode);

// 0 -> 1, above 50 -> 50.
std::uint64_t git_log_count(std::uint64_t limit);

// The full argument list after the program name: the hardening options, then
// the mode's own arguments; for status and diff the pathspecs "." and one
// literal exclusion per entry of `excluded` (paths relative to the root).
std::vector<std::string> git_read_arguments(GitReadMode mode, std::uint64_t limit,
                                            const std::vector<std::string>& excluded = {});

// Empty clean, smudge and process commands, and not required, for each
// named filter driver.
GitConfigPairs filters_switched_off(const std::vector<std::string>& drivers);

// How a read runs git: its environment, and what it may read outside the
// root (the configuration files git takes from elsewhere, and the
// repository's folders when the root is a linked work tree).
struct GitReadPlan {
    std::vector<std::string> environment;
    GitChildReads reads;
};

// The plan of a `mode` read of the repository at the canonical `root`: the
// repository's git folder found and checked (kReadFailed with git's
// complaint for a root that is no repository's top folder, when the git
// folder lies outside the root and the root is no linked work tree, or
// when another user owns it), then named explicitly with the common
// folder, and for status and diff the settings that switch off its filter
// drivers. kReadFailed too, before git is started, when a configuration,
// attributes, ignore, index, HEAD, the branch HEAD names or packed
// reference file git would open is not a regular file, the repository
// borrows objects from outside the root, or the configuration inside the
// root names or includes a file outside it; and where the read fence is
// off, when anything git opens below the git folders is another user's to
// change or leads out of the root (see git_folder_walk.h). What git says of
// the repository is kept in `caches` and used again while none of the files
// it came from has changed; reads may run at once from several threads.
[[nodiscard]] GitResult<GitReadPlan> prepare_git_read(Env& env, GitCaches& caches,
                                                      const std::string& program,
                                                      const std::string& root, GitReadMode mode,
                                                      const GitRunLimits& limits = {});

// Judges a finished run: a non-zero status is kReadFailed, output that is
// not UTF-8 kOutputNotText; otherwise the method's result.
[[nodiscard]] GitResult<nlohmann::json> git_read_result(std::string_view mode_text,
                                                        const GitRunOutput& run);

// The read of the workspace root the guard admitted for the mode's
// operation: the root folder check, the grant's protected scopes, the
// repository check, the run. `program` overrides the lookup (tests and
// benchmarks); what is learned on the way is kept in `caches`.
[[nodiscard]] GitResult<nlohmann::json> git_read(Env& env, GitCaches& caches,
                                                 const WorkspaceGrant& grant,
                                                 const ResolvedContextPath& root, GitReadMode mode,
                                                 std::uint64_t limit, std::uint64_t now,
                                                 const GitRunLimits& limits = {},
                                                 std::optional<std::string> program = std::nullopt);

}  // namespace kelvra
