/*
 * Starts a program with its output and error joined in one pipe, which a reader thread splits into
 * lines. The thread and the waiting calls share the lines, the unfinished last line and the end
 * mark under one mutex, and each read wakes the waiters. The exit status is collected separately
 * by polling, and the destructor kills the program before it joins the reader.
 */
#include "child_process_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra::testing {

// The pointers lead into the strings themselves, so `items` must outlive the result and stay
// unchanged while it is used.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, bool own_group)
    : own_group_(own_group) {
    int fds[2];
    // Close-on-exec drops both pipe ends at the exec, while the copies dup2 makes on 1 and 2 stay
    // open in the program.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> a = argv, e = env;
    auto args = c_strings(a);
    auto envp = c_strings(e);
    pid_ = fork();
    if (pid_ == 0) {
        if (own_group) setpgid(0, 0);
        // The Core keeps a stop signal ignored when it starts. The test
        // program may have been started with one ignored (a shell's
        // background job ignores SIGINT); what it starts begins with their
        // default handling and nothing blocked, as from a terminal's
        // foreground, whatever started the tests.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(args[0], args.data(), envp.data());
        // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
        // from the test program.
        _exit(127);
    }
    // While this end stayed open here, the reader would never see the end of the output.
    close(fds[1]);
    fd_ = fds[0];
    // Parent and child both set the group, so it exists whichever of them runs first, before
    // kill_all signals it.
    if (pid_ > 0 && own_group) setpgid(pid_, pid_);
    reader_ = std::thread([this] {
        char buffer[4096];
        while (true) {
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // The lock is taken after the read, so a silent program does not block the waiters.
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                if (!partial_.empty()) lines_.push_back(partial_);
                partial_.clear();
                output_ended_ = true;
                changed_.notify_all();
                return;
            }
            partial_.append(buffer, static_cast<std::size_t>(n));
            // One read may hold several lines or part of one: "ab\ncd" adds "ab" and keeps "cd"
            // for the next read.
            for (auto end = partial_.find('\n'); end != std::string::npos;
                 end = partial_.find('\n')) {
                lines_.push_back(partial_.substr(0, end));
                partial_.erase(0, end + 1);
            }
            changed_.notify_all();
        }
    });
}

ChildProcess::~ChildProcess() {
    kill_all();
    // The reader uses fd_ until the output ends, so the join comes before the close.
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& text,
                                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The lines already read are searched first, so a line that came before the call is found too.
    changed_.wait_for(lock, limit, [&] {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::size_t ChildProcess::count_lines(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& line : lines_) count += line.find(text) != std::string::npos;
    return count;
}

std::string ChildProcess::output() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out + partial_;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            status_ = status;
            // Its last lines may still be in the pipe: a check of what it
            // said must see them.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 30s, [&] { return output_ended_; });
            return status;
        }
        // Checked after waitpid, so a limit of zero still looks once, which running() relies on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

bool ChildProcess::running() {
    return !wait_exit(0ms).has_value();
}

void ChildProcess::kill_all() {
    if (pid_ <= 0) return;
    // The negative pid signals the whole group, reaching helpers that outlived the program itself.
    if (own_group_) kill(-pid_, SIGKILL);
    if (!reaped_) {
        kill(pid_, SIGKILL);
        wait_exit(10s);
    }
}

}  // namespace kelvra::testing
