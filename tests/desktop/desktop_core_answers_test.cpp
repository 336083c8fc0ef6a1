// The real kelvra-ai on a private X display while the Core is slow: a held
// answer reaches the page without harm.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "common/private_network.h"
#include "desktop_session_support.h"
#include "held_answer_support.h"
#include "protocol/core_config.h"
#include "protocol/env.h"
#include "protocol/owner_token.h"
#include "shell/core_client.h"

namespace kelvra::testing {
namespace {

// Long enough for any loaded machine; only a hang reaches it.
constexpr auto kHang = 120s;

int exit_code(const std::optional<int>& status) {
    if (!status) return -1000;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return -WTERMSIG(*status);
}

int core_port() {
    return CoreConfig{}.listenPort;
}

class DesktopCoreAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(private_network_failure(), "");
        if (!session.ready()) GTEST_SKIP() << "no private desktop: " << session.failure();
    }

    // The data folder as a Core's first start leaves it (configuration and
    // owner token), so that the program's calls reach the Core's port.
    void prepare_data_folder() {
        const std::string local = session.home() + "/local";
        ::setenv("LOCALAPPDATA", local.c_str(), 1);
        auto config = shell::prepare_client_config(default_env());
        auto token = ensure_owner_token(default_env());
        ::unsetenv("LOCALAPPDATA");
        ASSERT_TRUE(config) << config.error();
        ASSERT_TRUE(token) << token.error();
        ASSERT_EQ(config->listenPort, core_port());
    }

    // Ends the program as a second start with --quit-background does.
    void quit(ChildProcess& app) {
        auto quitter = session.start_desktop({"--background", "--quit-background"});
        EXPECT_EQ(exit_code(quitter->wait_exit(kHang)), 0) << quitter->output();
        EXPECT_EQ(exit_code(app.wait_exit(kHang)), 0) << app.output();
    }

    DesktopSession session;
};

// The page's first Core status call is answered after a 15 s hold, while the
// page sends nothing else. The answer reaches the page through the view and
// nothing of the message is released after it: the program is still alive
// 90 s later (under the sanitizers, the old reply path stopped at once).
TEST_F(DesktopCoreAnswers, AnAnswerHeldFifteenSecondsLeavesTheProgramAlive) {
    prepare_data_folder();
    HeldAnswerPeer peer(core_port(), 15s);
    ASSERT_TRUE(peer.listening());
    // A sanitizer's finding names where it happened.
    auto app = session.start_desktop({}, {{"UBSAN_OPTIONS", "print_stacktrace=1"}});
    ASSERT_TRUE(app->wait_for_line("command-answered core_status", kHang)) << app->output();
    bool held_status = false;
    for (const auto& request : peer.requests())
        held_status = held_status || request.find("\"core.status\"") != std::string::npos;
    EXPECT_TRUE(held_status) << "the page's status call never reached the held port";

    // Observed for 90 s on purpose: the fault showed long after the answer.
    EXPECT_FALSE(app->wait_exit(90s)) << app->output();
    EXPECT_EQ(app->count_lines("ERROR: AddressSanitizer"), 0u) << app->output();
    EXPECT_EQ(app->count_lines("runtime error:"), 0u) << app->output();
    quit(*app);
}

}  // namespace
}  // namespace kelvra::testing
