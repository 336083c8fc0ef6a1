#include "executor/git_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "executor/context_path.h"
#include "guard/grant_validation.h"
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

struct GitModeNames {
    GitReadMode mode;
    std::string_view name;
    std::string_view operation;
};
constexpr GitModeNames kGitModes[] = {
    {GitReadMode::kStatus, "STATUS", "git_status"},
    {GitReadMode::kDiff, "DIFF", "git_diff"},
    {GitReadMode::kLog, "LOG", "analyze"},
};

const GitModeNames& names_of(GitReadMode mode) {
    return *std::find_if(std::begin(kGitModes), std::end(kGitModes),
                         [&](const GitModeNames& names) { return names.mode == mode; });
}

}  // namespace

std::optional<GitReadMode> parse_git_read_mode(std::string_view mode) {
    for (const GitModeNames& names : kGitModes) {
        if (names.name == mode) return names.mode;
    }
    return std::nullopt;
}

std::string_view git_read_mode_name(GitReadMode mode) {
    return names_of(mode).name;
}

std::string_view git_read_operation(GitReadMode mode) {
    return names_of(mode).operation;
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

std::vector<std::string> git_safety_arguments() {
    // A repository is outside input: none of its settings may start a program.
    return {"-c",
            "core.fsmonitor=false",
            "-c",
            "core.hooksPath=/dev/null",
            "-c",
            "log.showSignature=false",
            "--no-optional-locks"};
}

std::vector<std::string> git_read_arguments(GitReadMode mode, std::uint64_t limit,
                                            const std::vector<std::string>& excluded) {
    std::vector<std::string> args = git_safety_arguments();
    // Literal and from the top: a scope's name is never a pattern, so a `*`
    // or `?` in it neither widens nor narrows what is left out.
    const auto pathspecs = [&] {
        args.push_back(".");
        for (const std::string& scope : excluded) args.push_back(":(exclude,literal,top)" + scope);
    };
    // A submodule is another repository with settings of its own, filters
    // among them; git would look into it with a git of its own.
    switch (mode) {
        case GitReadMode::kStatus:
            args.insert(args.end(), {"status", "--porcelain=v1", "--branch",
                                     "--untracked-files=normal", "--ignore-submodules=all", "--"});
            pathspecs();
            break;
        case GitReadMode::kDiff:
            args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color",
                                     "--ignore-submodules=all", "--"});
            pathspecs();
            break;
        case GitReadMode::kLog:
            args.insert(args.end(), {"log", "--no-color", "--date-order",
                                     "-n" + std::to_string(git_log_count(limit)),
                                     "--pretty=format:%H%x09%ct%x09%s"});
            break;
    }
    return args;
}

std::vector<std::string> git_environment(const std::string& root, const std::string& git_dir,
                                         const GitConfigPairs& config) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("GIT_")) out.emplace_back(*entry);
    }
    const std::size_t slash = root.rfind('/');
    const std::string parent =
        slash == 0 || slash == std::string::npos ? "/" : root.substr(0, slash);
    out.push_back("GIT_CEILING_DIRECTORIES=" + parent);
    out.push_back("GIT_WORK_TREE=" + root);
    if (!git_dir.empty()) out.push_back("GIT_DIR=" + git_dir);
    if (!config.empty()) {
        out.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
        for (std::size_t i = 0; i < config.size(); ++i) {
            out.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
            out.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
        }
    }
    return out;
}

std::optional<std::string> find_program_on_path(Env& env, std::string_view path_variable,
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
            auto st = env.stat(candidate);
            if (st && S_ISREG(st->st_mode) && env.access(candidate, X_OK)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

TextResult<std::string> locate_git(Env& env) {
    static std::mutex mutex;
    static std::optional<std::string> found;
    std::lock_guard<std::mutex> lock(mutex);
    if (found) return *found;
    const char* path = std::getenv("PATH");
    auto program =
        find_program_on_path(env, path ? std::string_view(path) : std::string_view(), "git");
    if (!program) return text_error(system_error_text(ENOENT));
    found = std::move(program);
    return *found;
}

GitResult<GitRunOutput> run_git_program(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        const std::string& working_folder,
                                        const std::vector<std::string>& environment,
                                        const GitRunLimits& limits) {
    constexpr GitReadErrorKind kUnavailable = GitReadErrorKind::kUnavailable;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return kinded_error(kUnavailable, system_error_text(errno));
    Descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return kinded_error(kUnavailable, system_error_text(errno));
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
    std::vector<std::string> variables = environment;
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return kinded_error(kUnavailable, system_error_text(spawned));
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
            return kinded_error(kUnavailable,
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
            return kinded_error(kUnavailable, system_error_text(error));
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
                return kinded_error(kUnavailable, system_error_text(error));
            }
            if (n == 0) {
                owners[i]->reset();
                continue;
            }
            sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            if (total > limits.maxOutputBytes) {
                kill_group_and_reap(pid);
                return kinded_error(
                    GitReadErrorKind::kOutputLimit,
                    "Git output exceeds " + std::to_string(limits.maxOutputBytes) + " byte limit");
            }
        }
    }
    if (const int error = wait_for(pid, &result.waitStatus); error != 0) {
        ::kill(-pid, SIGKILL);
        return kinded_error(kUnavailable, system_error_text(error));
    }
    return result;
}

namespace {

bool exited_cleanly(const GitRunOutput& run) {
    return WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
}

std::unexpected<KindedError<GitReadErrorKind>> read_failure(const GitRunOutput& run) {
    std::string message = trim_unicode(to_valid_utf8(run.err));
    if (message.empty()) message = exit_status_text(run.waitStatus);
    return kinded_error(GitReadErrorKind::kReadFailed, std::move(message));
}

std::vector<std::string> with_safety(std::initializer_list<std::string> rest) {
    std::vector<std::string> args = git_safety_arguments();
    args.insert(args.end(), rest);
    return args;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(separator), text.size());
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// git's own answer for the repository at `root`: its git folder and the
// folder shared by all its work trees, both absolute and resolved.
GitResult<GitFolders> find_git_folders(const std::string& program, const std::string& root,
                                       const std::vector<std::string>& environment,
                                       const GitRunLimits& limits) {
    auto run = run_git_program(
        program,
        with_safety({"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}), root,
        environment, limits);
    if (!run) return std::unexpected(run.error());
    if (!exited_cleanly(*run)) return read_failure(*run);
    const auto lines = split(run->out, '\n');
    if (lines.size() != 2 || !lines[0].starts_with('/') || !lines[1].starts_with('/')) {
        return kinded_error(GitReadErrorKind::kReadFailed,
                            "git did not name the repository's folders");
    }
    return GitFolders{lines[0], lines[1]};
}

// The same file, links followed.
bool same_file(Env& env, const std::string& a, const struct stat& b) {
    auto st = env.stat(a);
    return st && st->st_dev == b.st_dev && st->st_ino == b.st_ino;
}

// A linked work tree's git folder records where the work tree's `.git` file
// stands; git itself wrote it when it added the work tree.
bool is_linked_work_tree_of(Env& env, const std::string& git_dir, const std::string& root) {
    auto dot_git = env.lstat(root + "/.git");
    if (!dot_git || !S_ISREG(dot_git->st_mode)) return false;
    auto recorded = read_regular_file(env, git_dir + "/gitdir", 4096);
    if (!recorded) return false;
    const std::string path = trim_unicode(*recorded);
    return path.starts_with('/') && same_file(env, path, *dot_git);
}

// The names of the filter drivers in any configuration git reads (includes
// followed), each once.
GitResult<std::vector<std::string>> list_filter_drivers(const std::string& program,
                                                        const std::string& root,
                                                        const std::vector<std::string>& environment,
                                                        const GitRunLimits& limits) {
    auto run = run_git_program(
        program, with_safety({"config", "-z", "--name-only", "--get-regexp", "^filter\\."}), root,
        environment, limits);
    if (!run) return std::unexpected(run.error());
    // Exit status 1 with nothing said: no key matched.
    const bool none = WIFEXITED(run->waitStatus) && WEXITSTATUS(run->waitStatus) == 1 &&
                      run->out.empty() && run->err.empty();
    if (none) return std::vector<std::string>{};
    if (!exited_cleanly(*run)) return read_failure(*run);
    std::vector<std::string> names;
    for (const std::string& key : split(run->out, '\0')) {
        // "filter.<name>.<variable>"; the name may itself hold dots.
        const std::size_t last = key.rfind('.');
        if (!key.starts_with("filter.") || last == std::string::npos || last < 7) continue;
        std::string name = key.substr(7, last - 7);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

GitResult<nlohmann::json> git_read_result(std::string_view mode_text, const GitRunOutput& run) {
    if (!exited_cleanly(run)) return read_failure(run);
    if (!is_valid_utf8(run.out)) {
        return kinded_error(GitReadErrorKind::kOutputNotText, "Git output is not UTF-8");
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

GitConfigPairs filters_switched_off(const std::vector<std::string>& drivers) {
    GitConfigPairs out;
    for (const std::string& name : drivers) {
        const std::string key = "filter." + name + ".";
        out.emplace_back(key + "clean", "");
        out.emplace_back(key + "smudge", "");
        out.emplace_back(key + "process", "");
        // A required filter that does nothing would fail every read.
        out.emplace_back(key + "required", "false");
    }
    return out;
}

GitResult<std::vector<std::string>> prepare_git_read(Env& env, const std::string& program,
                                                     const std::string& root,
                                                     const GitRunLimits& limits) {
    auto folders = find_git_folders(program, root, git_environment(root, "", {}), limits);
    if (!folders) return std::unexpected(folders.error());
    // Also what keeps the read inside when the ceiling could not hold (a
    // parent path with a `:` in it reads as two entries).
    const bool inside = path_within(root, folders->gitDir) && path_within(root, folders->commonDir);
    if (!inside && !is_linked_work_tree_of(env, folders->gitDir, root)) {
        return kinded_error(GitReadErrorKind::kReadFailed,
                            "the repository's git folder lies outside the workspace root");
    }
    // From here on the folder that was checked, not whatever a `.git` file
    // names by the time the next run looks.
    auto drivers =
        list_filter_drivers(program, root, git_environment(root, folders->gitDir, {}), limits);
    if (!drivers) return std::unexpected(drivers.error());
    return git_environment(root, folders->gitDir, filters_switched_off(*drivers));
}

GitResult<nlohmann::json> git_read(Env& env, const WorkspaceGrant& grant,
                                   const ResolvedContextPath& root, GitReadMode mode,
                                   std::uint64_t limit, std::uint64_t now,
                                   const GitRunLimits& limits, std::optional<std::string> program) {
    auto st = env.stat(root.canonicalTarget);
    if (!st || !S_ISDIR(st->st_mode)) {
        return kinded_error(GitReadErrorKind::kRootInvalid, "workspace root is not a directory");
    }
    // The protected scopes as git names them: relative to the root.
    auto resolved = check_workspace_grant(grant, now, env);
    if (!resolved) return kinded_error(GitReadErrorKind::kInvalidGrant, resolved.error());
    std::vector<std::string> excluded;
    for (const std::string& scope : resolved->protectedScopes) {
        if (!path_within(root.canonicalTarget, scope)) continue;
        excluded.push_back(relative_path_text(root.canonicalTarget, scope));
    }
    if (!program) {
        auto located = locate_git(env);
        if (!located) return kinded_error(GitReadErrorKind::kUnavailable, located.error());
        program = std::move(*located);
    }
    auto environment = prepare_git_read(env, *program, root.canonicalTarget, limits);
    if (!environment) return std::unexpected(environment.error());
    auto run = run_git_program(*program, git_read_arguments(mode, limit, excluded),
                               root.canonicalTarget, *environment, limits);
    if (!run) return std::unexpected(run.error());
    return git_read_result(git_read_mode_name(mode), *run);
}

std::optional<std::string> git_metadata_refusal(Env& env, const std::string& root,
                                                const std::string& target,
                                                const GitRunLimits& limits,
                                                std::optional<std::string> program) {
    if (!program) {
        // Without git no read can take a setting from anywhere.
        auto located = locate_git(env);
        if (!located) return std::nullopt;
        program = std::move(*located);
    }
    const auto environment = git_environment(root, "", {});
    // A root that is no repository has no git folder; its configuration is
    // still listed below.
    if (auto folders = find_git_folders(*program, root, environment, limits); folders) {
        for (const std::string& folder : {folders->gitDir, folders->commonDir}) {
            if (path_within(folder, target)) {
                const std::string name = path_within(root, folder)
                                             ? relative_path_text(root, folder)
                                             : std::string("the repository's git folder");
                return "repository metadata under " + name + " cannot be replaced by an executor";
            }
        }
    }
    auto listed =
        run_git_program(*program, with_safety({"config", "-z", "--show-origin", "--list"}), root,
                        environment, limits);
    if (!listed || !exited_cleanly(*listed)) {
        // Unread, any file could be one git takes settings from.
        return "repository configuration cannot be read: " +
               (listed ? read_failure(*listed).error().text : listed.error().text);
    }
    auto target_stat = env.lstat(target);
    if (!target_stat) return std::nullopt;
    const auto absolute = [&](const std::string& path) {
        return path.starts_with('/') ? path : root + "/" + path;
    };
    const char* home = std::getenv("HOME");
    const std::string refusal = "repository configuration in " + relative_path_text(root, target) +
                                " cannot be replaced by an executor";
    // "file:<origin>" then "<key>\n<value>" ("<key>" alone for a key
    // without value), each ended by a NUL.
    const auto fields = split(listed->out, '\0');
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (!fields[i].starts_with("file:")) continue;
        const std::string origin = absolute(fields[i].substr(5));
        if (same_file(env, origin, *target_stat)) return refusal;
        const std::size_t newline = fields[i + 1].find('\n');
        if (newline == std::string::npos) continue;
        const std::string key = fields[i + 1].substr(0, newline);
        const bool include =
            key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
        if (!include) continue;
        std::string path = fields[i + 1].substr(newline + 1);
        if (path.starts_with("~/")) {
            if (!home) continue;
            path = std::string(home) + path.substr(1);
        } else if (!path.starts_with('/')) {
            path = origin.substr(0, origin.rfind('/') + 1) + path;
        }
        if (same_file(env, path, *target_stat)) return refusal;
    }
    return std::nullopt;
}

}  // namespace kelvra
