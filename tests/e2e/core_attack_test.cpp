// Another local user attacks a real Core: costly request lines, connection
// churn, connections held open. The attacker runs as `nobody` (setpriv) with
// no token and no access to the data folder; the owner's calls are made by
// the Core's own command-line client, with the clients' 3 s limit, and must
// all be answered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "core/connection_loop.h"
#include "core_fixture_support.h"
#include "protocol/socket_io.h"

extern char** environ;

namespace kelvra::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// kelvra-test-attacker running as nobody; its standard input ends it early
// (hold), its standard output is its report.
class Attacker {
  public:
    explicit Attacker(const std::vector<std::string>& args) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<std::string> storage{"setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups",
                                         std::string(KELVRA_BIN_DIR) + "/kelvra-test-attacker"};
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

// The number after `key=` in an attacker's report.
long reported(const std::string& report, const std::string& key) {
    const auto at = report.find(key + "=");
    return at == std::string::npos ? -1 : std::stol(report.substr(at + key.size() + 1));
}

// The peak memory of process `pid` (VmHWM), in bytes.
uint64_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

bool allow_descriptors(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
        limit.rlim_cur = needed;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    }
    return true;
}

// The owner's `kelvra-ai-core --status` calls while `attacker` runs (at
// least one); each failure is reported. Answers how many were made.
int owner_calls_while(CoreFixture& core, Attacker& attacker) {
    int calls = 0;
    do {
        const ProgramRun status = core.run({"--status"});
        ++calls;
        EXPECT_EQ(status.exit_code, 0) << "owner call " << calls << ": " << status.err;
    } while (attacker.running() && calls < 1000);
    return calls;
}

constexpr uint64_t kMemoryBound = 256u << 20;

// Wrong-token lines that fill the 1 MiB line with numbers cost the Core one
// pass over their bytes and no memory beyond a fixed pool; the owner's lines
// go first. A Core that parsed each such line in full before comparing its
// token, and answered lines first come first served, let 32 such loops
// push the owner's calls past the clients' limit and grow to 650 MB, and
// 1,100 loops made every owner call fail.
TEST(CoreAttack, CostlyLinesFromAnotherUserLeaveTheOwnerAnswered) {
    ASSERT_EQ(::geteuid(), 0u) << "the attacker runs as nobody, which needs root, as CI runs";
    ASSERT_TRUE(allow_descriptors(2 * kMaxOpenConnections + kReservedDescriptors + 2048));
    for (const int loops : {32, 1100}) {
        CoreFixture core;
        ASSERT_TRUE(core.start());
        Attacker flood({"flood", std::to_string(core.port()), std::to_string(loops), "8"});
        ASSERT_TRUE(flood.started());
        const int calls = owner_calls_while(core, flood);
        const std::string report = flood.finish();
        EXPECT_GT(reported(report, "refused"), 0) << loops << " loops: " << report;
        if (loops == 32) {
            // Within the pool every line is read and refused.
            EXPECT_EQ(reported(report, "refused"), reported(report, "lines")) << report;
        }
        EXPECT_LT(peak_memory(core.pid()), kMemoryBound) << loops << " loops";
        EXPECT_TRUE(core.call("core.health").ok);
        EXPECT_TRUE(core.stop());
        // Every refusal is accounted for in the log.
        EXPECT_GE(logged_refusals(core.log_lines()).refusals,
                  static_cast<uint64_t>(reported(report, "refused")));
        RecordProperty("owner_calls_" + std::to_string(loops), calls);
    }
}

// Another user opening and closing tens of thousands of connections a second
// neither displaces the owner's connection nor keeps it out. A client that
// read the whole connection table before sending took long enough that the
// Core closed its connection as the longest waiting.
TEST(CoreAttack, ConnectionChurnFromAnotherUserLeavesTheOwnerAnswered) {
    ASSERT_EQ(::geteuid(), 0u) << "the attacker runs as nobody, which needs root, as CI runs";
    CoreFixture core;
    ASSERT_TRUE(core.start());
    Attacker first({"churn", std::to_string(core.port()), "8"});
    Attacker second({"churn", std::to_string(core.port()), "8"});
    ASSERT_TRUE(first.started() && second.started());
    owner_calls_while(core, first);
    EXPECT_GT(reported(first.finish(), "connections"), 0);
    EXPECT_GT(reported(second.finish(), "connections"), 0);
    EXPECT_TRUE(core.stop());
}

// Past the bound of open connections, another user's connections displace
// only their own: the owner's connection that has waited longest stays.
TEST(CoreAttack, AnotherUsersHeldConnectionsNeverDisplaceTheOwners) {
    ASSERT_EQ(::geteuid(), 0u) << "the attacker runs as nobody, which needs root, as CI runs";
    ASSERT_TRUE(allow_descriptors(2 * kMaxOpenConnections + kReservedDescriptors + 2048));
    CoreFixture core;
    ASSERT_TRUE(core.start());
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(core.port()));
    ASSERT_TRUE(address);
    auto owner = connect_with_timeout(*address, 60s);
    ASSERT_TRUE(owner);
    const std::string line = R"({"id":"held","token":")" + core.token() +
                             R"(","method":"core.health"})"
                             "\n";
    ASSERT_TRUE(send_all(owner->get(), line.substr(0, 10)));

    const int count = static_cast<int>(kMaxOpenConnections) + 100;
    Attacker holder({"hold", std::to_string(core.port()), std::to_string(count), "120"});
    ASSERT_TRUE(holder.started());
    EXPECT_EQ(reported(holder.read_line(), "held"), count);
    // The owner's other calls get in beside them.
    EXPECT_EQ(core.run({"--status"}).exit_code, 0);
    // The owner's first connection is still there, and its line is answered.
    ASSERT_TRUE(send_all(owner->get(), line.substr(10)));
    set_io_timeouts(owner->get(), 60s);
    auto reply = read_line(owner->get(), 1 << 20);
    ASSERT_TRUE(reply) << "the owner's connection was closed: " << reply.error();
    const CoreResponse answered = parse_reply(*reply);
    EXPECT_TRUE(answered.ok) << *reply;
    EXPECT_EQ(answered.id, "held");
    holder.finish();
    EXPECT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::test
