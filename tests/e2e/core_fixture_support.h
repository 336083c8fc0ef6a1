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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_config.h"
#include "protocol/wire_protocol.h"

namespace kelvra::test {

// build/bin/kelvra-ai-core.
std::string core_binary_path();

// A loopback port that was free a moment ago (bound to port 0 and released).
uint16_t free_loopback_port();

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
    pid_t pid_ = -1;
    int run_count_ = 0;
    std::chrono::milliseconds io_timeout_{15000};
};

// Parses one reply line; fails the test when it is not a response.
CoreResponse parse_reply(const std::string& line);

}  // namespace kelvra::test
