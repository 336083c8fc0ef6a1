// Start, stop, port fallback, a second start, recovery and the command line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/needs_root.h"
#include "core_fixture_support.h"
#include "protocol/socket_io.h"

namespace kelvra::testing {
namespace {

using nlohmann::json;

bool log_has(const CoreFixture& core, std::string_view fragment) {
    for (const auto& line : core.log_lines()) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

// Holds a loopback port with a listener of our own.
UniqueFd occupy(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 1) != 0) {
        return UniqueFd();
    }
    return fd;
}

TEST(CoreLifecycle, FreshStartCreatesTheRuntimeFiles) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.read_file("runtime/core.lock"), std::to_string(core.pid()));
    EXPECT_EQ(core.token().size(), 64u);
    const json descriptor = json::parse(core.read_file("runtime/descriptor.json").value_or("{}"));
    EXPECT_EQ(descriptor["port"], core.port());
    EXPECT_EQ(descriptor["pid"], core.pid());
    EXPECT_TRUE(log_has(core, "\tCORE_STARTED\tpid=" + std::to_string(core.pid()) +
                                  " port=" + std::to_string(core.port()) + " recovery=0"));
    EXPECT_TRUE(core.stop());
}

TEST(CoreLifecycle, BusyPortFallsBackAndIsSaved) {
    CoreFixture core;
    // Another program may take the chosen port first: another is chosen.
    UniqueFd holder = occupy(core.port());
    for (int attempt = 0; attempt < 50 && !holder.valid(); ++attempt) {
        CoreConfig config = core.config();
        config.listenPort = free_loopback_port();
        core.write_config(config);
        holder = occupy(config.listenPort);
    }
    ASSERT_TRUE(holder.valid()) << "no loopback port stayed free long enough to be held";
    const uint16_t configured = core.port();
    ASSERT_TRUE(core.start());
    const uint16_t bound = core.port();
    EXPECT_GT(bound, configured);
    EXPECT_LT(bound, configured + 20);
    EXPECT_TRUE(log_has(core, "\tPORT_RECOVERY\tselected fallback port " + std::to_string(bound)));
    const json descriptor = json::parse(core.read_file("runtime/descriptor.json").value_or("{}"));
    EXPECT_EQ(descriptor["port"], bound);
    EXPECT_TRUE(log_has(core, " port=" + std::to_string(bound) + " recovery=0"));
    EXPECT_TRUE(core.stop());
}

// Runs `body` in a child process with a private network namespace whose
// loopback is up, so fixed ports cannot collide with anything else; answers
// the child's exit code, or -2 when no namespace can be made.
int in_private_network(const std::function<int()>& body) {
    return in_child_process(
        [] {
            if (::unshare(CLONE_NEWNET) != 0) return false;
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq request{};
            std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
            if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0) return false;
            request.ifr_flags |= IFF_UP;
            const bool up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
            ::close(s);
            return up;
        },
        body);
}

TEST(CoreLifecycle, NoPortLeftEndsTheStart) {
    CoreFixture core;
    CoreConfig config = core.config();
    config.listenPort = 65535;  // the only candidate; busy in the private network below
    core.write_config(config);
    KELVRA_SKIP_UNLESS_ROOT("hold the port in a private network namespace");
    const int code = in_private_network([&] {
        UniqueFd holder = occupy(65535);
        if (!holder.valid()) return 201;
        const ProgramRun run = core.run({});
        if (run.err !=
            "Kelvra AI Core error: no owner-scoped loopback port is available for Kelvra AI "
            "Core\n") {
            return 202;
        }
        return run.exit_code;
    });
    if (code == -2) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(log_has(core, "\tCORE_FATAL\tno owner-scoped loopback port"));
    EXPECT_FALSE(core.read_file("runtime/core.lock"));
    EXPECT_FALSE(core.read_file("runtime/descriptor.json"));
}

TEST(CoreLifecycle, SecondStartLeavesQuietlyAndTouchesNothing) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    const auto lock = core.read_file("runtime/core.lock");
    const auto descriptor = core.read_file("runtime/descriptor.json");
    const auto state = core.read_file("runtime/state.json");
    const auto log_size = core.log_lines().size();

    const ProgramRun second = core.run({});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(core.read_file("runtime/core.lock"), lock);
    EXPECT_EQ(core.read_file("runtime/descriptor.json"), descriptor);
    EXPECT_EQ(core.read_file("runtime/state.json"), state);
    EXPECT_EQ(core.log_lines().size(), log_size);
    EXPECT_TRUE(core.call("core.health").ok);  // the first one still serves
    EXPECT_TRUE(core.stop());
}

TEST(CoreLifecycle, KilledCoreIsRecoveredAtTheNextStart) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    core.kill_hard();
    ASSERT_TRUE(core.start());  // the stale lock names a dead process
    const CoreResponse status = core.call("core.status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.result->at("recoveryCount"), 1);
    EXPECT_TRUE(log_has(core, "\tRECOVERY\tstale owner lock removed"));
    EXPECT_TRUE(log_has(core, "\tCRASH_RECOVERY\tcount=1"));
    EXPECT_TRUE(core.stop());
}

// Ctrl-C in a terminal, the end of a login session and a closed terminal
// stop the Core through its clean stop: nothing is left behind and nothing
// counts as a crash.
TEST(CoreLifecycle, StopSignalsStopCleanly) {
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                       std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        CoreFixture core;
        ASSERT_TRUE(core.start());
        ASSERT_EQ(::kill(core.pid(), signal), 0);
        EXPECT_EQ(core.wait_exit(), 0);
        EXPECT_FALSE(core.read_file("runtime/core.lock"));
        EXPECT_FALSE(core.read_file("runtime/descriptor.json"));
        EXPECT_TRUE(log_has(core, std::string("\tSHUTDOWN_REQUESTED\tsignal ") + name));
        ASSERT_FALSE(core.log_lines().empty());
        EXPECT_NE(core.log_lines().back().find("\tCORE_STOPPED\tclean authenticated shutdown"),
                  std::string::npos);
        const json state = json::parse(core.read_file("runtime/state.json").value_or("{}"));
        EXPECT_EQ(state["lastCleanShutdown"], true);

        ASSERT_TRUE(core.start());
        const CoreResponse status = core.call("core.status");
        ASSERT_TRUE(status.ok);
        EXPECT_EQ(status.result->at("recoveryCount"), 0);
        EXPECT_FALSE(log_has(core, "CRASH_RECOVERY"));
        EXPECT_FALSE(log_has(core, "\tRECOVERY\t"));
        EXPECT_TRUE(core.stop());
    }
}

// A stop signal that whoever started the Core left ignored stays ignored:
// `nohup` ignores SIGHUP so that a program outlives its terminal, a shell
// starts a background job with SIGINT ignored. The Core keeps serving, and
// the stop signals it was left still stop it cleanly. A Core that blocked
// and took all three stopped when the terminal of `nohup kelvra-ai-core &`
// closed.
TEST(CoreLifecycle, AStopSignalIgnoredAtStartStaysIgnored) {
    const struct {
        std::vector<std::string> launcher;  // starts the Core with `ignored` ignored
        int ignored;
        const char* ignored_name;
        int stop;
        const char* stop_name;
    } cases[] = {
        {{"/usr/bin/nohup"}, SIGHUP, "SIGHUP", SIGTERM, "SIGTERM"},
        {{"/usr/bin/env", "--ignore-signal=INT"}, SIGINT, "SIGINT", SIGHUP, "SIGHUP"},
        {{"/usr/bin/env", "--ignore-signal=TERM"}, SIGTERM, "SIGTERM", SIGINT, "SIGINT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignored_name);
        CoreFixture core;
        core.run_through(c.launcher);
        ASSERT_TRUE(core.start());
        ASSERT_EQ(::kill(core.pid(), c.ignored), 0);
        EXPECT_TRUE(core.call("core.health").ok);
        EXPECT_EQ(core.run({"--status"}).exit_code, 0);
        // Had the first been taken, the stop it began would have ended the
        // Core by now, or this second one or the stop signal would end it at
        // once with 128 + its number.
        ASSERT_EQ(::kill(core.pid(), c.ignored), 0);
        ASSERT_EQ(::kill(core.pid(), c.stop), 0);
        EXPECT_EQ(core.wait_exit(), 0);
        EXPECT_TRUE(log_has(core, std::string("\tSHUTDOWN_REQUESTED\tsignal ") + c.stop_name));
        EXPECT_FALSE(log_has(core, std::string("\tSHUTDOWN_REQUESTED\tsignal ") + c.ignored_name));
        ASSERT_FALSE(core.log_lines().empty());
        EXPECT_NE(core.log_lines().back().find("\tCORE_STOPPED\tclean authenticated shutdown"),
                  std::string::npos);
        EXPECT_FALSE(core.read_file("runtime/core.lock"));
    }
}

// Starts that fail before they serve, as a desktop retrying every few
// seconds makes them, count no crash: the next start that serves counts
// only a crash of the last run that served, and that once.
TEST(CoreLifecycle, StartsThatNeverServedCountNoRecovery) {
    struct Failure {
        const char* what;
        std::function<int(CoreFixture&)> fail_three_starts;  // answers 0 when all three failed
    };
    const Failure failures[] = {
        {"the runtime state cannot be written",
         [](CoreFixture& core) {
             if (::mkfifo(core.path("runtime/state.json.new").c_str(), 0600) != 0) return 204;
             for (int i = 0; i < 3; ++i) {
                 if (core.run({}).exit_code != 1) return 203;
             }
             std::filesystem::remove(core.path("runtime/state.json.new"));
             return 0;
         }},
        // Last: a private network namespace needs root.
        {"no port left",
         [](CoreFixture& core) {
             CoreConfig config = core.config();
             config.listenPort = 65535;  // the only candidate; busy in the private network
             core.write_config(config);
             return in_private_network([&] {
                 UniqueFd holder = occupy(65535);
                 if (!holder.valid()) return 201;
                 for (int i = 0; i < 3; ++i) {
                     if (core.run({}).exit_code != 1) return 202;
                 }
                 return 0;
             });
         }},
    };
    for (const Failure& failure : failures) {
        for (const bool crashed : {false, true}) {
            SCOPED_TRACE(std::string(failure.what) + (crashed ? ", after a crash" : ""));
            CoreFixture core;
            const CoreConfig served = core.config();
            ASSERT_TRUE(core.start());
            if (crashed) {
                core.kill_hard();
            } else {
                ASSERT_TRUE(core.stop());
            }
            const int code = failure.fail_three_starts(core);
            if (code == -2) {
                KELVRA_SKIP_UNLESS_ROOT("hold the port in a private network namespace");
                GTEST_SKIP() << "no private network namespace here";
            }
            ASSERT_EQ(code, 0);
            EXPECT_FALSE(core.read_file("runtime/core.lock"));
            EXPECT_FALSE(log_has(core, "CRASH_RECOVERY"));

            core.write_config(served);
            ASSERT_TRUE(core.start());
            const CoreResponse status = core.call("core.status");
            ASSERT_TRUE(status.ok);
            EXPECT_EQ(status.result->at("recoveryCount"), crashed ? 1 : 0);
            std::size_t counted = 0;
            for (const auto& line : core.log_lines()) {
                counted += line.find("\tCRASH_RECOVERY\t") != std::string::npos;
            }
            EXPECT_EQ(counted, crashed ? 1u : 0u);
            EXPECT_TRUE(core.stop());
        }
    }
}

TEST(CoreLifecycle, DamagedJournalStopsTheStartAfterTheLock) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.stop());
    const std::string journal = core.read_file("audit/security-audit.jsonl").value_or("");
    core.write_file("audit/security-audit.jsonl",
                    journal.substr(0, journal.size() - 1));  // torn last line
    const ProgramRun run = core.run({});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Kelvra AI Core error: audit journal has a torn trailing record\n");
    EXPECT_FALSE(core.read_file("runtime/core.lock"));
    EXPECT_FALSE(core.read_file("runtime/descriptor.json"));
    EXPECT_TRUE(log_has(core, "\tCORE_FATAL\taudit journal has a torn trailing record"));
}

TEST(CoreCommandLine, ClientOptionsAgainstARunningCore) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    ProgramRun health = core.run({"--health", "ignored", "arguments"});
    EXPECT_EQ(health.exit_code, 0);
    EXPECT_EQ(health.out,
              "{\"product\":\"Kelvra AI\",\"status\":\"READY\",\"version\":\"0.2.22\"}\n");
    EXPECT_EQ(health.err, "");

    ProgramRun status = core.run({"--status"});
    EXPECT_EQ(status.exit_code, 0);
    ASSERT_FALSE(status.out.empty());
    EXPECT_EQ(status.out.back(), '\n');
    const json document = json::parse(status.out);
    EXPECT_EQ(document["pid"], core.pid());
    EXPECT_EQ(status.out.substr(0, 16), "{\"capabilities\":");  // keys ascending, compact

    ProgramRun shutdown = core.run({"--shutdown"});
    EXPECT_EQ(shutdown.exit_code, 0);
    EXPECT_EQ(shutdown.out, "{\"accepted\":true}\n");
    EXPECT_EQ(core.wait_exit(), 0);
}

TEST(CoreCommandLine, ClientOptionsWithoutACore) {
    CoreFixture core;
    ProgramRun health = core.run({"--health"});
    EXPECT_EQ(health.exit_code, 1);
    EXPECT_EQ(health.out, "");
    EXPECT_EQ(health.err, "Kelvra AI Core command error: Kelvra AI Core is not reachable\n");

    // A token must exist for the call to get as far as connecting.
    core.write_file("secrets/core.token", std::string(64, 'a'));
    ProgramRun status = core.run({"--status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err.rfind("Kelvra AI Core command error: Core is unavailable: ", 0), 0u)
        << status.err;
}

TEST(CoreCommandLine, WrongTokenIsReportedWithItsCode) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    const std::string real = core.token();
    core.write_file("secrets/core.token", std::string(64, 'f'));
    ProgramRun status = core.run({"--status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err, "Kelvra AI Core command error: UNAUTHORIZED: invalid owner Core token\n");
    core.write_file("secrets/core.token", real);
    EXPECT_TRUE(core.stop());
}

TEST(CoreCommandLine, AnythingElsePrintsTheUsage) {
    CoreFixture core;
    for (const char* argument : {"--HEALTH", "--Health", "", "serve", "--health=1", "-h"}) {
        const ProgramRun run = core.run({argument});
        EXPECT_EQ(run.exit_code, 2) << argument;
        EXPECT_EQ(run.out, "") << argument;
        EXPECT_EQ(run.err, "Usage: kelvra-ai-core [--health|--status|--shutdown]\n") << argument;
    }
}

// A listener of another user on the Core's port never receives the token.
TEST(CoreCommandLine, TokenIsNotSentToAnotherUsersListener) {
    KELVRA_SKIP_UNLESS_ROOT("listen as another user");
    CoreFixture core;
    core.write_file("secrets/core.token", std::string(64, 'c'));
    const uint16_t port = core.port();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::setuid(65534) != 0) ::_exit(3);
        UniqueFd listener = occupy(port);
        if (!listener.valid()) ::_exit(4);
        (void)!::write(pipe_fds[1], "r", 1);
        UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
        char buffer[256];
        set_io_timeouts(connection.get(), std::chrono::milliseconds(5000));
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        ::_exit(got > 0 ? 10 : 0);  // 10: something (the token) was written to us
    }
    ::close(pipe_fds[1]);
    char ready = 0;
    ASSERT_EQ(::read(pipe_fds[0], &ready, 1), 1);
    ::close(pipe_fds[0]);
    const ProgramRun status = core.run({"--status"});
    int child_status = 0;
    ::waitpid(child, &child_status, 0);
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err.rfind("Kelvra AI Core command error: Core is unavailable: ", 0), 0u)
        << status.err;
    ASSERT_TRUE(WIFEXITED(child_status));
    EXPECT_EQ(WEXITSTATUS(child_status), 0) << "the foreign listener received bytes";
}

}  // namespace
}  // namespace kelvra::testing
