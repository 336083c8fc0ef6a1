#pragma once
// A program started by a test, its standard output and error read line by
// line, so the test waits for the line it needs instead of for a time.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::testing {

using namespace std::chrono_literals;

// Pointers into `items` ending in a null pointer, for the exec family.
std::vector<char*> c_strings(std::vector<std::string>& items);

// A started program whose standard output and error are read line by line.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 bool own_group);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for an output line containing `text`; answers the line.
    std::optional<std::string> wait_for_line(const std::string& text,
                                             std::chrono::milliseconds limit);
    // Counts lines containing `text` seen so far.
    std::size_t count_lines(const std::string& text);
    std::string output();
    // The exit status (as from waitpid) once the process ended within `limit`;
    // by then what it wrote has been read too (unless something it left
    // behind still holds its output open).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running();
    // Ends the process (and its group when it has one).
    void kill_all();

  private:
    pid_t pid_ = -1;
    bool own_group_ = false;
    bool reaped_ = false;
    int status_ = 0;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool output_ended_ = false;
};

}  // namespace kelvra::testing
