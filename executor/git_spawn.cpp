#include "executor/git_spawn.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "executor/git_program.h"
#include "protocol/mutex.h"
#include "protocol/socket_io.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// The path the child's one exec names: empty, with AT_EMPTY_PATH.
constexpr char kEmptyPath[] = "";

struct ExecFilter {
    int error = 0;        // why no filter could be built
    int descriptor = -1;  // the one number execveat may name
    std::vector<sock_filter> program;
};

// A rule's condition: argument `index` is not `value` (all 64 bits).
scmp_arg_cmp differs(unsigned int index, scmp_datum_t value) {
    return scmp_arg_cmp{index, SCMP_CMP_NE, value, 0};
}

// libseccomp writes the program for this machine's system-call ABIs (a
// call through another ABI, such as the 32-bit one, kills the process); the
// child then only has to load the finished instructions, which is one
// system call and safe after fork in a process with threads.
ExecFilter build_exec_filter() {
    ExecFilter out;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        out.error = errno;
        return out;
    }
    // The highest number the child may hold: above anything the child's
    // own preparation opens.
    const rlim_t top = limit.rlim_cur > 65536 ? 65536 : limit.rlim_cur;
    if (top < 16) {
        out.error = EMFILE;
        return out;
    }
    out.descriptor = static_cast<int>(top - 1);
    scmp_filter_ctx context = ::seccomp_init(SCMP_ACT_ALLOW);
    if (!context) {
        out.error = ENOMEM;
        return out;
    }
    const auto descriptor = static_cast<scmp_datum_t>(out.descriptor);
    int added = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(execve), 0);
    if (added == 0) {
        added = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(execveat), 1,
                                   differs(0, descriptor));
    }
    if (added == 0) {
        added = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(execveat), 1,
                                   differs(4, static_cast<scmp_datum_t>(AT_EMPTY_PATH)));
    }
    if (added == 0) {
        // The path must be our own empty text too, so even a call that named
        // the number and the flag could not name a program by its path.
        added = ::seccomp_rule_add(
            context, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(execveat), 1,
            differs(1, static_cast<scmp_datum_t>(reinterpret_cast<std::uintptr_t>(kEmptyPath))));
    }
    UniqueFd exported(added == 0 ? ::memfd_create("kelvra-git-exec-filter", MFD_CLOEXEC) : -1);
    if (added == 0 && exported.get() < 0) added = -errno;
    if (added == 0) added = ::seccomp_export_bpf(context, exported.get());
    ::seccomp_release(context);
    if (added != 0) {
        out.error = -added;
        return out;
    }
    struct stat st {};
    if (::fstat(exported.get(), &st) != 0 || st.st_size <= 0 ||
        st.st_size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
        out.error = EINVAL;
        return out;
    }
    out.program.resize(static_cast<std::size_t>(st.st_size) / sizeof(sock_filter));
    const ssize_t read =
        ::pread(exported.get(), out.program.data(), static_cast<size_t>(st.st_size), 0);
    if (read != st.st_size) {
        out.error = read < 0 ? errno : EIO;
        out.program.clear();
    }
    return out;
}

const ExecFilter& exec_filter() {
    static const ExecFilter filter = build_exec_filter();
    return filter;
}

// The rights the read fence governs: reading files and folders, and
// executing (the seccomp filter already allows git alone). Writing is left
// to the file modes, as before.
constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;
constexpr std::uint64_t kFileReadRights = LANDLOCK_ACCESS_FS_READ_FILE;

// The system's own files git needs to start and run: its program and
// libraries, its helpers, locale and time zone data (all beneath /usr and
// the links into it), the loader's cache, the system configuration and
// attributes, the user and group names, and /dev/null. Nothing of another
// user's home or of a workspace is among them.
constexpr std::string_view kSystemFolders[] = {"/usr",    "/lib", "/lib64", "/lib32",
                                               "/libx32", "/bin", "/sbin"};
constexpr std::string_view kSystemFiles[] = {
    "/etc/ld.so.cache",   "/etc/ld.so.preload", "/etc/gitconfig", "/etc/gitattributes",
    "/etc/localtime",     "/etc/timezone",      "/etc/passwd",    "/etc/group",
    "/etc/nsswitch.conf", "/dev/null"};

// Whether the kernel lets the Core use Landlock, asked once. A kernel built
// without it (ENOSYS), with it switched off (EOPNOTSUPP), or a container
// whose system-call filter predates it (EPERM) runs git as before: the
// Core's own checks before each run are then all that keeps it to the root,
// and they hold except against a change made between the check and git's
// own open.
const GitReadFenceState& fence_state() {
    static const GitReadFenceState state = [] {
        const long abi =
            ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        if (abi >= 1) return GitReadFenceState{true, static_cast<int>(abi), 0};
        const int error = errno;
        if (error == ENOSYS || error == EOPNOTSUPP || error == EPERM) {
            return GitReadFenceState{false, 0, error};
        }
        // Any other answer: the fence is tried, and its own call says why
        // it fails.
        return GitReadFenceState{true, 0, error};
    }();
    return state;
}

bool landlock_present() {
    return fence_state().on;
}

// What a path names now, for a rule: opened as a path only, so a FIFO in
// its place does not block. Nothing (-1, no error) where nothing is.
std::expected<UniqueFd, int> open_for_rule(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return UniqueFd(-1);
    UniqueFd opened(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (opened.get() < 0 && errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
        return std::unexpected(errno);
    }
    return opened;
}

// Lets the ruleset read what `opened` is: beneath it when it is a folder,
// else the file itself with `file_rights`, where `files` allows that kind.
enum class Kinds { kAny, kRegularFilesOnly };
int allow_reading(int ruleset, const std::expected<UniqueFd, int>& opened,
                  std::uint64_t file_rights, Kinds kinds = Kinds::kAny) {
    if (!opened) return opened.error();
    if (opened->get() < 0) return 0;
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return errno;
    // A name that was a configuration file when the Core looked may since
    // have become a folder (another repository's objects, say).
    if (kinds == Kinds::kRegularFilesOnly && !S_ISREG(st.st_mode)) return 0;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = S_ISDIR(st.st_mode) ? kReadRights : file_rights;
    rule.parent_fd = opened->get();
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        return errno;
    }
    return 0;
}

// The ruleset the child restricts itself to: the system's files, the
// program (`executable`, as opened for the exec) and what it needs to
// start, the working folder and `reads`. A fresh one for each run, since
// what it names may have been replaced since the last (a handful of path
// opens, far below the cost of starting git). No descriptor (-1) where the
// kernel has no Landlock.
std::expected<UniqueFd, int> read_fence(int executable, const GitProgramNeeds& needs,
                                        const std::string& working_folder,
                                        const GitChildReads& reads) {
    if (!landlock_present()) return UniqueFd(-1);
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = kReadRights;
    UniqueFd ruleset(static_cast<int>(
        ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0) return std::unexpected(errno);
    int error = 0;
    const auto allow = [&](const std::string& path, Kinds kinds = Kinds::kAny,
                           std::uint64_t file_rights = kFileReadRights) {
        if (error == 0)
            error = allow_reading(ruleset.get(), open_for_rule(path), file_rights, kinds);
    };
    for (const std::string_view folder : kSystemFolders) allow(std::string(folder));
    for (const std::string_view file : kSystemFiles) allow(std::string(file));
    // The program itself, wherever it lies, and what the kernel and the
    // loader read to start it.
    constexpr std::uint64_t kRunRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
    landlock_path_beneath_attr program{};
    program.allowed_access = kRunRights;
    program.parent_fd = executable;
    if (error == 0 && ::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH,
                                &program, 0) != 0) {
        error = errno;
    }
    for (const std::string& loader : needs.loaders) {
        allow(loader, Kinds::kRegularFilesOnly, kRunRights);
    }
    for (const std::string& folder : needs.folders) allow(folder);
    for (const std::string& file : needs.files) allow(file, Kinds::kRegularFilesOnly);
    // The working folder where it really is: a path through a link reaches
    // the same folder, and nothing beside it.
    allow(working_folder);
    for (const std::string& folder : reads.folders) allow(folder);
    for (const std::string& file : reads.files) allow(file, Kinds::kRegularFilesOnly);
    if (error != 0) return std::unexpected(error);
    return ruleset;
}

// A resource limit as the kernel's prlimit64 takes it.
struct KernelLimit {
    std::uint64_t soft;
    std::uint64_t hard;
};

// The lower of `kGitMemoryBytes` and what a test asks for, read once.
std::uint64_t asked_memory_bound() {
    static const std::uint64_t bound = [] {
        const char* asked = std::getenv("KELVRA_GIT_MEMORY_BYTES");
        if (asked == nullptr || *asked < '0' || *asked > '9') return kGitMemoryBytes;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(asked, &end, 10);
        if (errno != 0 || *end != '\0' || value == 0 || value > kGitMemoryBytes) {
            return kGitMemoryBytes;
        }
        return std::uint64_t{value};
    }();
    return bound;
}

// The child's bound on the memory it writes, or the Core's own where that
// is lower (a process may lower its limits, never raise the hard one).
KernelLimit child_memory_limit() {
    const std::uint64_t bound = asked_memory_bound();
    rlimit own{};
    if (::getrlimit(RLIMIT_DATA, &own) != 0) return {bound, bound};
    const auto lower = [&](rlim_t limit) {
        return limit == RLIM_INFINITY || limit > bound ? bound : std::uint64_t{limit};
    };
    return {lower(own.rlim_cur), lower(own.rlim_max)};
}

// Everything the child needs, made before it starts.
struct ChildPlan {
    int report = -1;  // write end of the report pipe
    int out = -1;
    int err = -1;
    int executable = -1;
    int descriptor = -1;
    int readFence = -1;  // Landlock ruleset, -1 for none
    pid_t parent = 0;    // the Core
    const char* workingFolder = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const sock_fprog* fence = nullptr;
    KernelLimit memory{};
};

// The kernel's own signal action, as rt_sigaction takes it.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// The child shares the Core's memory until its exec (as posix_spawn's
// does, so no page is copied), runs on a stack of its own while the Core's
// thread waits, and so makes raw system calls only: no library state, no
// sanitizer bookkeeping, nothing another thread could hold locked.
// What the child reports on the pipe when a step fails.
struct ChildReport {
    int error = 0;
    int atExec = 0;  // the exec itself failed, every preparation done
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_failed(
    int report, long error, int at_exec = 0) {
    const ChildReport code{static_cast<int>(error), at_exec};
    ::syscall(SYS_write, report, &code, sizeof code);
    ::syscall(SYS_exit, 127);
    __builtin_unreachable();
}

// A failed call ends the child with its error reported. The C library's
// wrapper leaves the number in errno, which here is the waiting thread's.
__attribute__((no_sanitize("address", "undefined"))) void check(const ChildPlan& plan,
                                                                long result) {
    if (result < 0) child_failed(plan.report, errno);
}

__attribute__((no_sanitize("address", "undefined"))) int start_child(void* argument) {
    const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
    // Own group, so a kill reaches whatever git started.
    check(plan, ::syscall(SYS_setpgid, 0, 0));
    // git never outlives the Core: the kernel kills it when the thread that
    // started it ends, and that thread waits for git until it is reaped, so
    // only the Core's own end (a stop, a kill) ends it early. A Core that
    // died before this line would not signal at all, hence the look at who
    // the parent is now. What git forks can start nothing (see the exec
    // fence) and ends with git's pipes.
    check(plan, ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
    if (::syscall(SYS_getppid) != plan.parent) child_failed(plan.report, ESRCH);
    // Handlers of the Core must not run here, and SIGPIPE, which the Core
    // ignores, would stay ignored across the exec.
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        KernelSigaction old{};
        if (::syscall(SYS_rt_sigaction, signal, nullptr, &old, sizeof old.mask) != 0) continue;
        if (old.handler == SIG_DFL || (old.handler == SIG_IGN && signal != SIGPIPE)) continue;
        KernelSigaction defaults{};
        defaults.handler = SIG_DFL;
        ::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, sizeof defaults.mask);
    }
    const unsigned long nothing_blocked = 0;
    check(plan, ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nothing_blocked, nullptr,
                          sizeof nothing_blocked));
    const long input = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
    check(plan, input);
    check(plan, ::syscall(SYS_dup3, input, STDIN_FILENO, 0));
    check(plan, ::syscall(SYS_dup3, plan.out, STDOUT_FILENO, 0));
    check(plan, ::syscall(SYS_dup3, plan.err, STDERR_FILENO, 0));
    check(plan, ::syscall(SYS_chdir, plan.workingFolder));
    if (plan.executable != plan.descriptor) {
        check(plan, ::syscall(SYS_dup3, plan.executable, plan.descriptor, O_CLOEXEC));
    }
    check(plan, ::syscall(SYS_prlimit64, 0, RLIMIT_DATA, &plan.memory, nullptr));
    check(plan, ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    if (plan.readFence >= 0) check(plan, ::syscall(SYS_landlock_restrict_self, plan.readFence, 0));
    check(plan, ::syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, plan.fence, 0, 0));
    ::syscall(SYS_execveat, plan.descriptor, kEmptyPath, plan.argv, plan.envp, AT_EMPTY_PATH);
    child_failed(plan.report, errno, 1);
}

}  // namespace

constexpr std::size_t kChildStackBytes = 65536;

GitProgramNeeds GitProgramNeedsCache::of(int executable) {
    struct stat st {};
    if (::fstat(executable, &st) != 0) return git_program_needs(executable, nullptr);
    const Version version{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    MutexLock lock(mutex_);
    if (!known_ || known_->first != version) {
        known_.emplace(version, git_program_needs(executable, std::getenv("LD_LIBRARY_PATH")));
    }
    return known_->second;
}

std::expected<pid_t, std::string> spawn_restricted_git(GitProgramNeedsCache& known,
                                                       const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       const std::string& working_folder,
                                                       const std::vector<std::string>& environment,
                                                       GitChildStreams streams,
                                                       const GitChildReads& reads) {
    const auto failed = [](int error) { return std::unexpected(system_error_text(error)); };
    if (outside_programs_barred()) return std::unexpected(std::string(kGitUnderBarringLockText));
    const ExecFilter& filter = exec_filter();
    // Without the fence git does not run at all.
    if (filter.error != 0) return failed(filter.error);
    if (program.find('\0') != std::string::npos || working_folder.find('\0') != std::string::npos) {
        return failed(EINVAL);
    }
    UniqueFd executable(::open(program.c_str(), O_PATH | O_CLOEXEC));
    if (executable.get() < 0) return failed(errno);
    const GitProgramNeeds needs = known.of(executable.get());
    // The kernel would start the script's interpreter, and the exec fence
    // lets the child start git's own file alone (the kernel answers ENOENT).
    if (needs.script) {
        return std::unexpected("git at " + program +
                               " is a script (it starts with #!), which cannot run where git may "
                               "start no other program; put a compiled git first on the Core's "
                               "PATH");
    }
    auto fence_of_reads = read_fence(executable.get(), needs, working_folder, reads);
    if (!fence_of_reads) return failed(fence_of_reads.error());
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return failed(errno);
    UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);

    // Everything the child needs is made before it starts.
    std::vector<char*> argv;
    std::string argv0 = "git";
    argv.push_back(argv0.data());
    std::vector<std::string> argument_copies = arguments;
    for (std::string& argument : argument_copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    sock_fprog fence{static_cast<unsigned short>(filter.program.size()),
                     const_cast<sock_filter*>(filter.program.data())};
    ChildPlan plan{report_write.get(), streams.out,           streams.err, executable.get(),
                   filter.descriptor,  fence_of_reads->get(), ::getpid(),  working_folder.c_str(),
                   argv.data(),        envp.data(),           &fence,      child_memory_limit()};
    // No handler of the Core may run in the child before it resets them.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int saved_errno = errno;
    std::vector<char> stack(kChildStackBytes);
    const pid_t pid =
        ::clone(start_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    errno = saved_errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return failed(clone_error);
    report_write.reset();
    // The report pipe closes at the exec; a report on it is the step's error.
    ChildReport report;
    ssize_t got = -1;
    do {
        got = ::read(report_read.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;
    if (got != static_cast<ssize_t>(sizeof report)) report = {got < 0 ? errno : EIO, 0};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (report.atExec != 0) return std::unexpected(git_cannot_run_text(program, report.error));
    return failed(report.error);
}

std::uint64_t git_memory_bound() {
    return child_memory_limit().soft;
}

GitReadFenceState git_read_fence_state() {
    return fence_state();
}

std::string git_cannot_run_text(const std::string& program, std::string_view reason) {
    return "git at " + program +
           (landlock_present() ? " cannot run inside the read fence: " : " cannot run: ") +
           std::string(reason);
}

std::string git_cannot_run_text(const std::string& program, int error) {
    return git_cannot_run_text(program, system_error_text(error));
}

}  // namespace kelvra
