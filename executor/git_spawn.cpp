#include "executor/git_spawn.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "protocol/socket_io.h"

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

// Everything the child needs, made before it starts.
struct ChildPlan {
    int report = -1;  // write end of the report pipe
    int out = -1;
    int err = -1;
    int executable = -1;
    int descriptor = -1;
    const char* workingFolder = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const sock_fprog* fence = nullptr;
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
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_failed(int report,
                                                                                    long error) {
    const int code = static_cast<int>(error);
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
    check(plan, ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    check(plan, ::syscall(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, plan.fence, 0, 0));
    ::syscall(SYS_execveat, plan.descriptor, kEmptyPath, plan.argv, plan.envp, AT_EMPTY_PATH);
    child_failed(plan.report, errno);
}

}  // namespace

constexpr std::size_t kChildStackBytes = 65536;

std::expected<pid_t, int> spawn_restricted_git(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const std::string& working_folder,
                                               const std::vector<std::string>& environment,
                                               GitChildStreams streams) {
    const ExecFilter& filter = exec_filter();
    // Without the fence git does not run at all.
    if (filter.error != 0) return std::unexpected(filter.error);
    if (program.find('\0') != std::string::npos || working_folder.find('\0') != std::string::npos) {
        return std::unexpected(EINVAL);
    }
    UniqueFd executable(::open(program.c_str(), O_PATH | O_CLOEXEC));
    if (executable.get() < 0) return std::unexpected(errno);
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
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
    ChildPlan plan{report_write.get(), streams.out,       streams.err,
                   executable.get(),   filter.descriptor, working_folder.c_str(),
                   argv.data(),        envp.data(),       &fence};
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
    if (pid < 0) return std::unexpected(clone_error);
    report_write.reset();
    // The report pipe closes at the exec; a number on it is the step's error.
    int error = 0;
    ssize_t got = -1;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;
    if (got != static_cast<ssize_t>(sizeof error)) error = got < 0 ? errno : EIO;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
}

}  // namespace kelvra
