// The page's commands through the real command table, against a real Core
// started from this build on a temporary data folder, in a private network.

#include "shell/desktop_commands.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/core_start_support.h"
#include "commands/test_support.h"
#include "common/needs_root.h"
#include "protocol/socket_io.h"
#include "shell/command_table.h"
#include "shell/core_client.h"
#include "shell/core_launcher.h"
#include "shell/process_flags.h"
#include "shell/readiness.h"
#include "shell/shell_wiring.h"

// Scripted replies name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::shell {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using kelvra::testing::FakeHttpServer;
using kelvra::testing::HttpExchange;
using kelvra::testing::ScriptedReply;

// Built on first use and never deleted, so the table outlives the tests that share it and no
// destructor runs at process exit. Handlers registered here are the same objects for each test, so
// state behind them carries over unless the fixture resets it.
CommandTable& wired_table() {
    static CommandTable* table = [] {
        auto* t = new CommandTable();
        register_all_commands(*t);
        return t;
    }();
    return *table;
}

// Invokes a command as the page does and runs the main loop until it answers.
CommandReply invoke(const std::string& name, const json& args = json::object()) {
    // The slot is shared with the callback by value. If the wait below gives up, a late answer
    // still writes into live memory instead of a stack frame that has gone.
    auto reply = std::make_shared<std::optional<CommandReply>>();
    // As the page sends them: parsed from text, so whole numbers are unsigned.
    wired_table().dispatch(name, json::parse(args.dump()),
                           [reply](CommandReply answer) { *reply = std::move(answer); });
    // The predicate is tested before the first loop iteration, so a command that answers inside
    // dispatch returns without blocking. Otherwise the wait ends at kHangBound, 120 seconds.
    if (!kelvra::testing::pump_main_loop_until([&] { return reply->has_value(); })) {
        ADD_FAILURE() << name << " never answered";
        // The failure is also returned as an error, so the caller's own check on the reply fails
        // instead of reading an empty slot.
        return std::unexpected(name + " never answered");
    }
    // The first star reaches the optional in the shared slot, the second the reply inside it,
    // which the check above has proved present.
    return std::move(**reply);
}

// The reply must hold a value: check it first, because reading through an error reply is
// undefined. Going through text gives the JSON as the page would read it, with non-negative whole
// numbers unsigned.
json value_of(const CommandReply& reply) {
    return json::parse(reply->dump());
}

// Gives each test its own data folder and points LOCALAPPDATA at it, so tokens, configuration and
// status files never pass from one test to the next. The start and stop flags and the executable
// override are not tied to that folder, so they are reset by hand in SetUp and TearDown.
class DesktopCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
        ASSERT_EQ(kelvra::testing::private_network_failure(), "");
        ASSERT_FALSE(dir_.path().empty());
        // The stop flag stays set after a test that ends paused, such as
        // ShutdownWithoutCoreFailsAndStaysPaused, and TearDown leaves it alone. Clearing it here
        // keeps the result independent of test order.
        CORE_STOP_REQUESTED.exchange(false);
        set_core_executable_for_testing(std::nullopt);
    }

    // GoogleTest also runs this after a fatal failure in SetUp or in the test body, so it must
    // cope with a test that stopped at any point.
    void TearDown() override {
        // Whatever this test started must be gone before its folder is.
        kelvra::testing::stop_launched_cores();
        // A failed ASSERT leaves a test before its own release of the window, so the hold is
        // dropped here as well, and the override below for the same reason.
        hold_core_start_window_for_testing(false);
        set_core_executable_for_testing(std::nullopt);
    }

    // Must match the folder the program derives from LOCALAPPDATA. The tests plant tokens and
    // status files under it, and a different path would leave them unseen.
    std::string root() const { return dir_.path() + "/Kelvra-AI"; }

    // Asks the Core directly instead of through the command table, so it needs no main loop and
    // changes none of the command state under test.
    bool core_answers() { return core_call("core.health", nullptr).has_value(); }

    // Starts the real Core through the command and waits for it.
    json start_core() {
        // A reply that says the readiness wait ran out is tried again until kHangBound; another
        // error comes back at once. The helper ends by releasing the start window, even if the
        // caller had held it before.
        auto status = kelvra::testing::start_core_patiently([] { return invoke("core_start"); });
        EXPECT_TRUE(status) << status.error();
        // ASSERT cannot be used in a function that returns a value, so a failed start is recorded
        // above and yields null JSON, on which contains() is false.
        return status ? value_of(status) : json();
    }

    // Must stay declared before local_app_data_, whose initializer calls dir_.path(): members are
    // built in declaration order. They are destroyed in reverse, after TearDown has stopped the
    // Cores.
    kelvra::testing::TempDir dir_;
    kelvra::testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path()};
};

TEST_F(DesktopCommandsTest, CoreStatusWithoutCoreIsUnavailable) {
    auto status = invoke("core_status");
    ASSERT_FALSE(status);
    // The Core writes the token; before its first start there is none.
    EXPECT_THAT(status.error(), StartsWith("cannot read Core token: "));
    // With a token file in place the command gets past reading it and fails at the next stage,
    // reaching the Core. That is why the expected prefix changes between the two calls.
    kelvra::testing::write_file(root() + "/secrets/core.token", std::string(64, 'a'));
    status = invoke("core_status");
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), StartsWith("Core is unavailable: "));
}

TEST_F(DesktopCommandsTest, CoreStartLaunchesTheCoreBesideTheProgram) {
    const json status = start_core();
    EXPECT_TRUE(status.contains("config")) << status;
    // Fatal on purpose, since the lines below index element 0.
    ASSERT_EQ(launched_core_pids().size(), 1u);
    EXPECT_TRUE(kelvra::testing::is_core_process(launched_core_pids()[0]));
    // Its own session, detached from ours.
    EXPECT_EQ(::getsid(launched_core_pids()[0]), launched_core_pids()[0]);

    auto again = invoke("core_status");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(value_of(again)["config"], status["config"]);

    // A running Core is not started twice.
    auto restart = invoke("core_start");
    ASSERT_TRUE(restart) << restart.error();
    EXPECT_EQ(launched_core_pids().size(), 1u);
}

TEST_F(DesktopCommandsTest, ConcurrentStartsLaunchOnce) {
    // Held open, the start window cannot pass while one of the starters is
    // still on its way to its first probe.
    hold_core_start_window_for_testing(true);
    std::vector<std::thread> starters;
    // All four slots exist before the first thread starts and the vector is not resized
    // afterwards. Each thread writes just its own element, so no lock is needed.
    std::vector<TextResult<json>> outcomes(4, std::unexpected(std::string("not run")));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // The threads call run_core_start directly, since invoke would have them all iterate the
        // default main context.
        starters.emplace_back([&outcomes, i] { outcomes[i] = run_core_start(); });
    }
    // The outcomes may be read only after the joins, which order the threads' writes before the
    // checks below.
    for (auto& t : starters) t.join();
    for (const auto& outcome : outcomes) {
        // A loaded machine may take longer than the readiness wait; that is
        // the one failure a start may answer here.
        if (!outcome) {
            EXPECT_EQ(outcome.error(), kelvra::testing::kNotReadyText);
        }
    }
    // The starters may all have run out of time while the one Core was still coming up. This call
    // waits for that Core, and the count of 1 then shows that neither the four starters nor this
    // retry launched another.
    EXPECT_TRUE(start_core().contains("config"));
    EXPECT_EQ(launched_core_pids().size(), 1u);
}

TEST_F(DesktopCommandsTest, ShutdownPausesTheWatcherUntilStart) {
    start_core();
    auto stopped = invoke("core_shutdown");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(CORE_STOP_REQUESTED.load());
    // Waits for the process to end as well as for silence. A Core that no longer answers may still
    // hold the owner lock, and a later launch would then end at once.
    ASSERT_TRUE(kelvra::testing::wait_until_core_is_down());

    // Past the start window the watcher would launch again, were it not paused.
    CORE_START_IN_PROGRESS.exchange(false);
    // With the start flag cleared, the stop request is what keeps this tick from launching. Had
    // the flag been left set, the unchanged count would prove nothing about the pause.
    core_watcher_tick();
    EXPECT_EQ(launched_core_pids().size(), 1u);
    EXPECT_FALSE(core_answers());

    start_core();
    EXPECT_FALSE(CORE_STOP_REQUESTED.load());
    // The list keeps Cores that have already ended: the first one is down here, yet the count goes
    // from 1 to 2. Read it as a launch history, not as the number of live Cores.
    EXPECT_EQ(launched_core_pids().size(), 2u);
    EXPECT_TRUE(core_answers());
}

TEST_F(DesktopCommandsTest, WatcherRestartsACoreThatDied) {
    start_core();
    // Sent straight to the Core rather than through core_shutdown, so CORE_STOP_REQUESTED stays
    // false. To the watcher this looks like a Core that ended by itself, which it must replace.
    ASSERT_TRUE(core_call("core.shutdown", nullptr));
    ASSERT_TRUE(kelvra::testing::wait_until_core_is_down());
    // Without this the launch by start_core could still count as in progress, and the tick would
    // hold back.
    CORE_START_IN_PROGRESS.exchange(false);
    core_watcher_tick();
    EXPECT_EQ(launched_core_pids().size(), 2u);
}

TEST_F(DesktopCommandsTest, ShutdownWithoutCoreFailsAndStaysPaused) {
    kelvra::testing::write_file(root() + "/secrets/core.token", std::string(64, 'a'));
    auto stopped = invoke("core_shutdown");
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error(), StartsWith("Core is unavailable: "));
    // The request to stop is kept even though no Core could be reached, so the tick below launches
    // nothing.
    EXPECT_TRUE(CORE_STOP_REQUESTED.load());
    core_watcher_tick();
    EXPECT_TRUE(launched_core_pids().empty());
}

TEST_F(DesktopCommandsTest, UpdateConfigChangesTheCoreAndItsRefusalIsReported) {
    start_core();
    auto updated = invoke(
        "core_update_config",
        {{"preferredProfile", "base"}, {"safetyReserveMib", 1024}, {"managedDiskCapGib", 20}});
    ASSERT_TRUE(updated) << updated.error();
    auto status = invoke("core_status");
    ASSERT_TRUE(status);
    const json config = value_of(status)["config"];
    EXPECT_EQ(config["preferredProfile"], "base");
    // The Core spells this key MiB, while the page's argument above ends in Mib. The same holds
    // for GiB and Gib, and JSON keys are case-sensitive, so the two spellings must not be swapped.
    EXPECT_EQ(config["safetyReserveMiB"], 1024);
    EXPECT_EQ(config["managedDiskCapGiB"], 20);
    // Not among the three arguments sent, so it shows that an omitted field is left as it was.
    EXPECT_EQ(config["autoBoost"], true);

    // Nothing given: four nulls, nothing changes.
    auto unchanged = invoke("core_update_config");
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(value_of(invoke("core_status"))["config"], config);

    auto refused = invoke("core_update_config", {{"preferredProfile", "turbo"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "INVALID_CONFIG: preferredProfile must be auto, base or boost");
    // 60 lies above the upper limit of 50, while the 20 set earlier is inside the range.
    refused = invoke("core_update_config", {{"managedDiskCapGib", 60}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "INVALID_CONFIG: managedDiskCapGiB must remain between 5 and 50");
    // Compared with the whole configuration read before, so a refusal that had applied part of the
    // change would show.
    EXPECT_EQ(value_of(invoke("core_status"))["config"], config);
}

TEST_F(DesktopCommandsTest, ArgumentsOfTheWrongTypeNeverReachTheCore) {
    // Each case breaks one argument: -1 and 1.5 where an unsigned whole number is wanted, "yes"
    // and 1 where a boolean is, numbers where text is. An empty object stands for a required
    // argument left out.
    struct Case {
        const char* command;
        json args;
    } cases[] = {
        {"core_update_config", {{"safetyReserveMib", -1}}},
        {"core_update_config", {{"managedDiskCapGib", 1.5}}},
        {"core_update_config", {{"autoBoost", "yes"}}},
        {"core_evaluate", {{"workloadActive", 1}}},
        {"local_model_chat", json::object()},
        {"local_model_chat", {{"prompt", 5}}},
        {"local_model_pull", {{"model", 7}}},
        {"owner_activate_grant", json::object()},
        {"owner_revoke_grant", {{"grantId", 3}}},
        {"owner_restore_checkpoint", json::object()},
    };
    for (const auto& c : cases) {
        auto reply = invoke(c.command, c.args);
        ASSERT_FALSE(reply) << c.command << " " << c.args;
        EXPECT_THAT(reply.error(), StartsWith("invalid args")) << c.command;
    }
    // The Core was never needed, so it never came into being.
    EXPECT_FALSE(fs::exists(root() + "/config/core.json"));
}

TEST_F(DesktopCommandsTest, EvaluateDefaultsToAnActiveWorkload) {
    start_core();
    auto evaluated = invoke("core_evaluate");
    ASSERT_TRUE(evaluated) << evaluated.error();
    auto explicit_evaluation = invoke("core_evaluate", {{"workloadActive", true}});
    ASSERT_TRUE(explicit_evaluation) << explicit_evaluation.error();
    const json a = value_of(evaluated);
    const json b = value_of(explicit_evaluation);
    ASSERT_TRUE(a.is_object());
    // Compares the number of fields, not their values, so two evaluations that read the machine at
    // different moments can still agree.
    EXPECT_EQ(a.size(), b.size());
}

TEST_F(DesktopCommandsTest, MissingCoreProgramIsReportedAtOnce) {
    set_core_executable_for_testing(dir_.path() + "/no-such-core");
    kelvra::testing::write_file(root() + "/secrets/core.token", std::string(64, 'a'));
    // The second round shows that a failed launch leaves nothing behind: were the start flag still
    // set, the second call could wait for a Core that was never launched instead of reporting the
    // missing program.
    for (int i = 0; i < 2; ++i) {
        auto started = invoke("core_start");
        ASSERT_FALSE(started);
        EXPECT_THAT(started.error(), StartsWith("Core sidecar is unavailable: "));
        EXPECT_FALSE(CORE_START_IN_PROGRESS.load());
    }
}

// A start whose Core cannot serve answers why, in the Core's own words, as
// soon as that Core has ended. The readiness wait is long enough to answer
// "Core did not become ready within the startup window" if the reason were
// lost (the start window is held, so that no second launch's own ending can
// stand in for the first).
TEST_F(DesktopCommandsTest, AStartWhoseCoreEndsAnswersTheCoresReason) {
    // The Core tries its configured port and the 19 after it; listeners of
    // the owner's own on every one of them end its start (ports held any
    // other way make it take one the kernel picks).
    const auto take_every_port = [](std::vector<kelvra::UniqueFd>& taken) {
        // Covers listenPort up to and including listenPort + 19, twenty ports in all. One port
        // left free would let the Core start and the case fail.
        for (int port = CoreConfig{}.listenPort; port < CoreConfig{}.listenPort + 20; ++port) {
            // Close-on-exec keeps the launched Core from inheriting these listeners, so they
            // belong to the test process alone.
            kelvra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0)
                << port;
            ASSERT_EQ(::listen(fd.get(), 1), 0) << port;
            // Ownership moves to the caller's vector, which keeps the socket open. Left in the
            // local variable, it would close at the end of this iteration and free the port.
            taken.push_back(std::move(fd));
        }
    };
    // A case arranges why the Core cannot serve in prepare, which may put descriptors in taken to
    // keep them open during the start, and then checks the error text of core_start.
    struct Case {
        const char* name;
        std::function<void(const std::string& root, std::vector<kelvra::UniqueFd>& taken)> prepare;
        std::function<void(const std::string& reason)> check;
    };
    const std::vector<Case> cases = {
        {"every port taken",
         [&](const std::string&, std::vector<kelvra::UniqueFd>& taken) { take_every_port(taken); },
         [](const std::string& reason) {
             EXPECT_EQ(reason, "no owner-scoped loopback port is available for Kelvra AI Core");
         }},
        {"runtime folder unusable",
         [](const std::string& root, std::vector<kelvra::UniqueFd>&) {
             fs::create_directories(root);
             // A plain file sits where the Core needs a folder, so creating the folder fails with
             // ENOTDIR, which is error 20 on Linux.
             kelvra::testing::write_file(root + "/runtime", "not a folder");
         },
         [](const std::string& reason) {
             EXPECT_EQ(reason,
                       "cannot create Kelvra AI runtime directory: Not a directory (os error 20)");
         }},
        {"a Core that ends without a word",
         [&](const std::string&, std::vector<kelvra::UniqueFd>&) {
             // The script lies in the fixture's folder, not the case's own data folder. It exits
             // with 3 and prints nothing, so the expected text can come only from the exit status.
             const std::string program = dir_.path() + "/silent-core";
             kelvra::testing::write_file(program, "#!/bin/sh\nexit 3\n");
             ::chmod(program.c_str(), 0700);
             set_core_executable_for_testing(program);
         },
         [](const std::string& reason) {
             EXPECT_EQ(reason, "Kelvra AI Core ended with exit code 3");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one case's leftovers, such as the file named runtime, from
        // deciding the next. At the end of each round the listeners close first, then the
        // variable, then the folder goes.
        kelvra::testing::TempDir data;
        kelvra::testing::ScopedEnv local("LOCALAPPDATA", data.path());
        std::vector<kelvra::UniqueFd> taken;
        c.prepare(data.path() + "/Kelvra-AI", taken);
        hold_core_start_window_for_testing(true);
        const std::size_t before = latest_core_launch();
        auto started = invoke("core_start");
        // Released before the assertions, so a failing one does not leave the window held.
        hold_core_start_window_for_testing(false);
        ASSERT_FALSE(started);
        // The launch number must rise by exactly one: the reason then belongs to the Core this
        // call started, not to an earlier or repeated launch.
        EXPECT_EQ(latest_core_launch(), before + 1);
        c.check(started.error());
        // The start flag may clear a little after the answer. Going on earlier could make the next
        // case's start join this one instead of launching its own Core.
        EXPECT_TRUE(
            kelvra::testing::pump_main_loop_until([] { return !CORE_START_IN_PROGRESS.load(); }));
        set_core_executable_for_testing(std::nullopt);
    }
}

TEST_F(DesktopCommandsTest, NoSecondLaunchWithinTheStartWindowAndAnotherAfterIt) {
    // A stand-in that never answers, so every probe fails.
    const std::string marker = dir_.path() + "/starts";
    // The script appends one line per start, so a second launch would make the marker read
    // "started" twice. The exec replaces the shell with sleep, so the launched pid is the sleeping
    // process itself and one signal ends it.
    const std::string program = dir_.path() + "/fake-core";
    kelvra::testing::write_file(program,
                                "#!/bin/sh\necho started >> '" + marker + "'\nexec sleep 600\n");
    ::chmod(program.c_str(), 0700);
    set_core_executable_for_testing(program);
    kelvra::testing::write_file(root() + "/secrets/core.token", std::string(64, 'a'));
    CORE_START_IN_PROGRESS.exchange(false);
    // However slow the machine, the window has not passed until released.
    hold_core_start_window_for_testing(true);

    ASSERT_TRUE(ensure_core_running());
    EXPECT_TRUE(CORE_START_IN_PROGRESS.load());
    // Succeeds without launching: the first start still counts as under way. The tick after it
    // must hold back for the same reason, which leaves the count at 1.
    ASSERT_TRUE(ensure_core_running());
    core_watcher_tick();
    EXPECT_EQ(launched_core_pids().size(), 1u);
    const auto started_once = [&] { return kelvra::testing::read_file(marker) == "started\n"; };
    // The script writes its marker in its own time after the launch, so the content has to be
    // waited for.
    EXPECT_TRUE(kelvra::testing::pump_main_loop_until(started_once));

    // Once the window has passed, the next failed probe launches again.
    hold_core_start_window_for_testing(false);
    EXPECT_TRUE(
        kelvra::testing::pump_main_loop_until([] { return !CORE_START_IN_PROGRESS.load(); }));
    core_watcher_tick();
    EXPECT_EQ(launched_core_pids().size(), 2u);
    for (pid_t pid : launched_core_pids()) ::kill(pid, SIGKILL);
}

TEST_F(DesktopCommandsTest, CommandNamesMatchExactly) {
    auto reply = invoke("Core_Status");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Command Core_Status not found");
    for (const char* name :
         {"core_status", "core_start", "core_shutdown", "core_update_config", "core_evaluate",
          "local_model_status", "local_model_chat", "local_model_pull", "ai_readiness",
          "cloud_link_status", "owner_activate_grant", "owner_revoke_grant",
          "owner_restore_checkpoint", "foundation_status", "background_runtime_status"}) {
        // Looks the names up without running them, so this needs no Core and has no side effects.
        // A renamed or unregistered command fails here by name.
        EXPECT_TRUE(wired_table().has_command(name)) << name;
    }
}

// Scripts a local model runtime: the given text for the model list, success for a pull, and a chat
// answer of "ciao" for any other path. The lambda keeps the bare pointer, so tags must outlive the
// server; the callers pass string literals.
FakeHttpServer::Script runtime_with(const char* tags) {
    return [tags](const HttpExchange& request) {
        if (request.path == "/api/tags") return ScriptedReply{200, "OK", tags};
        if (request.path == "/api/pull") return ScriptedReply{200, "OK", R"({"status":"success"})"};
        return ScriptedReply{200, "OK", R"({"message":{"role":"assistant","content":"ciao"}})"};
    };
}

TEST_F(DesktopCommandsTest, ReadinessWithCoreAndRuntimeDown) {
    auto report = invoke("ai_readiness");
    ASSERT_TRUE(report) << report.error();
    // The whole object is compared, so a field that is added, dropped or renamed fails here too.
    EXPECT_EQ(value_of(report), json({
                                    {"chatReady", false},
                                    {"coreReady", false},
                                    {"installerBuildPending", true},
                                    {"localModelCount", 0},
                                    {"localRuntimeReady", false},
                                    {"mcpEndpoint", mcp_endpoint()},
                                    {"mcpPublicReady", true},
                                    {"pluginPublicReady", true},
                                    {"pluginVersion", "0.1.2"},
                                    {"product", "Kelvra AI X"},
                                    {"publicBridgeReady", false},
                                    {"publicationGrantId", "kelvra-ai-x-publication-readonly"},
                                    {"publicationGrantRevision", nullptr},
                                    {"publicationGrantState", "UNAVAILABLE"},
                                }));
    // The report above was compared with mcp_endpoint() itself and would match whatever that
    // returned. This pins the address separately.
    EXPECT_EQ(mcp_endpoint(), std::string(KELVRA_PUBLICATION_ORIGIN) + "/kelvra-ai-x/mcp");
    EXPECT_THAT(mcp_endpoint(), StartsWith("https://"));
}

TEST_F(DesktopCommandsTest, ReadinessWithCoreDownAndRuntimeUp) {
    FakeHttpServer runtime(runtime_with(R"({"models":[{"name":"a"},{"name":"b"}]})"));
    auto report = value_of(invoke("ai_readiness"));
    EXPECT_EQ(report["coreReady"], false);
    EXPECT_EQ(report["localRuntimeReady"], true);
    EXPECT_EQ(report["localModelCount"], 2);
    // Two models are on offer, but chat also needs the Core, which is down.
    EXPECT_EQ(report["chatReady"], false);
    EXPECT_EQ(report["publicationGrantState"], "UNAVAILABLE");
    EXPECT_EQ(report["publicationGrantRevision"], nullptr);
    EXPECT_EQ(report["publicBridgeReady"], false);
}

TEST_F(DesktopCommandsTest, ReadinessWithCoreUp) {
    start_core();
    {
        // The server lives as long as this block. Leaving it takes the runtime away, so each
        // following report sees a different runtime while the Core stays the same.
        FakeHttpServer runtime(runtime_with(R"({"models":[{"name":"a"}]})"));
        auto report = value_of(invoke("ai_readiness"));
        EXPECT_EQ(report["coreReady"], true);
        EXPECT_EQ(report["localRuntimeReady"], true);
        EXPECT_EQ(report["localModelCount"], 1);
        EXPECT_EQ(report["chatReady"], true);
        // The publication grant was never staged in this data folder.
        EXPECT_EQ(report["publicationGrantState"], "UNAVAILABLE");
        EXPECT_EQ(report["publicBridgeReady"], false);
    }
    {
        FakeHttpServer runtime(runtime_with(R"({"models":[]})"));
        auto report = value_of(invoke("ai_readiness"));
        EXPECT_EQ(report["localRuntimeReady"], true);
        // The runtime answers but lists no model, so it counts as ready while chat does not.
        EXPECT_EQ(report["chatReady"], false);
    }
    // Both servers are gone by now, so this covers a Core that is up without a runtime.
    auto report = value_of(invoke("ai_readiness"));
    EXPECT_EQ(report["coreReady"], true);
    EXPECT_EQ(report["localRuntimeReady"], false);
    EXPECT_EQ(report["chatReady"], false);
}

// A plain TEST without the fixture: the builder gets its three inputs as arguments, so no Core,
// root or private network is needed.
TEST(ReadinessReport, PublicationGrantStateAndRevision) {
    const TextResult<json> models = json{{"models", json::array({json{{"name", "m"}}})}};
    // The state is matched without regard to case but reported as given: "active" opens the bridge
    // and stays lower case. PENDING keeps its state and revision with the bridge closed. A state
    // of 5 or a revision of -1 has the wrong form and becomes UNAVAILABLE and null, as a missing
    // grant or an error does.
    struct Case {
        TextResult<json> grant;
        json state;
        json revision;
        bool bridge;
    } cases[] = {
        {json{{"state", "ACTIVE"}, {"revision", 3}}, "ACTIVE", 3, true},
        {json{{"state", "active"}, {"revision", 1}}, "active", 1, true},
        {json{{"state", "PENDING"}, {"revision", 1}}, "PENDING", 1, false},
        {json{{"state", 5}, {"revision", -1}}, "UNAVAILABLE", nullptr, false},
        {json{{"grant", json::object()}}, "UNAVAILABLE", nullptr, false},
        {std::unexpected(std::string("GRANT_NOT_FOUND: workspace grant was not found")),
         "UNAVAILABLE", nullptr, false},
    };
    for (const auto& c : cases) {
        const json report = build_readiness_report(true, models, c.grant);
        EXPECT_EQ(report["publicationGrantState"], c.state);
        EXPECT_EQ(report["publicationGrantRevision"], c.revision);
        EXPECT_EQ(report["publicBridgeReady"], c.bridge);
        EXPECT_EQ(report["chatReady"], true);
    }
    // A Core that is not ready never lends its grant answer.
    const json report =
        build_readiness_report(false, models, json{{"state", "ACTIVE"}, {"revision", 3}});
    // The grant passed in says ACTIVE with revision 3, yet the first argument, false for the Core,
    // overrides it.
    EXPECT_EQ(report["publicationGrantState"], "UNAVAILABLE");
    EXPECT_EQ(report["chatReady"], false);
}

TEST_F(DesktopCommandsTest, LocalModelCommandsCheckTheirArguments) {
    FakeHttpServer runtime(runtime_with(R"({"models":[{"name":"a"}]})"));
    // The 201-character name is one over the limit; the 200-character one further down is
    // accepted. Prompts and names made only of whitespace count as empty.
    struct Case {
        const char* command;
        json args;
        const char* error;
    } cases[] = {
        {"local_model_chat", {{"prompt", " \n\t "}}, "prompt is empty"},
        {"local_model_chat", {{"prompt", ""}}, "prompt is empty"},
        {"local_model_pull", {{"model", "  "}}, "invalid model name"},
        {"local_model_pull", {{"model", std::string(201, 'm')}}, "invalid model name"},
    };
    for (const auto& c : cases) {
        auto reply = invoke(c.command, c.args);
        ASSERT_FALSE(reply) << c.command;
        EXPECT_EQ(reply.error(), c.error) << c.command;
    }
    // The server was up throughout, so an empty request list shows that the arguments were refused
    // before the runtime was contacted.
    EXPECT_TRUE(runtime.requests().empty());

    auto pulled = invoke("local_model_pull");
    ASSERT_TRUE(pulled) << pulled.error();
    // No model was named in the call, so the name in the answer is the default that the command
    // fills in.
    EXPECT_EQ(value_of(pulled), json({{"model", "qwen2.5-coder:1.5b"}, {"status", "success"}}));
    auto longest = invoke("local_model_pull", {{"model", std::string(200, 'm')}});
    EXPECT_TRUE(longest) << longest.error();

    auto chat = invoke("local_model_chat", {{"prompt", "ciao"}, {"history", {{"role", "user"}}}});
    ASSERT_TRUE(chat) << chat.error();
    // The content is the scripted chat answer, not an echo of the prompt, which happens to be the
    // same word. The model "a" is the one the scripted list offers.
    EXPECT_EQ(value_of(chat), json({{"content", "ciao"},
                                    {"model", "a"},
                                    {"persona", "standalone"},
                                    {"runtime", "ollama"},
                                    {"status", "COMPLETED"}}));

    auto status = invoke("local_model_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(value_of(status)["modelCount"], 1);
}

TEST_F(DesktopCommandsTest, CloudLinkStatusThroughTheTable) {
    auto missing = invoke("cloud_link_status");
    ASSERT_TRUE(missing) << missing.error();
    // A status file that does not exist is a normal answer, not an error; the malformed one at the
    // end of this test is an error.
    EXPECT_EQ(value_of(missing)["configured"], false);

    kelvra::testing::write_file(root() + "/cloud-node/processes.json",
                                R"({"repository":"r","agentPid":4})");
    auto fresh = invoke("cloud_link_status");
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(value_of(fresh)["configured"], true);
    // The JSON carries no time of its own, and a file written a moment ago reads as fresh.
    EXPECT_EQ(value_of(fresh)["fresh"], true);
    EXPECT_EQ(value_of(fresh)["agentPid"], 4);

    kelvra::testing::write_file(root() + "/cloud-node/processes.json", "{oops");
    auto invalid = invoke("cloud_link_status");
    ASSERT_FALSE(invalid);
    EXPECT_THAT(invalid.error(), StartsWith("Cloud-Link status file invalid: "));
}

}  // namespace
}  // namespace kelvra::shell
