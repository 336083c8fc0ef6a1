#include "executor/git_spawn.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/socket_io.h"

namespace kelvra {

namespace {

struct ExecFilter {
    int error = 0;        // why no filter could be built
    int descriptor = -1;  // the one number execveat may name
    std::vector<sock_filter> program;
};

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
                                   SCMP_A0(SCMP_CMP_NE, descriptor));
    }
    if (added == 0) {
        added = ::seccomp_rule_add(context, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(execveat), 1,
                                   SCMP_A4(SCMP_CMP_NE, static_cast<scmp_datum_t>(AT_EMPTY_PATH)));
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

[[noreturn]] void child_failed(int report, int error) {
    // A short write to a pipe of our own cannot be torn; nothing else to do.
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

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

    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls are allowed.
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
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sock_fprog fence{static_cast<unsigned short>(filter.program.size()),
                     const_cast<sock_filter*>(filter.program.data())};
    const int descriptor = filter.descriptor;
    static const char kEmptyPath[] = "";

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        const int report = report_write.get();
        // Own group, so a kill reaches whatever git started; default
        // handling of SIGPIPE, which the Core ignores and exec would keep.
        if (::setpgid(0, 0) != 0) child_failed(report, errno);
        if (::sigaction(SIGPIPE, &default_action, nullptr) != 0) child_failed(report, errno);
        if (::sigprocmask(SIG_SETMASK, &nothing_blocked, nullptr) != 0) {
            child_failed(report, errno);
        }
        const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (input < 0) child_failed(report, errno);
        if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(streams.out, STDOUT_FILENO) < 0 ||
            ::dup2(streams.err, STDERR_FILENO) < 0) {
            child_failed(report, errno);
        }
        if (::chdir(working_folder.c_str()) != 0) child_failed(report, errno);
        if (executable.get() != descriptor &&
            ::dup3(executable.get(), descriptor, O_CLOEXEC) != descriptor) {
            child_failed(report, errno);
        }
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fence) != 0) {
            child_failed(report, errno);
        }
        ::syscall(SYS_execveat, descriptor, kEmptyPath, argv.data(), envp.data(), AT_EMPTY_PATH);
        child_failed(report, errno);
    }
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
