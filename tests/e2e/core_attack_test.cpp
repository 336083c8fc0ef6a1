// Another local user attacks a real Core: costly request lines, connection
// churn, connections held open. The attacker runs as `nobody` (setpriv) with
// no token and no access to the data folder; the owner's calls are made by
// the Core's own command-line client, with the clients' 3 s limit, and must
// all be answered.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/needs_root.h"
#include "core/connection_loop.h"
#include "core_fixture_support.h"
#include "protocol/socket_io.h"
#include "tests/attacker/attacker_process.h"

namespace kelvra::testing {
namespace {

using attacker::Attacker;
using attacker::BusyLoops;
using attacker::peak_memory;
using attacker::reported;

using namespace std::chrono_literals;

std::string attacker_binary() {
    return std::string(KELVRA_BIN_DIR) + "/kelvra-test-attacker";
}

// The owner's `kelvra-ai-core --status` calls while any of `attackers` runs
// (at least one); each failure is reported. Answers how many were made.
int owner_calls_while(CoreFixture& core, const std::vector<Attacker*>& attackers) {
    int calls = 0;
    const auto attacking = [&] {
        bool any = false;
        for (Attacker* a : attackers) any = a->running() || any;
        return any;
    };
    do {
        const ProgramRun status = core.run({"--status"});
        ++calls;
        EXPECT_EQ(status.exit_code, 0) << "owner call " << calls << ": " << status.err;
    } while (attacking() && calls < 1000);
    return calls;
}

int owner_calls_while(CoreFixture& core, Attacker& attacker) {
    return owner_calls_while(core, std::vector<Attacker*>{&attacker});
}

constexpr uint64_t kMemoryBound = 256u << 20;

// A Core built with AddressSanitizer keeps freed memory in quarantine (256
// MiB by default) and runs its parsing many times slower: its peak memory
// says nothing of the Core's, and the heaviest flood only measures the
// sanitizer. Its tests still run every attack below at the lighter load.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Wrong-token lines that fill the 1 MiB line with numbers cost the Core one
// pass over their bytes and no memory beyond a fixed pool; the owner's lines
// go first. A Core that parsed each such line in full before comparing its
// token, and answered lines first come first served, let 32 such loops
// push the owner's calls past the clients' limit and grow to 650 MB, and
// 1,100 loops made every owner call fail.
TEST(CoreAttack, CostlyLinesFromAnotherUserLeaveTheOwnerAnswered) {
    KELVRA_SKIP_UNLESS_ROOT("run the attacker as nobody");
    ASSERT_TRUE(allow_descriptors(2 * kMaxOpenConnections + kReservedDescriptors + 2048));
    for (const int loops : {32, 1100}) {
        if (kSanitized && loops > 32) continue;
        SCOPED_TRACE(std::to_string(loops) + " loops");
        CoreFixture core;
        ASSERT_TRUE(core.start());
        Attacker flood(attacker_binary(),
                       {"flood", std::to_string(core.port()), std::to_string(loops), "8"});
        ASSERT_TRUE(flood.started());
        const int calls = owner_calls_while(core, flood);
        const std::string report = flood.finish();
        EXPECT_GT(reported(report, "lines"), 0) << report;
        if (loops == 32) {
            // Within the pool every line is read and refused.
            EXPECT_GT(reported(report, "refused"), 0) << report;
            EXPECT_EQ(reported(report, "refused"), reported(report, "lines")) << report;
        }
        // Past it, the lines that waited longest are closed unanswered:
        // whether any completes first depends only on how the processors
        // are shared (at rest the first pool's worth, beside busy loops
        // often none), so that row counts no refusals.
        if (!kSanitized) {
            EXPECT_LT(peak_memory(core.pid()), kMemoryBound) << loops << " loops";
        }
        EXPECT_TRUE(core.call("core.health").ok);
        EXPECT_TRUE(core.stop());
        // Every refusal is accounted for in the log.
        EXPECT_GE(logged_refusals(core.log_lines()).refusals,
                  static_cast<uint64_t>(reported(report, "refused")));
        RecordProperty("owner_calls_" + std::to_string(loops), calls);
    }
}

// One or two processes of another user connecting as fast as they can
// without waiting for the handshakes, each keeping its newest 2,000
// connections and closing the oldest (reset, or an ordinary close), fill the
// Core's queue of new connections unless the Core takes them in faster than
// they are made: then the owner's connection is dropped from the full queue
// and the client gives up after its 450 ms connect limit ("Connection timed
// out"). A Core that asked the kernel for each connection's user and read
// each reset connection as a failed line fell behind; one that asked for
// every closed one too, and woke a worker to answer it, fell behind a single
// closing process on a busy machine. How far behind depends on the CPU the
// Core gets, so the rows run beside 16 busy loops, as on a loaded machine.
TEST(CoreAttack, ConnectionChurnFromAnotherUserLeavesTheOwnerAnswered) {
    KELVRA_SKIP_UNLESS_ROOT("run the attacker as nobody");
    struct Row {
        int processes;
        const char* closing;  // "reset" (RST) or "close" (FIN)
        int busy_loops;
    };
    const Row rows[] = {
        {1, "reset", 0}, {1, "reset", 16}, {1, "close", 16}, {2, "reset", 16}, {2, "close", 16},
    };
    for (const Row& row : rows) {
        const std::string form = std::to_string(row.processes) + " process(es), " + row.closing +
                                 ", beside " + std::to_string(row.busy_loops) + " busy loops";
        SCOPED_TRACE(form);
        CoreFixture core;
        ASSERT_TRUE(core.start());
        std::vector<std::unique_ptr<Attacker>> churns;
        std::vector<Attacker*> running;
        for (int i = 0; i < row.processes; ++i) {
            churns.push_back(std::make_unique<Attacker>(
                attacker_binary(), std::vector<std::string>{"churn", std::to_string(core.port()),
                                                            "2000", "10", row.closing}));
            ASSERT_TRUE(churns.back()->started());
            running.push_back(churns.back().get());
        }
        int calls = 0;
        {
            const BusyLoops busy(row.busy_loops);
            calls = owner_calls_while(core, running);
        }
        for (auto& churn : churns) EXPECT_GT(reported(churn->finish(), "connections"), 0);
        EXPECT_TRUE(core.call("core.health").ok);
        EXPECT_TRUE(core.stop());
        RecordProperty("owner_calls, " + form, calls);
    }
}

// Past the bound of open connections, another user's connections displace
// only their own: the owner's connection that has waited longest stays.
TEST(CoreAttack, AnotherUsersHeldConnectionsNeverDisplaceTheOwners) {
    KELVRA_SKIP_UNLESS_ROOT("run the attacker as nobody");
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
    Attacker holder(attacker_binary(),
                    {"hold", std::to_string(core.port()), std::to_string(count), "120"});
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

// The descriptors process `pid` holds open now (0 once it is gone).
long open_descriptors(pid_t pid) {
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (folder == nullptr) return 0;
    long count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count;
}

// The soft descriptor limit process `pid` runs with (0 when unknown).
long descriptor_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        long soft = 0;
        fields >> soft;
        return soft;
    }
    return 0;
}

// The most descriptors a process held, counted again and again from the
// watch's start until `most` is asked.
class DescriptorWatch {
  public:
    explicit DescriptorWatch(pid_t pid)
        : thread_([this, pid] {
              while (!stop_.load()) {
                  const long now = open_descriptors(pid);
                  most_.store(std::max(most_.load(), now));
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~DescriptorWatch() { (void)most(); }
    long most() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return most_.load();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> most_{0};
    std::thread thread_;
};

// The soft descriptor limit of the programs this process starts while it
// lives (the hard limit unchanged).
class SoftDescriptorLimit {
  public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        saved_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0;
        rlimit lowered = before_;
        lowered.rlim_cur = soft;
        if (saved_) saved_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftDescriptorLimit() {
        if (saved_) (void)::setrlimit(RLIMIT_NOFILE, &before_);
    }
    bool set() const { return saved_; }

  private:
    rlimit before_{};
    bool saved_ = false;
};

// Another user holding 16,000 silent connections, opening again each one
// the Core closes, and churning with ordinary closes beside them, never
// takes the descriptors the Core keeps for its own files. Started with the
// soft limit a desktop session gives (1,024, which the Core raises to what
// its bounds need), the Core holds no more than that limit less its reserve
// beside what it holds at rest, and the owner's task update, replacement
// and checkpoint verification all answer. A Core that let its accepting
// threads fill a second queue while the loop placed the first reached its
// whole limit, and the owner's calls failed with "Too many open files"
// (file reads even answered that the grant was not active).
TEST(CoreAttack, AnotherUsersConnectionsNeverTakeTheDescriptorsTheCoreKeeps) {
    KELVRA_SKIP_UNLESS_ROOT("run the attacker as nobody");
    constexpr int kHeld = 16000;
    constexpr int kChurnKept = 2000;
    // The attacker opens its connections under this process's hard limit.
    ASSERT_TRUE(allow_descriptors(kHeld + kChurnKept + 256))
        << "the hard descriptor limit leaves no room for the attack";
    CoreFixture core;
    // The owner's connections may wait behind the attacker's in the
    // listener's queue: only a hang reaches this.
    core.set_io_timeout(120s);
    const std::string workspace =
        std::filesystem::canonical(core.localappdata()).string() + "/workspace";
    write_bytes(workspace + "/src/a.txt", "first\n");
    {
        const SoftDescriptorLimit desktop(1024);
        ASSERT_TRUE(desktop.set());
        ASSERT_TRUE(core.start());
    }
    const long limit = descriptor_limit(core.pid());
    ASSERT_GT(limit, static_cast<long>(kReservedDescriptors));
    core.ok("guard.grant.stage",
            {{"grant",
              {{"schemaVersion", 1},
               {"grantId", "g1"},
               {"root", workspace},
               {"readablePaths", {"."}},
               {"writablePaths", {"."}},
               {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
    core.approve("GRANT_ACTIVATE", "g1", 1);
    nlohmann::json notes = read_only_draft("notes", "g1");
    notes["grantRevision"] = 2;
    uint64_t notes_revision = core.ok("task.create", {{"task", notes}}).value("revision", 0u);
    const long at_rest = open_descriptors(core.pid());

    const std::string port = std::to_string(core.port());
    Attacker besieger(attacker_binary(), {"besiege", port, std::to_string(kHeld), "20"});
    Attacker churn(attacker_binary(), {"churn", port, std::to_string(kChurnKept), "20", "close"});
    ASSERT_TRUE(besieger.started());
    ASSERT_TRUE(churn.started());
    DescriptorWatch watch(core.pid());
    int rounds = 0;
    do {
        ++rounds;
        SCOPED_TRACE("round " + std::to_string(rounds));
        const nlohmann::json updated =
            core.ok("task.update", {{"taskId", "notes"}, {"expectedRevision", notes_revision}});
        notes_revision = updated.value("revision", notes_revision);
        // A replacement in a task of its own, then its checkpoint verified.
        const std::string id = "edit-" + std::to_string(rounds);
        core.ok("task.create",
                {{"task",
                  {{"taskId", id},
                   {"title", "Edit one file"},
                   {"objective", "Change a line"},
                   {"grantId", "g1"},
                   {"grantRevision", 2},
                   {"requestedCapabilities", {"repository.write", "repository.read"}}}}});
        core.ok("task.lifecycle.ready", {{"taskId", id}, {"expectedRevision", 1}});
        const std::string session =
            core.ok("executor.session.claim", {{"taskId", id}, {"expectedRevision", 2}})
                .value("sessionId", "");
        core.ok("task.lifecycle.running",
                {{"taskId", id}, {"expectedRevision", 2}, {"sessionId", session}});
        const nlohmann::json replaced =
            core.ok("executor.mutation.file.replace.once", {{"taskId", id},
                                                            {"expectedRevision", 3},
                                                            {"sessionId", session},
                                                            {"path", "src/a.txt"},
                                                            {"content", id + "\n"}});
        const std::string checkpoint =
            replaced.is_object() ? replaced["checkpoint"].value("checkpointId", "") : "";
        core.ok("checkpoint.verify", {{"checkpointId", checkpoint}});
    } while ((besieger.running() || churn.running()) && rounds < 500 && !HasFailure());
    const long most = watch.most();
    EXPECT_GT(reported(besieger.finish(), "reopened"), 0);
    EXPECT_GT(reported(churn.finish(), "connections"), 0);
    // What the owner's calls in flight open beside what the Core holds at
    // rest, well within the reserve.
    constexpr long kOwnersCallsInFlight = 64;
    EXPECT_LE(most,
              limit - static_cast<long>(kReservedDescriptors) + at_rest + kOwnersCallsInFlight)
        << "limit " << limit << ", at rest " << at_rest;
    RecordProperty("most_descriptors", static_cast<int>(most));
    RecordProperty("owner_rounds", rounds);
    EXPECT_TRUE(core.call("core.health").ok);
    EXPECT_TRUE(core.stop());
}

// Another user who holds the configured port and the 19 after it before the
// Core starts, listening on them or only bound to them, does not keep it
// from starting: the kernel picks a free port, saved where the clients read
// it. The old Core ended its start with "no owner-scoped loopback port is
// available" (for bound-only ports still after it learned to see listeners:
// the kernel names no holder of a port that is only bound).
TEST(CoreAttack, AnotherUsersPortsOnEveryCandidateLeaveTheCoreStarting) {
    KELVRA_SKIP_UNLESS_ROOT("run the attacker as nobody");
    for (const std::string mode : {"squat", "bind"}) {
        SCOPED_TRACE(mode);
        CoreFixture core;
        // Another program of this machine may hold one of the 20 ports (a
        // parallel test's Core, say): the attack is then moved to other
        // ports until it holds all 20, so the checks below always run. The
        // ports lie below the kernel's range for outgoing connections, which
        // parallel tests that open thousands of connections fill.
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> below_outgoing(20000, 32000);
        std::optional<Attacker> holder;
        for (int attempt = 0; attempt < 50 && !holder; ++attempt) {
            CoreConfig config = core.config();
            config.listenPort = static_cast<uint16_t>(below_outgoing(random));
            core.write_config(config);
            holder.emplace(attacker_binary(), std::vector<std::string>{
                                                  mode, std::to_string(core.port()), "20", "120"});
            ASSERT_TRUE(holder->started());
            const long bound = reported(holder->read_line(), "bound");
            if (bound != 20) {
                std::printf(
                    "[ note ] %s: only %ld of the 20 ports from %u could be held; "
                    "trying other ports\n",
                    mode.c_str(), bound, static_cast<unsigned>(core.port()));
                holder->finish();
                holder.reset();
            }
        }
        ASSERT_TRUE(holder) << "no 20 free loopback ports in a row were found";
        const uint16_t configured = core.port();
        ASSERT_TRUE(core.start());
        const uint16_t chosen = core.port();
        EXPECT_TRUE(chosen < configured || chosen >= configured + 20) << chosen;
        bool logged = false;
        for (const std::string& line : core.log_lines()) {
            logged |=
                line.ends_with("\tPORT_RECOVERY\tselected fallback port " + std::to_string(chosen));
        }
        EXPECT_TRUE(logged);
        EXPECT_EQ(core.run({"--status"}).exit_code, 0);
        EXPECT_TRUE(core.call("core.health").ok);
        holder->finish();
        EXPECT_TRUE(core.stop());
    }
}

}  // namespace
}  // namespace kelvra::testing
