#include "executor/git_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "executor/context_path.h"
#include "protocol/text.h"

extern char** environ;

namespace kelvra {

namespace {

// Closes what it holds unless released.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

int wait_for(pid_t pid, int* status) {
    for (;;) {
        if (::waitpid(pid, status, 0) == pid) return 0;
        if (errno != EINTR) return errno;
    }
}

// Kills the child's whole group and reaps the child.
void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    (void)wait_for(pid, &status);
}

std::string exit_status_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return "Git exited with status signal: " + std::to_string(WTERMSIG(wait_status));
    }
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
    if (code < 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
        return std::string("Git exited with status exit code: ") + hex;
    }
    return "Git exited with status exit code: " + std::to_string(code);
}

}  // namespace

std::optional<GitReadMode> parse_git_read_mode(std::string_view mode) {
    if (mode == "STATUS") return GitReadMode::kStatus;
    if (mode == "DIFF") return GitReadMode::kDiff;
    if (mode == "LOG") return GitReadMode::kLog;
    return std::nullopt;
}

std::string normalize_git_mode_text(std::string_view mode) {
    std::string out = trim_unicode(mode);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::uint64_t git_log_count(std::uint64_t limit) {
    if (limit == 0) return 1;
    return limit > kGitMaxLogCount ? kGitMaxLogCount : limit;
}

std::vector<std::string> git_read_arguments(GitReadMode mode, std::uint64_t limit) {
    // A repository is outside input: none of its settings may start a program.
    std::vector<std::string> args{"-c",
                                  "core.fsmonitor=false",
                                  "-c",
                                  "core.hooksPath=/dev/null",
                                  "-c",
                                  "log.showSignature=false",
                                  "--no-optional-locks"};
    switch (mode) {
        case GitReadMode::kStatus:
            args.insert(args.end(),
                        {"status", "--porcelain=v1", "--branch", "--untracked-files=normal"});
            break;
        case GitReadMode::kDiff:
            args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--"});
            break;
        case GitReadMode::kLog:
            args.insert(args.end(), {"log", "--no-color", "--date-order",
                                     "-n" + std::to_string(git_log_count(limit)),
                                     "--pretty=format:%H%x09%ct%x09%s"});
            break;
    }
    return args;
}

std::optional<std::string> find_program_on_path(std::string_view path_variable,
                                                std::string_view name) {
    std::size_t start = 0;
    while (start <= path_variable.size()) {
        const std::size_t colon = path_variable.find(':', start);
        const std::size_t end = colon == std::string_view::npos ? path_variable.size() : colon;
        const std::string_view dir = path_variable.substr(start, end - start);
        // Empty and relative entries name the working folder or a place
        // relative to it; neither may supply the program.
        if (!dir.empty() && dir.front() == '/' && dir.find('\0') == std::string_view::npos) {
            std::string candidate(dir);
            if (candidate.back() != '/') candidate.push_back('/');
            candidate.append(name);
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

TextResult<std::string> locate_git() {
    static std::mutex mutex;
    static std::optional<std::string> found;
    std::lock_guard<std::mutex> lock(mutex);
    if (found) return *found;
    const char* path = std::getenv("PATH");
    auto program = find_program_on_path(path ? std::string_view(path) : std::string_view(), "git");
    if (!program) return text_error(system_error_text(ENOENT));
    found = std::move(program);
    return *found;
}

CoreResult<GitRunOutput> run_git_program(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& working_folder,
                                         const GitRunLimits& limits) {
    constexpr const char* kUnavailable = "EXECUTOR_GIT_UNAVAILABLE";
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return core_error(kUnavailable, system_error_text(errno));
    Descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return core_error(kUnavailable, system_error_text(errno));
    Descriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    // Own group, so a kill reaches whatever git started; default signal
    // handling, since the Core ignores SIGPIPE and that would be inherited.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> argv;
    std::string argv0 = "git";
    argv.push_back(argv0.data());
    std::vector<std::string> copies = arguments;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return core_error(kUnavailable, system_error_text(spawned));
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
    GitRunOutput result;
    std::array<char, 65536> buffer;
    std::size_t total = 0;
    while (out_read.fd >= 0 || err_read.fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill_group_and_reap(pid);
            return core_error(kUnavailable,
                              "git did not finish within " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     limits.timeLimit)
                                                     .count()) +
                                  " seconds");
        }
        pollfd fds[2];
        nfds_t count = 0;
        Descriptor* owners[2];
        std::string* sinks[2];
        if (out_read.fd >= 0) {
            fds[count] = pollfd{out_read.fd, POLLIN, 0};
            owners[count] = &out_read;
            sinks[count++] = &result.out;
        }
        if (err_read.fd >= 0) {
            fds[count] = pollfd{err_read.fd, POLLIN, 0};
            owners[count] = &err_read;
            sinks[count++] = &result.err;
        }
        const int ready =
            ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            kill_group_and_reap(pid);
            return core_error(kUnavailable, system_error_text(error));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            // Read one byte past the cap at most: enough to know it was passed.
            const std::size_t room = limits.maxOutputBytes + 1 - total;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), std::min(buffer.size(), room));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                const int error = errno;
                kill_group_and_reap(pid);
                return core_error(kUnavailable, system_error_text(error));
            }
            if (n == 0) {
                owners[i]->reset();
                continue;
            }
            sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            if (total > limits.maxOutputBytes) {
                kill_group_and_reap(pid);
                return core_error(
                    "EXECUTOR_GIT_OUTPUT_LIMIT",
                    "Git output exceeds " + std::to_string(limits.maxOutputBytes) + " byte limit");
            }
        }
    }
    if (const int error = wait_for(pid, &result.waitStatus); error != 0) {
        ::kill(-pid, SIGKILL);
        return core_error(kUnavailable, system_error_text(error));
    }
    return result;
}

CoreResult<nlohmann::json> git_read_result(std::string_view mode_text, const GitRunOutput& run) {
    const bool success = WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
    if (!success) {
        std::string message = trim_unicode(to_valid_utf8(run.err));
        if (message.empty()) message = exit_status_text(run.waitStatus);
        return core_error("EXECUTOR_GIT_READ_FAILED", std::move(message));
    }
    if (!is_valid_utf8(run.out)) {
        return core_error("EXECUTOR_GIT_OUTPUT_NOT_TEXT", "Git output is not UTF-8");
    }
    nlohmann::json out = nlohmann::json::object();
    out["arbitraryShellAllowed"] = false;
    out["bytes"] = run.out.size() + run.err.size();
    out["gitMutationAllowed"] = false;
    out["maxOutputBytes"] = kGitMaxOutputBytes;
    out["mode"] = std::string(mode_text);
    out["mutationAllowed"] = false;
    out["output"] = run.out;
    return out;
}

CoreResult<nlohmann::json> git_read(Env& env, const WorkspaceGrant& grant,
                                    std::string_view mode_text, std::uint64_t limit,
                                    std::uint64_t now, const GitRunLimits& limits,
                                    std::optional<std::string> program) {
    const auto mode = parse_git_read_mode(mode_text);
    if (!mode) {
        return core_error("INVALID_EXECUTOR_GIT_MODE", "Git read mode must be STATUS, DIFF or LOG");
    }
    const char* operation = *mode == GitReadMode::kStatus ? "git_status"
                            : *mode == GitReadMode::kDiff ? "git_diff"
                                                          : "analyze";
    auto root = resolve_context_path(env, grant, operation, ".", now);
    if (!root) return std::unexpected(root.error());
    auto st = env.stat(root->canonicalTarget);
    if (!st || !S_ISDIR(st->st_mode)) {
        return core_error("EXECUTOR_GIT_ROOT_INVALID", "workspace root is not a directory");
    }
    if (!program) {
        auto located = locate_git();
        if (!located) return core_error("EXECUTOR_GIT_UNAVAILABLE", located.error());
        program = std::move(*located);
    }
    auto run =
        run_git_program(*program, git_read_arguments(*mode, limit), root->canonicalTarget, limits);
    if (!run) return std::unexpected(run.error());
    return git_read_result(mode_text, *run);
}

}  // namespace kelvra
