// The Core's runtime files, durable writes and connection handling against
// the faults that outside checks found: racing starts over a stale lock,
// FIFOs at data-folder paths, clients that trickle or never write, a flood of
// connections, settings updated while clients read the configuration.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/needs_root.h"
#include "core/connection_loop.h"
#include "core_fixture_support.h"
#include "protocol/core_config.h"
#include "protocol/socket_io.h"

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Only a hang reaches these.
constexpr auto kHangBound = 60s;

std::size_t count_of(const std::vector<std::string>& lines, std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

bool log_has(const CoreFixture& core, std::string_view part) {
    return count_of(core.log_lines(), part) > 0;
}

// Threads of a process, from /proc/<pid>/status.
int thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

UniqueFd connect_to(uint16_t port) {
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
    if (!address) return UniqueFd();
    auto fd = connect_with_timeout(*address, 5000ms);
    return fd ? std::move(*fd) : UniqueFd();
}

// A start spawned by a test, killed and reaped when the test is done with
// it, whichever way the test ends.
class SpawnedStart {
  public:
    explicit SpawnedStart(pid_t pid) : pid_(pid) {}
    ~SpawnedStart() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SpawnedStart(const SpawnedStart&) = delete;
    SpawnedStart& operator=(const SpawnedStart&) = delete;

    pid_t pid() const { return pid_; }
    bool ended() const { return ended_; }
    int status() const { return status_; }
    // Reaps the process once it has ended; answers whether it has.
    bool poll() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }

  private:
    pid_t pid_;
    bool ended_ = false;
    int status_ = 0;
};

TEST(CoreOwnerLock, TwoStartsOverAStaleLockLeaveExactlyOneServing) {
    constexpr int kRounds = 200;
    CoreFixture core;
    ASSERT_TRUE(core.start());
    core.kill_hard();  // leaves a stale lock behind
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // All rounds share one log, and a pid comes back once its process
        // is reaped: a round is judged by the lines it added only.
        const std::size_t lines_before = core.log_lines().size();
        const auto added = [&] {
            std::vector<std::string> lines = core.log_lines();
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(lines_before, lines.size())));
            return lines;
        };
        SpawnedStart starts[] = {SpawnedStart(core.spawn({})), SpawnedStart(core.spawn({}))};
        for (const SpawnedStart& start : starts) ASSERT_GT(start.pid(), 0);
        // Each start either ends or announces that it serves; wait for both.
        bool serving[2] = {false, false};
        const auto deadline = Clock::now() + kHangBound;
        for (;;) {
            const auto lines = added();
            bool all_known = true;
            for (int i = 0; i < 2; ++i) {
                starts[i].poll();
                serving[i] =
                    count_of(lines,
                             "\tCORE_STARTED\tpid=" + std::to_string(starts[i].pid()) + " ") > 0;
                all_known = all_known && (starts[i].ended() || serving[i]);
            }
            if (all_known || Clock::now() > deadline) break;
            std::this_thread::sleep_for(2ms);
        }
        int serving_count = 0;
        for (int i = 0; i < 2; ++i) {
            if (serving[i] && !starts[i].ended()) {
                ++serving_count;
            } else {
                EXPECT_FALSE(serving[i]) << "a start that served has ended";
                EXPECT_TRUE(starts[i].ended());
                EXPECT_TRUE(WIFEXITED(starts[i].status()) && WEXITSTATUS(starts[i].status()) == 0)
                    << starts[i].status();
            }
        }
        const auto lines = added();
        ASSERT_EQ(serving_count, 1);
        EXPECT_EQ(count_of(lines, "\tCORE_STARTED\t"), 1u);
        EXPECT_EQ(count_of(lines, "\tRECOVERY\tstale owner lock removed"), 1u);
        EXPECT_EQ(count_of(lines, "\tCORE_FATAL\t"), 0u);
        // The serving start is killed as the round ends: the lock stays
        // behind, stale, for the next round.
    }
}

TEST(CoreOwnerLock, ALockNamingALiveCoreOfAnotherFolderIsStale) {
    CoreFixture other;
    ASSERT_TRUE(other.start());
    CoreFixture core;
    core.write_file("runtime/core.lock", std::to_string(other.pid()));
    ASSERT_TRUE(core.start());
    EXPECT_TRUE(log_has(core, "\tRECOVERY\tstale owner lock removed"));
    EXPECT_EQ(core.read_file("runtime/core.lock"), std::to_string(core.pid()));
    EXPECT_TRUE(core.stop());
    EXPECT_TRUE(other.call("core.health").ok);
    EXPECT_TRUE(other.stop());
}

TEST(CoreOwnerLock, ASecondStartBesideALiveCoreWritesNothing) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    // A log past its limit and a configuration save in flight: both belong
    // to the running Core, and the second start must leave them.
    {
        std::ofstream log(core.path("logs/core.log"), std::ios::app);
        log << std::string(5 << 20, 'x') << '\n';
    }
    std::filesystem::rename(core.path("config/core.json"), core.path("config/core.json.new"));
    const ProgramRun second = core.run({});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_FALSE(std::filesystem::exists(core.path("logs/core.log.1")));
    EXPECT_FALSE(std::filesystem::exists(core.path("config/core.json")));
    std::filesystem::rename(core.path("config/core.json.new"), core.path("config/core.json"));
    EXPECT_TRUE(core.stop());
}

TEST(CoreDataFolder, FifosAtTheCoresFilesNeverHangIt) {
    {
        SCOPED_TRACE("logs/core.log: the Core serves without its log");
        CoreFixture core;
        std::filesystem::create_directories(core.path("logs"));
        ASSERT_EQ(::mkfifo(core.path("logs/core.log").c_str(), 0600), 0);
        ASSERT_TRUE(core.start());
        EXPECT_TRUE(core.call("core.status").ok);
        EXPECT_TRUE(core.stop());
    }
    {
        const char* relative = "runtime/state.json.new";
        SCOPED_TRACE(relative);
        CoreFixture core;
        std::filesystem::create_directories(core.path("runtime"));
        ASSERT_EQ(::mkfifo(core.path(relative).c_str(), 0600), 0);
        const ProgramRun run = core.run({});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(core.path(relative) + ": not a regular file"), std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(core.path("runtime/core.lock")));
    }
    {
        SCOPED_TRACE("config and grant store names of a running Core");
        CoreFixture core;
        ASSERT_TRUE(core.start());
        ASSERT_EQ(::mkfifo(core.path("config/core.json.new").c_str(), 0600), 0);
        CoreResponse refused = core.call("config.update", {{"preferredProfile", "base"}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error->code, "INVALID_CONFIG");
        EXPECT_EQ(refused.error->message,
                  "cannot stage Core config: " + core.path("config/core.json.new") +
                      ": not a regular file");
        std::filesystem::remove(core.path("config/core.json.new"));

        // A backup the configuration cannot write is skipped.
        std::filesystem::remove(core.path("config/core.json.bak"));
        ASSERT_EQ(::mkfifo(core.path("config/core.json.bak").c_str(), 0600), 0);
        EXPECT_TRUE(core.call("config.update", {{"preferredProfile", "boost"}}).ok);
        EXPECT_EQ(core.config().preferredProfile, "boost");

        const std::string grant_backup = core.path("guard/workspace-grants.json.bak");
        std::filesystem::remove(grant_backup);
        ASSERT_EQ(::mkfifo(grant_backup.c_str(), 0600), 0);
        std::filesystem::create_directories(core.localappdata() + "/work/src");
        CoreResponse staged =
            core.call("guard.grant.stage", {{"grant",
                                             {{"schemaVersion", 1u},
                                              {"grantId", "g1"},
                                              {"root", core.localappdata() + "/work"},
                                              {"readablePaths", {"src"}},
                                              {"allowedCapabilities", {"repository.read"}}}}});
        // The grant store moves it aside and goes on.
        ASSERT_TRUE(staged.ok) << staged.error->message;
        EXPECT_TRUE(log_has(core, "\tRECOVERY\tgrant store backup was not a regular file: " +
                                      grant_backup + " moved to " + grant_backup + ".aside-"));
        EXPECT_TRUE(core.stop());  // and the stop still ends the process
    }
}

// What the owner (or a fault) leaves where the Core's descriptor goes.
struct DescriptorPlant {
    const char* name;
    std::function<void(const std::string& at, const std::string& outside)> plant;
    std::filesystem::file_type type;
};

// The descriptor is the Core's own file, rewritten at every start: whatever
// else holds its name is moved aside untouched and named, and the start
// goes on.
void expect_moved_aside_at_start(const DescriptorPlant& c) {
    namespace fs = std::filesystem;
    SCOPED_TRACE(c.name);
    CoreFixture core;
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.stop());
    const std::string at = core.path("runtime/descriptor.json");
    const std::string outside = core.localappdata() + "/owner.json";
    std::ofstream(outside) << "the owner's\n";
    c.plant(at, outside);
    ASSERT_TRUE(core.start());
    EXPECT_TRUE(core.call("core.status").ok);
    EXPECT_EQ(fs::symlink_status(at).type(), fs::file_type::regular);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(core.path("runtime"))) {
        if (entry.path().filename().string().starts_with("descriptor.json.aside-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.type);
    EXPECT_EQ(read_bytes(outside), "the owner's\n");
    if (c.type == fs::file_type::directory) {
        EXPECT_TRUE(fs::exists(aside[0] / "kept.txt"));
    }
    EXPECT_TRUE(log_has(core, "\tRECOVERY\tCore descriptor " + at +
                                  " was not a regular file; moved to " + aside[0].string()));
    EXPECT_TRUE(core.stop());
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
}

TEST(CoreDataFolder, AnythingButAFileAtTheDescriptorIsMovedAside) {
    namespace fs = std::filesystem;
    const std::vector<DescriptorPlant> cases = {
        {"link to a file outside",
         [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); },
         fs::file_type::symlink},
        {"dangling link",
         [](const std::string& at, const std::string&) { fs::create_symlink("gone.json", at); },
         fs::file_type::symlink},
        {"FIFO",
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         },
         fs::file_type::fifo},
        {"folder with a file",
         [](const std::string& at, const std::string&) {
             fs::create_directory(at);
             std::ofstream(at + "/kept.txt") << "kept\n";
         },
         fs::file_type::directory},
    };
    for (const DescriptorPlant& c : cases) {
        expect_moved_aside_at_start(c);
        if (HasFailure()) return;
    }
}

TEST(CoreDataFolder, ADeviceAtTheDescriptorIsMovedAside) {
    namespace fs = std::filesystem;
    KELVRA_SKIP_UNLESS_ROOT("make a device node");
    expect_moved_aside_at_start(
        {"character device",
         [](const std::string& at, const std::string&) {
             ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0)
                 << "making a device needs root";
         },
         fs::file_type::character});
}

TEST(CoreConfigUpdate, ClientsReadingTheConfigurationNeverBreakAnUpdate) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    ASSERT_EQ(::setenv("LOCALAPPDATA", core.localappdata().c_str(), 1), 0);
    const std::string token = core.token();
    const uint16_t port = core.port();
    constexpr int kClients = 4;
    constexpr int kUpdates = 60;
    std::atomic<int> refused{0};
    std::atomic<int> unreadable{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kUpdates; ++i) {
                // Every client reads the document before its call, as the
                // command-line client and the desktop program do.
                auto loaded = load_core_config(default_env());
                if (!loaded || loaded->listenPort != port) {
                    unreadable.fetch_add(1);
                    continue;
                }
                UniqueFd fd = connect_to(port);
                const std::string line = serialize_core_request(
                    {"u", token, "config.update", {{"safetyReserveMiB", 512 + c * 100 + i}}});
                (void)send_all(fd.get(), line);
                set_io_timeouts(fd.get(), 20000ms);
                auto reply = read_line(fd.get(), 1 << 20);
                if (!reply || !parse_core_response(*reply) || !parse_core_response(*reply)->ok) {
                    refused.fetch_add(1);
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    EXPECT_TRUE(core.stop());
}

TEST(CoreConfigUpdate, AnEmptyManagedRootLeavesSettingsChangeable) {
    CoreFixture core;
    CoreConfig config = core.config();
    config.managedRoot = "";
    core.write_config(config);
    ASSERT_TRUE(core.start());
    CoreResponse updated = core.call("config.update", {{"preferredProfile", "base"}});
    ASSERT_TRUE(updated.ok) << updated.error->message;
    EXPECT_EQ((*updated.result)["managedRoot"], "");
    EXPECT_EQ(core.config().preferredProfile, "base");
    EXPECT_TRUE(core.call("core.status").ok);
    // The stores stay in the data folder's default managed folder.
    EXPECT_TRUE(std::filesystem::is_directory(core.data_root() + "/managed/checkpoints"));
    EXPECT_TRUE(std::filesystem::is_directory(core.data_root() + "/managed/restore-transactions"));
    EXPECT_TRUE(core.stop());
}

TEST(CoreLog, AHugeRefusedMethodNameAddsOnlyABoundedLine) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    const auto size_before = core.read_file("logs/core.log").value_or("").size();
    const CoreResponse refused =
        core.call_with_token(std::string(64, 'z'), std::string(1000000, 'm'));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->code, "UNAUTHORIZED");
    const auto size_after = core.read_file("logs/core.log").value_or("").size();
    EXPECT_LT(size_after - size_before, 1024u);
    EXPECT_TRUE(log_has(core, "\tAUTH_DENIED\tmethod=mmmm"));
    EXPECT_TRUE(log_has(core, "...(1000000 bytes)"));
    EXPECT_TRUE(core.stop());
}

TEST(CoreConnections, ATricklingClientMeetsTheWholeLineDeadline) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    UniqueFd slow = connect_to(core.port());
    ASSERT_TRUE(slow.valid());
    // A byte every second: every single wait is far below the read time-out,
    // but the line never completes.
    std::string reply;
    const auto give_up = Clock::now() + kHangBound;
    while (reply.find('\n') == std::string::npos && Clock::now() < give_up) {
        (void)send_all(slow.get(), " ");
        std::this_thread::sleep_for(1s);
        char buffer[4096];
        const ssize_t got = ::recv(slow.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_NE(reply.find('\n'), std::string::npos) << "never answered";
    const CoreResponse answered = parse_reply(reply.substr(0, reply.find('\n') + 1));
    ASSERT_TRUE(answered.error.has_value());
    EXPECT_EQ(answered.error->code, "READ_FAILED");
    EXPECT_EQ(answered.error->message, "request line not complete within 30 seconds");
    EXPECT_TRUE(core.stop());
}

TEST(CoreConnections, SilentConnectionsHoldNoThreadAndAreAllAnswered) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    constexpr int kSilent = 300;
    std::vector<UniqueFd> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(connect_to(core.port()));
        ASSERT_TRUE(silent.back().valid()) << i;
    }
    // A request behind them is answered, and lines still to come cost no
    // thread: the Core has its main thread, its accepting threads and its
    // workers only.
    CoreResponse health = core.call("core.health");
    EXPECT_TRUE(health.ok);
    // the workers, the accepting threads, the main thread and the
    // stop-signal thread
    EXPECT_LE(thread_count(core.pid()),
              static_cast<int>(kConnectionWorkerThreads + kAcceptingThreads) + 2);
    // None of the silent ones is dropped: each gets its READ_FAILED answer.
    for (auto& fd : silent) {
        set_io_timeouts(fd.get(), 60000ms);
        auto reply = read_line(fd.get(), 1 << 20);
        ASSERT_TRUE(reply && !reply->empty());
        EXPECT_EQ(parse_reply(*reply).error->code, "READ_FAILED");
    }
    EXPECT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::testing
