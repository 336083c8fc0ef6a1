#pragma once
// A real kelvra-ai-core on a private data folder, for black-box tests.
//
//     CoreFixture core;                 // temp LOCALAPPDATA, config on a free port
//     ASSERT_TRUE(core.start());        // spawns build/bin/kelvra-ai-core, waits until it serves
//     CoreResponse r = core.call("core.status");
//     ASSERT_TRUE(core.stop());         // "core.shutdown", waits for exit code 0
//
// The destructor kills a Core that is still running and removes the folder.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_config.h"
#include "protocol/wire_protocol.h"

namespace kelvra::testing {

// build/bin/kelvra-ai-core.
std::string core_binary_path();

// A loopback port that was free a moment ago (bound to port 0 and released).
uint16_t free_loopback_port();

// Raises this process's descriptor limit (which a Core it starts inherits)
// to at least `needed` when the hard limit allows; false when it does not.
bool allow_descriptors(uint64_t needed);

// Whether process `pid` exists and has not ended (a zombie has).
bool still_running(pid_t pid);

// A grant document `id` over `root` that may read "src" and nothing more.
nlohmann::json read_only_grant(const std::string& id, const std::string& root);
// A task draft `task_id` bound to revision 1 of `grant_id` that asks only to
// read.
nlohmann::json read_only_draft(const std::string& task_id, const std::string& grant_id);

struct ProgramRun {
    int exit_code = -1;  // -1 when it did not end normally
    std::string out;
    std::string err;
};

class CoreFixture {
  public:
    // Creates the temporary LOCALAPPDATA and writes a default configuration
    // whose `listenPort` is a free loopback port.
    CoreFixture();
    ~CoreFixture();
    CoreFixture(const CoreFixture&) = delete;
    CoreFixture& operator=(const CoreFixture&) = delete;

    const std::string& localappdata() const { return localappdata_; }
    // LOCALAPPDATA/Kelvra-AI.
    std::string data_root() const { return localappdata_ + "/Kelvra-AI"; }
    // A path under the data root, e.g. "logs/core.log".
    std::string path(std::string_view relative) const;
    // The whole file, or nullopt when it cannot be read.
    std::optional<std::string> read_file(std::string_view relative) const;
    void write_file(std::string_view relative, std::string_view content) const;

    // The configuration as the file says now.
    CoreConfig config() const;
    void write_config(const CoreConfig& config) const;
    // The port clients use (the file's `listenPort`).
    uint16_t port() const { return config().listenPort; }
    std::string token() const;

    // Runs the Core through this program line from now on (an absolute
    // program path first), which must execute it in its own process: the
    // pid stays the Core's.
    void run_through(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
    // Starts the Core without arguments and waits until it answers
    // "core.health" (or fails when it ends first or takes too long).
    ::testing::AssertionResult start();
    // Starts the program with `args` without waiting for anything.
    pid_t spawn(const std::vector<std::string>& args);
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // One request with the owner token over a fresh connection.
    CoreResponse call(std::string_view method, const nlohmann::json& params = nullptr);
    CoreResponse call_with_token(std::string_view token, std::string_view method,
                                 const nlohmann::json& params = nullptr,
                                 std::string_view id = "t-1");
    // The owner's requests as the desktop program makes them. `ok` fails the
    // test unless the call succeeds and answers its result (JSON null when
    // refused); `fails` fails the test unless the call is refused and
    // answers the error.
    nlohmann::json ok(std::string_view method, const nlohmann::json& params = nullptr);
    CoreError fails(std::string_view method, const nlohmann::json& params = nullptr);
    // The confirmation MAC over `challenge_id`, from the secret file read afresh.
    std::string mac_for(const std::string& challenge_id) const;
    // "approval.challenge.confirm" with the challenge and the MAC given.
    CoreResponse confirm(const std::string& challenge_id, const std::string& mac);
    // The owner approves a grant action: challenge, MAC, confirmation.
    void approve(const std::string& action, const std::string& grant_id, uint64_t revision);
    // The audit journal's records in order; none when it does not exist.
    std::vector<nlohmann::json> audit_records() const;

    // How long a call waits for each read or write (15 s unless changed).
    void set_io_timeout(std::chrono::milliseconds timeout) { io_timeout_ = timeout; }
    // Writes `bytes` (and half-closes when asked), then reads until the Core
    // closes. Answers everything the Core sent.
    std::string exchange_raw(std::string_view bytes, bool half_close = true);

    // "core.shutdown", then waits for the process to end with exit code 0.
    ::testing::AssertionResult stop();
    // Waits for the started Core to end; answers its exit code (-1 if killed
    // or still running after `limit`).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Ends the Core without its stop sequence.
    void kill_hard();

    // Runs the program with `args` in this data folder to completion.
    ProgramRun run(const std::vector<std::string>& args) const;

    // The Core log as lines.
    std::vector<std::string> log_lines() const;

  private:
    std::string localappdata_;
    std::vector<std::string> launcher_;
    pid_t pid_ = -1;
    int run_count_ = 0;
    std::chrono::milliseconds io_timeout_{15000};
};

// The AUTH_DENIED lines of a Core log and the refusals they stand for
// together (" refusals=N" names more than one).
struct LoggedRefusals {
    std::size_t lines = 0;
    uint64_t refusals = 0;
};
LoggedRefusals logged_refusals(const std::vector<std::string>& log_lines);

// Parses one reply line; fails the test when it is not a response.
CoreResponse parse_reply(const std::string& line);

// Everything the peer of connection `fd` sends until it closes (or the
// connection's timeout ends the wait).
std::string read_until_closed(int fd);

// A test that talks to one Core, with the fixture's owner requests under
// their short names. `workspace_` is the folder the test grants; each test
// chooses and creates it.
class CoreMethodTest : public ::testing::Test {
  protected:
    nlohmann::json ok(std::string_view method, const nlohmann::json& params = nullptr) {
        return core_.ok(method, params);
    }
    CoreError fails(std::string_view method, const nlohmann::json& params = nullptr) {
        return core_.fails(method, params);
    }
    std::string mac_for(const std::string& challenge_id) const {
        return core_.mac_for(challenge_id);
    }
    CoreResponse confirm(const std::string& challenge_id, const std::string& mac) {
        return core_.confirm(challenge_id, mac);
    }
    void approve(const std::string& action, const std::string& grant_id, uint64_t revision) {
        core_.approve(action, grant_id, revision);
    }
    std::vector<nlohmann::json> audit_records() const { return core_.audit_records(); }

    CoreFixture core_;
    std::string workspace_;
};

// Grant g1 over `workspace` (its "src" readable), activated by the owner,
// and task t1 bound to the active revision that asks only to read.
void grant_with_read_task(CoreFixture& core, const std::string& workspace);

// Every regular file's length below `folder`, links not followed.
uint64_t bytes_below(const std::string& folder);

// Something the Core grants for a while, such as a running task's session,
// whose lease is not renewed: `take` is called again once what it answered
// is older than `age` (counted from before the call), so a test that works
// through many calls never outlasts the lease however slow the machine.
// `take` gets the number of the take (1, 2, ...).
template <typename T>
class TakenByAge {
  public:
    TakenByAge(std::function<T(int)> take, std::chrono::steady_clock::duration age)
        : take_(std::move(take)), age_(age) {}
    const T& get() {
        if (!held_ || std::chrono::steady_clock::now() - taken_ >= age_) retake();
        return *held_;
    }
    // Takes a fresh one now (the one held was spent).
    const T& retake() {
        taken_ = std::chrono::steady_clock::now();
        held_ = take_(++takes_);
        return *held_;
    }

  private:
    std::function<T(int)> take_;
    std::chrono::steady_clock::duration age_;
    std::chrono::steady_clock::time_point taken_;
    std::optional<T> held_;
    int takes_ = 0;
};

// Runs `body` in a child process after `enter` (which makes the child's
// namespaces) worked; answers the child's exit code, -2 when `enter` failed
// and -1 when the child did not end normally. gtest's checks in the child
// do not reach the test: `body` answers what it found as its exit code.
int in_child_process(const std::function<bool()>& enter, const std::function<int()>& body);

// Waits until the Core stops itself at the step KELVRA_STOP_AT names (or
// ends); a bound only a hang reaches. The stop stays to be seen again until
// the Core is continued (SIGCONT).
::testing::AssertionResult wait_stopped(pid_t pid);

// Whole-file writes and reads for workspace files; the folders are made.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// Creates `levels` folders of `name` below `base`, one inside the other, by
// descriptor: the whole path may be longer than the system's path limit.
// Answers the path below `base`.
std::string make_deep_folders(const std::string& base, const std::string& name, int levels);

// Runs `fn` with the descriptor of `base/relative` (a folder), reached by
// descriptor one component at a time.
void at_folder(const std::string& base, const std::string& relative,
               const std::function<void(int)>& fn);

}  // namespace kelvra::testing
