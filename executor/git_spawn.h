#pragma once
// Starting `git` so that it can execute nothing else.
//
// A repository's settings can name programs (filter drivers, text
// conversion, a pager, an editor, credential or ssh helpers), and the files
// they come from can change between any check the Core makes and the moment
// git reads them. So the child is fenced in by the kernel instead: before
// its exec it installs a seccomp filter under which every execve fails, and
// execveat succeeds only with one descriptor number, AT_EMPTY_PATH and the
// Core's own empty path text. The child itself makes that one call, naming
// the git program it holds open there close-on-exec; the exec closes the
// descriptor and replaces the memory the path text lay in, and git (like
// the C library's exec and spawn functions it uses for every program it
// starts) only ever calls execve. Whatever the configuration says, or when
// it changed, the program git tries to start (a shell for a filter or an
// alias, a helper, even git itself) fails with EACCES; the filter is
// inherited by every process git forks and cannot be lifted. A call through
// another system-call ABI ends the process.
//
// Reading is fenced the same way, with Landlock: the child restricts itself
// to reading beneath the working folder (the workspace root, where it really
// lies), the files and folders the caller names, and the system's files git
// needs to run (beneath /usr and the links into it, a few /etc files,
// /dev/null) and what the program itself needs to start (see
// git_program.h). A list of borrowed object folders (alternates) or a link
// that appears after the Core's checks then leads git nowhere: its opens
// outside fail with EACCES, whatever it was told and whenever. Where the
// Core cannot use Landlock (ENOSYS, EOPNOTSUPP, or EPERM from a container's
// system-call filter) git runs without this fence, held to the root by the
// Core's checks before each run alone.
//
// The child dies with the Core: the kernel kills it when the Core ends.
//
// Its memory is bounded too, as its time and output are: a file git reads
// whole (a reference, say) may be a sparse file of many GiB that costs its
// owner no disk. The bound is on the memory git writes to (RLIMIT_DATA:
// its heap and private writable mappings), far above what a read of a large
// repository needs; what git maps only to read (its packs, its index) and
// the address space it merely reserves are not counted, as neither grows
// with such a file.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/git_program.h"
#include "protocol/mutex.h"
#include "protocol/thread_annotations.h"

namespace kelvra {

// What the child may read besides the working folder and the system's
// files: each folder with all beneath it, and each file by itself (only
// while it is a regular file; anything else in its place is not opened
// for the child).
struct GitChildReads {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

inline constexpr std::uint64_t kGitMemoryBytes = std::uint64_t{1} << 30;
// The bound a git child gets: `kGitMemoryBytes`, or lower where the Core's
// own limit is, or where KELVRA_GIT_MEMORY_BYTES asks for less (tests, to
// meet the bound long before the time limit on a loaded machine; it never
// raises the bound).
[[nodiscard]] std::uint64_t git_memory_bound();

struct GitChildStreams {
    int out = -1;  // becomes the child's standard output
    int err = -1;  // becomes the child's standard error
};

// Whether the read fence is on for this Core, as the kernel answered the
// first time it was asked: the Landlock ABI version when on, the errno that
// switched it off when off.
struct GitReadFenceState {
    bool on = false;
    int abi = 0;
    int error = 0;
};
[[nodiscard]] GitReadFenceState git_read_fence_state();

// "git at <program> cannot run inside the read fence: <reason>" (without
// the fence's words where the fence is off).
[[nodiscard]] std::string git_cannot_run_text(const std::string& program, std::string_view reason);
[[nodiscard]] std::string git_cannot_run_text(const std::string& program, int error);

// What a start answers, starting nothing, on a thread that holds a lock
// barring outside programs (the service-state lock, see protocol/mutex.h):
// git run under it would hold up every other call of the owner as long as
// git runs. Only a fault of the Core's own code leads here.
inline constexpr std::string_view kGitUnderBarringLockText =
    "internal error: git was to run while its caller holds the service-state lock";

// What the program to start needs (see git_program.h), learned once for
// each version of its file, a read of its headers and those of its own
// libraries: the version seen last is kept. Starts may run at once from
// several threads.
class GitProgramNeedsCache {
  public:
    // The needs of the program open at `executable` (any descriptor of it).
    [[nodiscard]] GitProgramNeeds of(int executable) LOCKS_EXCLUDED(mutex_);

  private:
    // A version of a file: a rewrite in place changes its change time.
    struct Version {
        dev_t device;
        ino_t inode;
        time_t changedSeconds;
        long changedNanoseconds;
        bool operator==(const Version&) const = default;
    };
    Mutex mutex_;
    std::optional<std::pair<Version, GitProgramNeeds>> known_ GUARDED_BY(mutex_);
};

// Starts `program` (argv[0] "git") with exactly `arguments` and
// `environment` in `working_folder`, input from /dev/null, output and errors
// into `streams`, in a process group of its own, with default signal
// handling and nothing blocked, its memory bounded to `git_memory_bound()`,
// restricted as above; it may read beneath
// `working_folder` and what `reads` names, each where it is now. Answers the
// child's id, or why it could not start, in words (nothing is left running
// then): the error of the step that failed, that the program is a script,
// `git_cannot_run_text` when the exec itself failed, or
// `kGitUnderBarringLockText`. What the program needs to start is taken from
// `known`, and learned into it for a version it has not seen.
[[nodiscard]] std::expected<pid_t, std::string> spawn_restricted_git(
    GitProgramNeedsCache& known, const std::string& program,
    const std::vector<std::string>& arguments, const std::string& working_folder,
    const std::vector<std::string>& environment, GitChildStreams streams,
    const GitChildReads& reads = {});

}  // namespace kelvra
