#include "executor/git_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "executor/context_path.h"
#include "executor/git_sources.h"
#include "executor/git_spawn.h"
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

// The process groups of the git children running now, so that the Core's
// stop ends what git forked too (git itself dies with the Core).
class RunningGit {
  public:
    static RunningGit& all() {
        static RunningGit running;
        return running;
    }
    void add(pid_t group) {
        std::lock_guard<std::mutex> lock(mutex_);
        groups_.push_back(group);
    }
    void remove(pid_t group) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(groups_, group);
    }
    void end_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const pid_t group : groups_) ::kill(-group, SIGKILL);
    }

  private:
    std::mutex mutex_;
    std::vector<pid_t> groups_;
};

// Forgets a running child's group once it has been reaped.
struct RunningGitEntry {
    pid_t group;
    explicit RunningGitEntry(pid_t pid) : group(pid) { RunningGit::all().add(group); }
    RunningGitEntry(const RunningGitEntry&) = delete;
    RunningGitEntry& operator=(const RunningGitEntry&) = delete;
    ~RunningGitEntry() { RunningGit::all().remove(group); }
};

// How often a running git is looked at while it writes nothing.
constexpr std::chrono::milliseconds kGitWaitCheckEvery{50};

// Where a thread of the child waits in the kernel, when that is on a FIFO
// or a pipe. For the other end of a FIFO to open ("wait_for_partner"): git
// opened a FIFO swapped in for a file it reads after the Core's checks. To
// read a pipe ("pipe_read", "anon_pipe_read"): git reads a pipe only when a
// file it reads led to one, such as its own output through /proc/self/fd
// (git starts no program that could feed it one). Either would hold git
// until its time is up, and whoever waits for the read with it. Where the
// kernel does not tell where a thread waits, nothing is found and the time
// limit ends the run.
enum class ChildWait { kNone, kFifoOpen, kPipeRead };
ChildWait waits_on_fifo(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return ChildWait::kNone;
    ChildWait waiting = ChildWait::kNone;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = tasks + "/" + entry->d_name + "/wchan";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char where[64];
        const ssize_t n = ::read(fd, where, sizeof where);
        ::close(fd);
        const std::string_view place(where, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (place == "wait_for_partner") {
            waiting = ChildWait::kFifoOpen;
            break;
        }
        if (place == "pipe_read" || place == "anon_pipe_read") waiting = ChildWait::kPipeRead;
    }
    ::closedir(dir);
    return waiting;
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

// The per-user folder git takes its own files from: XDG_CONFIG_HOME, else
// ~/.config.
std::optional<std::string> user_git_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/git";
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::string(home) + "/.config/git";
}

// The files of the Core's own user that any git reads where they exist:
// its configuration, attributes and ignore files. A git that may not read
// one that exists refuses to run at all.
std::vector<std::string> user_git_files() {
    std::vector<std::string> out;
    if (const char* home = std::getenv("HOME")) out.push_back(std::string(home) + "/.gitconfig");
    if (auto user = user_git_folder()) {
        for (const char* name : {"/config", "/attributes", "/ignore"}) out.push_back(*user + name);
    }
    return out;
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

void end_running_git() {
    RunningGit::all().end_all();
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
                                        const GitRunLimits& limits, const GitChildReads& reads) {
    constexpr GitReadErrorKind kUnavailable = GitReadErrorKind::kUnavailable;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return kinded_error(kUnavailable, system_error_text(errno));
    Descriptor out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return kinded_error(kUnavailable, system_error_text(errno));
    Descriptor err_read(err_pipe[0]), err_write(err_pipe[1]);

    GitChildReads may_read = reads;
    for (std::string& file : user_git_files()) may_read.files.push_back(std::move(file));
    auto spawned = spawn_restricted_git(program, arguments, working_folder, environment,
                                        GitChildStreams{out_write.fd, err_write.fd}, may_read);
    if (!spawned) return kinded_error(kUnavailable, std::move(spawned.error()));
    const pid_t pid = *spawned;
    const RunningGitEntry running(pid);
    out_write.reset();
    err_write.reset();

    const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
    GitRunOutput result;
    std::array<char, 65536> buffer;
    std::size_t total = 0;
    bool pipe_read_before = false;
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
            ::poll(fds, count,
                   static_cast<int>(std::min<long long>(left.count(), kGitWaitCheckEvery.count())));
        // A pipe read must last two looks in a row: a git whose forked
        // child fails to start reads that child's report for a moment.
        const ChildWait waiting = ready == 0 ? waits_on_fifo(pid) : ChildWait::kNone;
        if (waiting == ChildWait::kFifoOpen ||
            (waiting == ChildWait::kPipeRead && pipe_read_before)) {
            kill_group_and_reap(pid);
            return kinded_error(GitReadErrorKind::kReadFailed,
                                std::string(waiting == ChildWait::kFifoOpen ? kGitWaitedOnFifoText
                                                                            : kGitReadPipeText));
        }
        pipe_read_before = waiting == ChildWait::kPipeRead;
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
    // The loader's own complaint, before any of git ran: a library it may
    // not read.
    if (WIFEXITED(result.waitStatus) && WEXITSTATUS(result.waitStatus) == 127 &&
        result.err.find("error while loading shared libraries") != std::string::npos) {
        return kinded_error(kUnavailable,
                            git_cannot_run_text(program, trim_unicode(to_valid_utf8(result.err))));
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
                                       const GitRunLimits& limits, const GitChildReads& reads) {
    auto run = run_git_program(
        program,
        with_safety({"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}), root,
        environment, limits, reads);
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

// A work tree git added to a repository elsewhere: the git folder `.git`
// names is that repository's own `worktrees/<name>` entry, reached from the
// common folder (not from anything the work tree holds), and the entry's
// `gitdir` record names this root's `.git` file. Both by identity: a folder
// inside the root dressed as such an entry names a common folder whose
// entry it is not, and a record the workspace wrote is never asked.
bool is_linked_work_tree_of(Env& env, const GitFolders& folders, const std::string& root) {
    auto dot_git = env.lstat(root + "/.git");
    if (!dot_git || !S_ISREG(dot_git->st_mode)) return false;
    auto git_dir = env.stat(folders.gitDir);
    const std::string name = folders.gitDir.substr(folders.gitDir.rfind('/') + 1);
    if (!git_dir || name.empty() || name == "." || name == "..") return false;
    auto common = env.open(folders.commonDir, O_PATH | O_DIRECTORY);
    if (!common) return false;
    FdCloser common_closer(env, *common);
    auto entries = env.openat(*common, "worktrees", O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!entries) return false;
    FdCloser entries_closer(env, *entries);
    auto entry = env.openat(*entries, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!entry) return false;
    FdCloser entry_closer(env, *entry);
    auto entry_st = env.fstat(*entry);
    if (!entry_st || entry_st->st_dev != git_dir->st_dev || entry_st->st_ino != git_dir->st_ino) {
        return false;
    }
    auto recorded = read_regular_opened(
        env, env.openat(*entry, "gitdir", O_RDONLY | O_NOFOLLOW | O_NONBLOCK), 4096);
    if (!recorded) return false;
    const std::string path = trim_unicode(*recorded);
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    // Absolute, or relative to the entry (work trees made with relative
    // paths), as git resolves it.
    auto named = env.openat(*entry, path, O_PATH);
    if (!named) return false;
    FdCloser named_closer(env, *named);
    auto named_st = env.fstat(*named);
    return named_st && named_st->st_dev == dot_git->st_dev && named_st->st_ino == dot_git->st_ino;
}

constexpr std::string_view kGitFolderOutsideText =
    "the repository's git folder lies outside the workspace root";

// Whether the objects or the index of a repository whose folders lie inside
// the root really lie outside it, reached through a link there.
bool links_lead_outside(Env& env, const std::string& root, const GitFolders& folders) {
    for (const std::string& path : {folders.commonDir + "/objects", folders.gitDir + "/index"}) {
        auto real = env.canonical_path(path);
        if (real && !path_within(root, *real)) return true;
    }
    return false;
}

// Where the folders of a repository at `root` really lie, as git itself
// takes them: inside the root both, or a work tree git added to a
// repository elsewhere. Anything else shows a repository outside the grant.
bool folders_belong_to(Env& env, const GitFolders& folders, const std::string& root) {
    const bool inside = path_within(root, folders.gitDir) && path_within(root, folders.commonDir);
    return inside || is_linked_work_tree_of(env, folders, root);
}

// A folder named by `.git` or `commondir` where it really lies, as git
// resolves it (links followed, `..` after them taken where they lead):
// `named` taken relative to `base` unless absolute. Where it does not lie
// anywhere, its text made absolute and plain.
std::string real_folder(Env& env, const std::string& base, const std::string& named) {
    const std::string path = named.starts_with('/') ? named : base + "/" + named;
    if (auto real = env.canonical_path(path)) return *real;
    std::string plain = std::filesystem::path(path).lexically_normal().string();
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return plain;
}

// Where a path given by configuration points: `~/` from HOME, a relative
// path from the folder of the file that names it.
std::optional<std::string> configured_path(std::string path, const std::string& origin) {
    if (path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (!home) return std::nullopt;
        path = std::string(home) + path.substr(1);
    } else if (!path.starts_with('/')) {
        path = origin.substr(0, origin.rfind('/') + 1) + path;
    }
    return std::filesystem::path(path).lexically_normal().string();
}

// The configuration files git reads before any include, by its own rules
// (no GIT_CONFIG_* variable reaches git): the system's, the user's two, the
// repository's and the work tree's.
std::vector<std::string> base_config_files(const GitFolders& folders) {
    std::vector<std::string> out{"/etc/gitconfig"};
    if (const char* home = std::getenv("HOME")) out.push_back(std::string(home) + "/.gitconfig");
    if (auto user = user_git_folder()) out.push_back(*user + "/config");
    if (!folders.commonDir.empty()) out.push_back(folders.commonDir + "/config");
    if (!folders.gitDir.empty()) out.push_back(folders.gitDir + "/config.worktree");
    return out;
}

// The folders git will take for the root, read from the files as git reads
// them, before git itself is asked: `.git` a folder or a file naming one,
// `commondir` inside it. Nothing when there is no `.git`.
std::optional<GitFolders> expected_git_folders(Env& env, const std::string& root) {
    GitFolders out{root + "/.git", ""};
    auto dot_git = env.lstat(out.gitDir);
    if (!dot_git) return std::nullopt;
    if (S_ISREG(dot_git->st_mode)) {
        auto text = read_regular_file(env, out.gitDir, 4096);
        if (text && text->starts_with("gitdir: ")) {
            // Relative to the folder the `.git` file stands in.
            out.gitDir = trim_unicode(text->substr(8));
        }
    }
    out.gitDir = real_folder(env, root, out.gitDir);
    out.commonDir = out.gitDir;
    if (auto common = read_regular_file(env, out.gitDir + "/commondir", 4096)) {
        // Relative to the git folder.
        const std::string named = trim_unicode(*common);
        if (!named.empty()) out.commonDir = real_folder(env, out.gitDir, named);
    }
    return out;
}

// A path as the owner knows it: relative beneath the root.
std::string shown_path(const std::string& root, const std::string& path) {
    return path_within(root, path) ? relative_path_text(root, path) : path;
}

GitResult<void> sources_regular(Env& env, const std::string& root,
                                const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (is_irregular_source(env, path)) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                shown_path(root, path) + " is not a regular file");
        }
    }
    return {};
}

// One setting of a configuration listing and the file it came from.
struct ConfigEntry {
    std::string origin;  // absolute
    std::string key;     // section and name lower-cased, as git lists them
    std::string value;
};

// `git config -z --list` output of the file `origin`: "<key>\n<value>" (or
// "<key>" alone) each ended by a NUL.
std::vector<ConfigEntry> parse_config_listing(const std::string& out, const std::string& origin) {
    std::vector<ConfigEntry> entries;
    for (const std::string& setting : split(out, '\0')) {
        ConfigEntry entry;
        entry.origin = origin;
        const std::size_t newline = setting.find('\n');
        entry.key = setting.substr(0, newline);
        if (newline != std::string::npos) entry.value = setting.substr(newline + 1);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool is_include_key(const std::string& key) {
    return key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
}

// git follows includes no deeper than this.
constexpr std::size_t kIncludeDepth = 10;

struct WatchedFile {
    std::string path;
    bool follow = true;
    FileStamp stamp;
};

// What git reads of a repository before the work tree, and what that was
// learned from.
struct RepositoryFacts {
    bool repository = false;
    // The folders lie outside the root, and the root is no work tree git
    // added to them: `folders` are where they lie, `complaint` says so.
    bool gitFolderOutside = false;
    std::string complaint;  // git's, when the root is no repository
    GitFolders folders;
    std::vector<std::string> sources;  // every configuration file, includes too
    // Files outside the root that configuration outside the root names
    // (includes, and every setting that names a file): the owner's, not the
    // workspace's, so git may read them.
    std::vector<std::string> ownersFiles;
    std::vector<std::string> ownersFolders;  // folders such configuration names
    std::vector<std::string> drivers;        // filter drivers any of them names
    std::vector<std::string> readFiles;      // files outside the tree git opens while it reads
    std::vector<WatchedFile> watched;
};

// The entries of `paths` that do not lie beneath `root` by their text: what
// a run in the root may read besides it. One beneath the root is covered by
// the root, where the root really lies; a link there that leads out of it
// leads git nowhere.
std::vector<std::string> outside_of(const std::string& root, std::vector<std::string> paths) {
    std::erase_if(paths, [&](const std::string& path) { return path_within(root, path); });
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// What any git that starts in the repository may read outside the root:
// the system's and the user's configuration and what they name, and the
// repository's folders when the root is a linked work tree git recorded.
// A file outside the root that only the workspace's own configuration
// names is not among them: git cannot read it (and says so), as it cannot
// read anything else out there the workspace might point it at.
GitChildReads readable_outside(const std::string& root, const RepositoryFacts& facts) {
    std::vector<std::string> files = base_config_files(facts.folders);
    files.insert(files.end(), facts.ownersFiles.begin(), facts.ownersFiles.end());
    std::vector<std::string> folders = facts.ownersFolders;
    if (facts.repository) {
        folders.insert(folders.end(), {facts.folders.gitDir, facts.folders.commonDir});
    }
    return GitChildReads{outside_of(root, std::move(folders)), outside_of(root, std::move(files))};
}

// A setting whose value names a file (or a folder) git may open: by its
// section (with subsection, where that is fixed) and its variable, so that
// "http.<url>.sslCert" is one too.
struct PathSetting {
    std::string_view section;
    std::string_view variable;
    bool folder = false;
};
constexpr PathSetting kPathSettings[] = {
    {"core", "attributesfile"},
    {"core", "excludesfile"},
    {"diff", "orderfile"},
    {"mailmap", "file"},
    {"blame", "ignorerevsfile"},
    {"commit", "template"},
    {"format", "signaturefile"},
    {"gpg.ssh", "allowedsignersfile"},
    {"gpg.ssh", "revocationfile"},
    {"http", "sslcert"},
    {"http", "sslkey"},
    {"http", "sslcainfo"},
    {"http", "cookiefile"},
    {"http", "sslcapath", true},
    {"init", "templatedir", true},
};

const PathSetting* path_setting(std::string_view key) {
    for (const PathSetting& setting : kPathSettings) {
        if (key.size() >= setting.section.size() + setting.variable.size() + 1 &&
            key.starts_with(setting.section) && key[setting.section.size()] == '.' &&
            key.ends_with(setting.variable) &&
            key[key.size() - setting.variable.size() - 1] == '.') {
            return &setting;
        }
    }
    return nullptr;
}

// Every setting git could take, conditional includes followed as if they
// held. Any git that starts in the repository reads its whole configuration,
// includes and all, before it does anything; so each file is listed alone,
// once it is known to be a regular file, by a git that reads no other (no
// repository, no system or user file), and its includes after it.
GitResult<std::vector<ConfigEntry>> list_configuration(Env& env, const std::string& program,
                                                       const std::string& root,
                                                       const std::vector<std::string>& files,
                                                       const GitRunLimits& limits,
                                                       RepositoryFacts& facts) {
    std::vector<std::string> environment = git_environment(root, "/dev/null", {});
    environment.insert(environment.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
    std::vector<std::pair<std::string, std::size_t>> pending;  // file, include depth
    for (auto file = files.rbegin(); file != files.rend(); ++file) pending.emplace_back(*file, 0);
    std::vector<std::pair<dev_t, ino_t>> seen;
    std::vector<ConfigEntry> entries;
    while (!pending.empty()) {
        const auto [path, depth] = std::move(pending.back());
        pending.pop_back();
        const SourceKind kind = source_kind(env, path);
        auto st = env.stat(path);
        if (kind == SourceKind::kAbsent || !st) continue;  // git passes over a missing file
        if (kind == SourceKind::kIrregular) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                shown_path(root, path) + " is not a regular file");
        }
        const std::pair<dev_t, ino_t> identity{st->st_dev, st->st_ino};
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
        seen.push_back(identity);
        if (depth > kIncludeDepth) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                "repository configuration includes nest deeper than " +
                                    std::to_string(kIncludeDepth));
        }
        auto run = run_git_program(
            program, with_safety({"config", "--no-includes", "-z", "--file", path, "--list"}), root,
            environment, limits, GitChildReads{{}, outside_of(root, {path})});
        if (!run) return std::unexpected(run.error());
        if (!exited_cleanly(*run)) return read_failure(*run);
        std::vector<std::pair<std::string, std::size_t>> included;
        for (ConfigEntry& entry : parse_config_listing(run->out, path)) {
            if (is_include_key(entry.key)) {
                if (auto named = configured_path(entry.value, path)) {
                    facts.sources.push_back(*named);
                    if (!path_within(root, path)) facts.ownersFiles.push_back(*named);
                    facts.watched.push_back({*named, true, stamp_file(env, *named, true)});
                    included.emplace_back(*named, depth + 1);
                }
            }
            entries.push_back(std::move(entry));
        }
        pending.insert(pending.end(), included.rbegin(), included.rend());
    }
    return entries;
}

GitResult<RepositoryFacts> learn_repository(Env& env, const std::string& program,
                                            const std::string& root, const GitRunLimits& limits) {
    RepositoryFacts facts;
    const auto watch = [&](const std::string& path, bool follow) {
        facts.watched.push_back({path, follow, stamp_file(env, path, follow)});
    };
    // Folders outside the root in no layout git made for a work tree here:
    // no read may show that repository, and nothing of it is the
    // workspace's to guard.
    const auto outside = [&](const GitFolders& folders) {
        facts.gitFolderOutside = true;
        facts.complaint = std::string(kGitFolderOutsideText);
        facts.folders = folders;
        return facts;
    };
    // git's discovery reads the repository's configuration, includes and
    // all; so before git is asked anything, the folders come from the files
    // as git reads them, and every configuration file is looked at first.
    watch(root + "/.git", false);
    std::optional<GitFolders> expected = expected_git_folders(env, root);
    if (!expected) {
        // No `.git`: the root is a git folder itself, or no repository.
        auto folders = find_git_folders(program, root, git_environment(root, "", {}), limits,
                                        GitChildReads{{}, outside_of(root, base_config_files({}))});
        if (folders) {
            // Also what keeps the read inside when the ceiling could not hold
            // (a parent path with a `:` in it reads as two entries).
            if (!folders_belong_to(env, *folders, root)) return outside(*folders);
            expected = *folders;
        } else if (folders.error().kind == GitReadErrorKind::kReadFailed) {
            facts.complaint = folders.error().text;
        } else {
            return std::unexpected(folders.error());
        }
    }
    const GitFolders named = expected.value_or(GitFolders{});
    std::vector<std::string> first = base_config_files(named);
    if (!named.gitDir.empty()) {
        first.insert(first.end(), {named.gitDir + "/HEAD", named.gitDir + "/commondir"});
        watch(named.gitDir, true);
        watch(named.commonDir, true);
        watch(named.gitDir + "/gitdir", true);
    }
    for (const std::string& path : first) watch(path, true);
    // Judged before git reads anything there, its configuration included.
    if (!named.gitDir.empty() && !folders_belong_to(env, named, root)) return outside(named);
    if (auto regular = sources_regular(env, root, first); !regular) {
        return std::unexpected(regular.error());
    }
    auto entries = list_configuration(env, program, root, base_config_files(named), limits, facts);
    if (!entries) return std::unexpected(entries.error());
    if (expected && facts.complaint.empty()) {
        // Now git may look for itself; it must find what was read.
        // It reads the folders `.git` names (their paths are all it says)
        // and the configuration files.
        std::vector<std::string> files = facts.ownersFiles;
        files.insert(files.end(), first.begin(), first.end());
        auto folders =
            find_git_folders(program, root, git_environment(root, "", {}), limits,
                             GitChildReads{outside_of(root, {named.gitDir, named.commonDir}),
                                           outside_of(root, std::move(files))});
        if (!folders && folders.error().kind == GitReadErrorKind::kReadFailed) {
            // A `.git` git does not take for a repository.
            facts.complaint = folders.error().text;
            return facts;
        }
        if (!folders) return std::unexpected(folders.error());
        if (!folders_belong_to(env, *folders, root)) return outside(*folders);
        auto found = env.stat(folders->gitDir);
        auto common = env.stat(folders->commonDir);
        if (!found || !common || !same_file(env, named.gitDir, *found) ||
            !same_file(env, named.commonDir, *common)) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                "the repository's git folder changed while it was read");
        }
        facts.repository = true;
        facts.folders = *folders;
    }
    std::optional<std::string> attributes;
    std::optional<std::string> excludes;
    std::vector<std::string> named_files;
    for (const ConfigEntry& entry : *entries) {
        if (std::find(facts.sources.begin(), facts.sources.end(), entry.origin) ==
            facts.sources.end()) {
            facts.sources.push_back(entry.origin);
        }
        if (const PathSetting* setting = path_setting(entry.key)) {
            // git takes a relative one from the top of the work tree.
            auto named = configured_path(entry.value, root + "/");
            if (entry.key == "core.attributesfile") attributes = named;
            if (entry.key == "core.excludesfile") excludes = named;
            // The owner's and the system's configuration are the owner's
            // choice: git may read what they name. What the workspace's own
            // names outside the root stays unreadable to git.
            const bool owners = !path_within(root, entry.origin);
            if (named && setting->folder && owners) facts.ownersFolders.push_back(*named);
            if (named && !setting->folder) {
                if (owners) facts.ownersFiles.push_back(*named);
                named_files.push_back(*named);
            }
        }
        // "filter.<name>.<variable>"; the name may itself hold dots.
        const std::size_t last = entry.key.rfind('.');
        if (!entry.key.starts_with("filter.") || last == std::string::npos || last < 7) continue;
        std::string name = entry.key.substr(7, last - 7);
        if (std::find(facts.drivers.begin(), facts.drivers.end(), name) == facts.drivers.end())
            facts.drivers.push_back(std::move(name));
    }
    const auto user = user_git_folder();
    if (!attributes && user) attributes = *user + "/attributes";
    if (!excludes && user) excludes = *user + "/ignore";
    facts.readFiles = {"/etc/gitattributes"};
    for (const auto& path : {attributes, excludes}) {
        if (path) facts.readFiles.push_back(*path);
    }
    // Every file a setting names is opened as plainly: it must be one.
    facts.readFiles.insert(facts.readFiles.end(), named_files.begin(), named_files.end());
    if (facts.repository) {
        facts.readFiles.insert(
            facts.readFiles.end(),
            {facts.folders.commonDir + "/info/attributes",
             facts.folders.commonDir + "/info/exclude", facts.folders.gitDir + "/index",
             facts.folders.gitDir + "/HEAD", facts.folders.commonDir + "/packed-refs"});
    }
    return facts;
}

// The loose reference file of the branch HEAD names, which git opens as
// plainly as HEAD itself, and which changes with every commit and checkout:
// found anew at each read. Nothing when HEAD names no branch (detached) or
// cannot be read as a file (git then says so itself).
std::optional<std::string> branch_file(Env& env, const GitFolders& folders) {
    auto head = read_regular_file(env, folders.gitDir + "/HEAD", 4096);
    if (!head || !head->starts_with("ref: ")) return std::nullopt;
    const std::string name = trim_unicode(head->substr(5));
    if (!name.starts_with("refs/") || name.find('\0') != std::string::npos) return std::nullopt;
    for (const std::string& part : split(name, '/')) {
        if (part == "..") return std::nullopt;  // git refuses such a name itself
    }
    return folders.commonDir + "/" + name;
}

bool still_holds(Env& env, const RepositoryFacts& facts) {
    return std::all_of(facts.watched.begin(), facts.watched.end(), [&](const WatchedFile& file) {
        return stamp_file(env, file.path, file.follow) == file.stamp;
    });
}

// Learned facts of the repositories read lately, by root. Reads run at once
// from several threads: each takes a copy, and two that learn the same
// repository at once keep the later facts.
class RepositoryFactsCache {
  public:
    std::optional<RepositoryFacts> find(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, facts] : entries_) {
            if (name == key) return facts;
        }
        return std::nullopt;
    }
    void keep(const std::string& key, RepositoryFacts facts) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
        if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
        entries_.emplace_back(key, std::move(facts));
    }

  private:
    static constexpr std::size_t kCapacity = 64;
    std::mutex mutex_;
    std::vector<std::pair<std::string, RepositoryFacts>> entries_;
};

// Learning costs git runs; what it found stays true while none of the files
// it came from changed (their identity and change time say so).
GitResult<RepositoryFacts> repository_facts(Env& env, const std::string& program,
                                            const std::string& root, const GitRunLimits& limits) {
    static RepositoryFactsCache cache;
    const std::string& key = root;
    if (auto known = cache.find(key); known && still_holds(env, *known)) return std::move(*known);
    auto learned = learn_repository(env, program, root, limits);
    if (learned) cache.keep(key, *learned);
    return learned;
}

// Nothing of a repository beneath the root: no `.git`, and the root itself
// no git folder.
bool no_repository_at(Env& env, const std::string& root) {
    return !path_exists(env, root + "/.git") && !path_exists(env, root + "/HEAD");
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

GitResult<GitReadPlan> prepare_git_read(Env& env, const std::string& program,
                                        const std::string& root, GitReadMode mode,
                                        const GitRunLimits& limits) {
    auto facts = repository_facts(env, program, root, limits);
    if (!facts) return std::unexpected(facts.error());
    if (!facts->repository) {
        return kinded_error(GitReadErrorKind::kReadFailed, facts->complaint);
    }
    // Checked at every read: whether the objects or the index of folders
    // inside the root lead out of it through a link (swapping one in changes
    // none of the files the facts were learned from), whether an object
    // folder is borrowed (its list may name a folder that changes without
    // the list changing), and the files git opens while it reads the work
    // tree.
    const GitFolders& folders = facts->folders;
    if (path_within(root, folders.gitDir) && path_within(root, folders.commonDir) &&
        links_lead_outside(env, root, folders)) {
        return kinded_error(GitReadErrorKind::kReadFailed, std::string(kGitFolderOutsideText));
    }
    std::vector<std::string> lists;
    if (auto outside =
            alternates_outside(env, root, facts->folders.commonDir + "/objects", lists)) {
        return kinded_error(GitReadErrorKind::kReadFailed, std::move(*outside));
    }
    if (auto regular = sources_regular(env, root, facts->readFiles); !regular) {
        return std::unexpected(regular.error());
    }
    if (auto branch = branch_file(env, facts->folders)) {
        if (auto regular = sources_regular(env, root, {*branch}); !regular) {
            return std::unexpected(regular.error());
        }
    }
    GitReadPlan plan{{}, readable_outside(root, *facts)};
    // The log reads neither attributes nor ignore files, and runs no filter.
    if (mode == GitReadMode::kLog) {
        plan.environment = git_environment(root, facts->folders.gitDir, {});
        return plan;
    }
    plan.environment =
        git_environment(root, facts->folders.gitDir, filters_switched_off(facts->drivers));
    return plan;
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
    auto plan = prepare_git_read(env, *program, root.canonicalTarget, mode, limits);
    if (!plan) return std::unexpected(plan.error());
    // Checked, and not yet started: what lies where git reads can still
    // change now; the fences hold whatever does.
    env.crash_point("git.read.checked");
    auto run = run_git_program(*program, git_read_arguments(mode, limit, excluded),
                               root.canonicalTarget, plan->environment, limits, plan->reads);
    if (!run) return std::unexpected(run.error());
    return git_read_result(git_read_mode_name(mode), *run);
}

std::optional<std::string> git_metadata_refusal(Env& env, const std::string& root,
                                                const std::string& target,
                                                const GitRunLimits& limits,
                                                std::optional<std::string> program) {
    // No repository can take a setting from a root without one; and with
    // no `.git` an executor cannot make one (it replaces existing files
    // only, never under a `.git`).
    if (no_repository_at(env, root)) return std::nullopt;
    if (!program) {
        // Without git no read can take a setting from anywhere.
        auto located = locate_git(env);
        if (!located) return std::nullopt;
        program = std::move(*located);
    }
    auto facts = repository_facts(env, *program, root, limits);
    if (!facts) {
        // Unread, any file could be one git takes settings from.
        return "repository configuration cannot be read: " + facts.error().text;
    }
    if (facts->repository || facts->gitFolderOutside) {
        for (const std::string& folder : {facts->folders.gitDir, facts->folders.commonDir}) {
            if (path_within(folder, target)) {
                const std::string name = path_within(root, folder)
                                             ? relative_path_text(root, folder)
                                             : std::string("the repository's git folder");
                return "repository metadata under " + name + " cannot be replaced by an executor";
            }
        }
    }
    // No read starts git on such a repository, so nothing in the root is a
    // source of its settings: the target's own checks decide.
    if (facts->gitFolderOutside) return std::nullopt;
    auto target_stat = env.lstat(target);
    if (!target_stat) return std::nullopt;
    for (const std::string& source : facts->sources) {
        if (same_file(env, source, *target_stat)) {
            return "repository configuration in " + relative_path_text(root, target) +
                   " cannot be replaced by an executor";
        }
    }
    return std::nullopt;
}

}  // namespace kelvra
