#pragma once
// Running git: the environment a run gets, where git is found, and the run
// itself in a child that can start no other program and read nothing but
// what it is given (see git_spawn.h), bounded in time and output.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/git_spawn.h"
#include "protocol/core_error.h"
#include "protocol/env.h"
#include "protocol/mutex.h"
#include "protocol/thread_annotations.h"

namespace kelvra {

inline constexpr std::size_t kGitMaxOutputBytes = 524288;
inline constexpr std::chrono::seconds kGitTimeLimit{15};

// What a git read tells apart; every failure carries its English text.
enum class GitReadErrorKind : std::uint8_t {
    kReadFailed,     // git refused the read, or the repository is not one to read
    kUnavailable,    // git cannot be found, started or waited for, or ran out of time
    kOutputLimit,    // the two streams together above the cap
    kOutputNotText,  // the output is not UTF-8
    kRootInvalid,    // the workspace root is not a folder
    kInvalidGrant,   // the grant does not validate
    // the grant could not be checked: the process had no descriptor left
    kOutOfDescriptors,
};
template <class T>
using GitResult = KindedResult<T, GitReadErrorKind>;

// The options every git run starts with.
std::vector<std::string> git_safety_arguments();

// Settings given to git as the command line's, key apart from value (a
// subsection name may hold a `=`).
using GitConfigPairs = std::vector<std::pair<std::string, std::string>>;

// The environment of a git run in `root`: the Core's own without any
// variable whose name starts with "GIT_", then GIT_CEILING_DIRECTORIES (the
// root's parent), GIT_WORK_TREE (the root), GIT_DIR when `git_dir` is not
// empty, GIT_COMMON_DIR and GIT_OBJECT_DIRECTORY (its `objects`) when
// `common_dir` is not empty, and `config` as GIT_CONFIG_COUNT/KEY/VALUE.
std::vector<std::string> git_environment(const std::string& root, const std::string& git_dir,
                                         const GitConfigPairs& config,
                                         const std::string& common_dir = "");

// The first "<dir>/git" that is an executable regular file, for the absolute
// entries of `path_variable` in order.
std::optional<std::string> find_program_on_path(Env& env, std::string_view path_variable,
                                                std::string_view name);
// `git` on the Core's PATH, looked up anew.
[[nodiscard]] TextResult<std::string> locate_git(Env& env);

// `git` on the Core's PATH, found by the first look-up that finds it and
// kept (one that finds nothing is made again at the next call). Look-ups
// may run at once from several threads.
class GitLocation {
  public:
    [[nodiscard]] TextResult<std::string> locate(Env& env) LOCKS_EXCLUDED(mutex_);

  private:
    Mutex mutex_;
    std::optional<std::string> found_ GUARDED_BY(mutex_);
};

struct GitRunLimits {
    std::size_t maxOutputBytes = kGitMaxOutputBytes;
    std::chrono::milliseconds timeLimit = kGitTimeLimit;
};

// Kills the process group of every git child running now (what git forked
// with it): for the Core's stop. git itself ends with the Core in any case.
void end_running_git();

// What a run answers when git waits to open a FIFO: a file it reads was
// replaced by one after the Core checked that every such file is regular.
inline constexpr std::string_view kGitWaitedOnFifoText =
    "a file git reads is not a regular file: git waited on a FIFO";
// What a run answers when git waits to read a pipe no one will write: its
// own output, which a file it reads led to (through /proc/self/fd, say), or
// any pipe while git has no child that could report on it.
inline constexpr std::string_view kGitReadPipeText =
    "a file git reads is not a regular file: git waited to read a pipe";

struct GitRunOutput {
    std::string out;
    std::string err;
    int waitStatus = 0;  // as waitpid gives it
};

// Runs `program` with `arguments` in `working_folder` with exactly
// `environment`, unable to start any other program, and unable to read
// anything but what lies beneath `working_folder`, the entries of
// `reads`, the user's own git files (~/.gitconfig, and config,
// attributes and ignore in the user's git folder) and the system's files
// (see git_spawn.h). Fails with kUnavailable (cannot start or wait, or out
// of time, or the program cannot run), kOutputLimit, or kReadFailed with
// `kGitWaitedOnFifoText` as soon as git waits to open a FIFO
// (`kGitReadPipeText` when it waits to read a pipe no one will write).
// What the program needs to start is taken from, or learned into, `known`.
[[nodiscard]] GitResult<GitRunOutput> run_git_program(GitProgramNeedsCache& known,
                                                      const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::string& working_folder,
                                                      const std::vector<std::string>& environment,
                                                      const GitRunLimits& limits = {},
                                                      const GitChildReads& reads = {});

// The per-user folder git takes its own files from: XDG_CONFIG_HOME, else
// ~/.config.
std::optional<std::string> user_git_folder();

// A run that exited with status 0.
bool exited_cleanly(const GitRunOutput& run);
// kReadFailed with what git wrote to its error stream, or how it ended.
std::unexpected<KindedError<GitReadErrorKind>> read_failure(const GitRunOutput& run);
// `git_safety_arguments()` followed by `rest`.
std::vector<std::string> with_safety(std::initializer_list<std::string> rest);
// The parts of `text` between separators; no empty last part.
std::vector<std::string> split_fields(std::string_view text, char separator);

}  // namespace kelvra
