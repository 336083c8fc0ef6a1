#pragma once
// Starts kelvra-test-attacker as another local user (nobody, through
// setpriv) and reads its report; shared by the attack tests and benchmarks.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/socket_io.h"

extern char** environ;

namespace kelvra::attacker {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `binary` (kelvra-test-attacker) running as nobody; its standard input ends it early
// (hold), its standard output is its report.
class Attacker {
  public:
    Attacker(const std::string& binary, const std::vector<std::string>& args) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<std::string> storage{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", binary};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        if (::posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_.reset(input[1]);
        output_.reset(output[0]);
    }
    ~Attacker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        exit_status_ = status;
        return false;
    }
    // The next line of its report (bounded against a hang).
    std::string read_line() {
        const auto give_up = Clock::now() + 180s;
        while (report_.find('\n') == std::string::npos && Clock::now() < give_up) {
            pollfd ready{output_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
            if (got <= 0) break;
            report_.append(buffer, static_cast<std::size_t>(got));
        }
        const auto end = report_.find('\n');
        std::string line = report_.substr(0, end);
        report_.erase(0, end == std::string::npos ? report_.size() : end + 1);
        return line;
    }
    // Ends its wait, reads the last line of its report and waits for its end.
    std::string finish() {
        input_.reset();
        std::string line = read_line();
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            exit_status_ = status;
        }
        return line;
    }
    int exit_status() const { return exit_status_; }

  private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::string report_;
};

// `count` processes that only spin, until destroyed: a busy machine beside
// an attack.
class BusyLoops {
  public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t running() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

// The number after `key=` in an attacker's report; -1 when absent.
inline long reported(const std::string& report, const std::string& key) {
    const auto at = report.find(key + "=");
    return at == std::string::npos ? -1 : std::stol(report.substr(at + key.size() + 1));
}

// The peak memory of process `pid` (VmHWM), in bytes.
inline uint64_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

}  // namespace kelvra::attacker
