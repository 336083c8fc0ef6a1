#include "executor/git_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "protocol/mutex.h"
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
        MutexLock lock(mutex_);
        groups_.push_back(group);
    }
    void remove(pid_t group) {
        MutexLock lock(mutex_);
        std::erase(groups_, group);
    }
    void end_all() {
        MutexLock lock(mutex_);
        for (const pid_t group : groups_) ::kill(-group, SIGKILL);
    }

  private:
    Mutex mutex_;
    std::vector<pid_t> groups_ GUARDED_BY(mutex_);
};

// Forgets a running child's group once it has been reaped.
struct RunningGitEntry {
    pid_t group;
    explicit RunningGitEntry(pid_t pid) : group(pid) { RunningGit::all().add(group); }
    RunningGitEntry(const RunningGitEntry&) = delete;
    RunningGitEntry& operator=(const RunningGitEntry&) = delete;
    ~RunningGitEntry() { RunningGit::all().remove(group); }
};

// How often a running git is looked at while it writes nothing. What it
// waits on decides, never for how long: a look only finds sooner what the
// time limit would end anyway.
constexpr std::chrono::milliseconds kGitWaitCheckEvery{50};

// A pipe as the kernel names it: the same pipe through any descriptor.
struct PipeIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const PipeIdentity&) const = default;
};

std::optional<PipeIdentity> pipe_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    return PipeIdentity{st.st_dev, st.st_ino};
}

std::string read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Where a thread of the child waits in the kernel, when that is on a FIFO
// or a pipe. For the other end of a FIFO to open ("wait_for_partner"): git
// opened a FIFO swapped in for a file it reads after the Core's checks. To
// read a pipe ("pipe_read", "anon_pipe_read"): that thread's system call
// as the kernel shows it, and the pipe it reads where the call is a read.
// Where the kernel does not tell where a thread waits, nothing is found and
// the time limit ends the run.
enum class ChildWait { kNone, kFifoOpen, kPipeRead };
struct ChildLook {
    ChildWait wait = ChildWait::kNone;
    std::size_t threads = 0;
    std::string task;
    std::string call;
    std::optional<PipeIdentity> pipe;
    bool operator==(const ChildLook&) const = default;
};

ChildLook look_at(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    DIR* dir = ::opendir((process + "/task").c_str());
    if (dir == nullptr) return {};
    ChildLook look;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        ++look.threads;
        const std::string task = process + "/task/" + entry->d_name;
        const std::string place = read_small_file(task + "/wchan");
        if (place == "wait_for_partner") {
            look.wait = ChildWait::kFifoOpen;
            break;
        }
        if (place != "pipe_read" && place != "anon_pipe_read") continue;
        look.wait = ChildWait::kPipeRead;
        look.task = entry->d_name;
        look.call = read_small_file(task + "/syscall");
        look.pipe.reset();
        // "<number> <first argument> ...": a read names its descriptor first.
        long number = -1;
        unsigned long long descriptor = 0;
        if (std::sscanf(look.call.c_str(), "%ld 0x%llx", &number, &descriptor) == 2 &&
            (number == SYS_read || number == SYS_readv || number == SYS_pread64)) {
            struct stat st {};
            if (::stat((process + "/fd/" + std::to_string(descriptor)).c_str(), &st) == 0 &&
                S_ISFIFO(st.st_mode)) {
                look.pipe = PipeIdentity{st.st_dev, st.st_ino};
            }
        }
    }
    ::closedir(dir);
    return look;
}

// Whether any process (a zombie too) has `pid` for its parent.
bool has_child(pid_t pid) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return true;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const std::string stat = read_small_file(std::string("/proc/") + entry->d_name + "/stat");
        // "<pid> (<name>) <state> <parent> ...": the name may hold anything.
        const std::size_t close = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == pid) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Whether git waits where no one will ever answer it. A FIFO's other end:
// git opens none but one swapped in for a file it reads. A pipe: git reads
// pipes that others in git write (a child reporting whether the program it
// was to start did start, a thread feeding a filter), and these may take
// long on a busy machine. So a pipe read waits for no one when it is of
// git's own output (a file it reads led there, through /proc/self/fd, say),
// or when git has no other thread and no child at all. The thread is looked
// at again after the children, and counts only if it still waits in the
// same call on the same pipe with as many threads: one wait throughout, so
// a writer gone meanwhile would have ended it.
std::optional<std::string_view> hopeless_wait(pid_t pid,
                                              const std::vector<PipeIdentity>& own_output) {
    const ChildLook look = look_at(pid);
    if (look.wait == ChildWait::kFifoOpen) return kGitWaitedOnFifoText;
    if (look.wait != ChildWait::kPipeRead) return std::nullopt;
    const bool own = look.pipe && std::find(own_output.begin(), own_output.end(), *look.pipe) !=
                                      own_output.end();
    if (!own && (look.threads > 1 || has_child(pid))) return std::nullopt;
    if (look_at(pid) != look) return std::nullopt;
    return kGitReadPipeText;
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
}  // namespace

std::optional<std::string> user_git_folder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/git";
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    return std::string(home) + "/.config/git";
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

std::vector<std::string> git_environment(const std::string& root, const std::string& git_dir,
                                         const GitConfigPairs& config,
                                         const std::string& common_dir) {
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
    // Named, git never reads `commondir` itself: a file that anyone who may
    // write the git folder can change between the Core's look and git's.
    if (!common_dir.empty()) {
        out.push_back("GIT_COMMON_DIR=" + common_dir);
        out.push_back("GIT_OBJECT_DIRECTORY=" + common_dir + "/objects");
    }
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
    const char* path = std::getenv("PATH");
    auto program =
        find_program_on_path(env, path ? std::string_view(path) : std::string_view(), "git");
    if (!program) return text_error(system_error_text(ENOENT));
    return std::move(*program);
}

TextResult<std::string> GitLocation::locate(Env& env) {
    MutexLock lock(mutex_);
    if (found_) return *found_;
    auto program = locate_git(env);
    if (program) found_ = *program;
    return program;
}

GitResult<GitRunOutput> run_git_program(GitProgramNeedsCache& known, const std::string& program,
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
    auto spawned = spawn_restricted_git(known, program, arguments, working_folder, environment,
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
    std::vector<PipeIdentity> own_output;
    for (const int fd : {out_read.fd, err_read.fd}) {
        if (auto pipe = pipe_of(fd)) own_output.push_back(*pipe);
    }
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
        if (ready == 0) {
            if (const auto hopeless = hopeless_wait(pid, own_output)) {
                kill_group_and_reap(pid);
                return kinded_error(GitReadErrorKind::kReadFailed, std::string(*hopeless));
            }
        }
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

bool exited_cleanly(const GitRunOutput& run) {
    return WIFEXITED(run.waitStatus) && WEXITSTATUS(run.waitStatus) == 0;
}

std::unexpected<KindedError<GitReadErrorKind>> read_failure(const GitRunOutput& run) {
    std::string message = trim_unicode(to_valid_utf8(run.err));
    if (message.empty()) message = exit_status_text(run.waitStatus);
    // git's own fixed words for memory it could not have, which past the
    // bound on its memory is what it meets; said as such, git's words kept.
    if (message.find("Out of memory") != std::string::npos ||
        message.find("out of memory") != std::string::npos) {
        message = "git needed more than the " + std::to_string(git_memory_bound() >> 20) +
                  " MiB of memory a git run may use: " + message;
    }
    return kinded_error(GitReadErrorKind::kReadFailed, std::move(message));
}

std::vector<std::string> with_safety(std::initializer_list<std::string> rest) {
    std::vector<std::string> args = git_safety_arguments();
    args.insert(args.end(), rest);
    return args;
}

std::vector<std::string> split_fields(std::string_view text, char separator) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(separator), text.size());
        out.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

}  // namespace kelvra
