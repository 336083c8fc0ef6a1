#pragma once
// The read-only `git` runs of the executor: status, diff and log of the
// workspace root.
//
// `git` is looked up once among the absolute entries of PATH (never the
// working folder, never through a shell) and run by absolute path. Settings
// of the repository that would run a program are switched off on the command
// line: the file-system monitor, hooks, signature verification in the log,
// and for the diff external diff programs and text conversion filters. The
// child gets /dev/null as input and no descriptor of the Core (all are
// close-on-exec), runs in a process group of its own, and is killed with its
// group when its output passes the cap or it runs past the time limit.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/workspace_grant.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::size_t kGitMaxOutputBytes = 524288;
inline constexpr std::uint64_t kGitDefaultLogCount = 20;
inline constexpr std::uint64_t kGitMaxLogCount = 50;
inline constexpr std::chrono::seconds kGitTimeLimit{15};

enum class GitReadMode : std::uint8_t { kStatus, kDiff, kLog };

// Exactly "STATUS", "DIFF" or "LOG".
std::optional<GitReadMode> parse_git_read_mode(std::string_view mode);
// Trimmed of Unicode white space, ASCII letters upper-cased.
std::string normalize_git_mode_text(std::string_view mode);

// 0 -> 1, above 50 -> 50.
std::uint64_t git_log_count(std::uint64_t limit);

// The full argument list after the program name: the hardening options, then
// the mode's own arguments.
std::vector<std::string> git_read_arguments(GitReadMode mode, std::uint64_t limit);

// The first "<dir>/git" that is an executable regular file, for the absolute
// entries of `path_variable` in order.
std::optional<std::string> find_program_on_path(std::string_view path_variable,
                                                std::string_view name);
// `git` on the Core's PATH, found on the first successful call and kept.
[[nodiscard]] TextResult<std::string> locate_git();

struct GitRunLimits {
    std::size_t maxOutputBytes = kGitMaxOutputBytes;
    std::chrono::milliseconds timeLimit = kGitTimeLimit;
};

struct GitRunOutput {
    std::string out;
    std::string err;
    int waitStatus = 0;  // as waitpid gives it
};

// Runs `program` with `arguments` in `working_folder`. Fails with
// "EXECUTOR_GIT_UNAVAILABLE" (cannot start or wait, or out of time) or
// "EXECUTOR_GIT_OUTPUT_LIMIT" (the two streams together above the cap).
[[nodiscard]] CoreResult<GitRunOutput> run_git_program(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       const std::string& working_folder,
                                                       const GitRunLimits& limits = {});

// Judges a finished run: a non-zero status answers "EXECUTOR_GIT_READ_FAILED",
// output that is not UTF-8 "EXECUTOR_GIT_OUTPUT_NOT_TEXT"; otherwise the
// method's result.
[[nodiscard]] CoreResult<nlohmann::json> git_read_result(std::string_view mode_text,
                                                         const GitRunOutput& run);

// The whole read: mode check, the guard on the root, the root folder check,
// the run. `program` overrides the lookup (tests and benchmarks).
[[nodiscard]] CoreResult<nlohmann::json> git_read(
    Env& env, const WorkspaceGrant& grant, std::string_view mode_text, std::uint64_t limit,
    std::uint64_t now, const GitRunLimits& limits = {},
    std::optional<std::string> program = std::nullopt);

}  // namespace kelvra
