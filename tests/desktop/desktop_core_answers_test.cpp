// The real kelvra-ai on a private X display while the Core is slow, stopped
// or cannot start: the window stays live, a held answer reaches the page
// without harm, and a failed start says the Core's reason.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/needs_root.h"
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
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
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
// The start-up probe is held until that answer is in: a probe that failed
// first would start a real Core, which may record another port (this one is
// taken), and a page that loads late would send its call there.
TEST_F(DesktopCoreAnswers, AnAnswerHeldFifteenSecondsLeavesTheProgramAlive) {
    prepare_data_folder();
    HeldAnswerPeer peer(core_port(), 15s, "core.status");
    ASSERT_TRUE(peer.listening());
    // A sanitizer's finding names where it happened.
    auto app = session.start_desktop({}, {{"UBSAN_OPTIONS", "print_stacktrace=1"}});
    ASSERT_TRUE(app->wait_for_line("command-answered core_status", kHang)) << app->output();
    const auto methods = peer.methods();
    std::string held;
    for (const auto& method : methods) held += method + "\n";
    EXPECT_NE(std::find(methods.begin(), methods.end(), "core.status"), methods.end())
        << "the page's status call never reached the held port; it held:\n"
        << held << app->output();
    // The probe fails now, and the program starts a Core as it would.
    peer.release();

    // Observed for 90 s on purpose: the fault showed long after the answer.
    EXPECT_FALSE(app->wait_exit(90s)) << app->output();
    EXPECT_EQ(app->count_lines("ERROR: AddressSanitizer"), 0u) << app->output();
    EXPECT_EQ(app->count_lines("runtime error:"), 0u) << app->output();
    quit(*app);
}

#ifdef KELVRA_AUTOMATION
// With a Core that holds every answer, the window still shows and the page's
// commands are answered: the start-up probe waits on a worker, not on the
// window's thread. Nothing gives up meanwhile: every held call is still open
// when the page has its answer.
TEST_F(DesktopCoreAnswers, AHeldStartUpProbeLeavesTheWindowLive) {
    prepare_data_folder();
    HeldAnswerPeer peer(core_port(), std::nullopt);
    ASSERT_TRUE(peer.listening());
    const std::string probe = R"JS(
      const status = await window.kelvraHost.core.invoke('foundation_status', {});
      return { version: status.version };
    )JS";
    auto app = session.start_desktop({}, {{"KELVRA_TEST_PAGE_PROBE", probe}});
    ASSERT_TRUE(app->wait_for_line("window-first-frame", kHang)) << app->output();
    auto answer = wait_for_probe_answer(*app, kHang);
    ASSERT_TRUE(answer.is_object()) << app->output();
    EXPECT_EQ(answer["version"], "0.2.22");
    EXPECT_EQ(peer.closed_by_client(), 0u);
    bool probed = false;
    for (const auto& request : peer.requests())
        probed = probed || request.find("\"core.health\"") != std::string::npos;
    EXPECT_TRUE(probed) << "no start-up probe reached the held port";
    EXPECT_EQ(app->count_lines("core-probe-done"), 0u) << "the probe was not held";

    peer.release();
    EXPECT_TRUE(app->wait_for_line("core-probe-done", kHang)) << app->output();
    quit(*app);
}

// The owner's own listeners hold every port the Core may take: the page's
// start says the Core's own reason, and its buttons stay disabled while the
// start runs.
TEST_F(DesktopCoreAnswers, AFailedStartShowsTheCoresReason) {
    std::vector<int> taken;
    for (int port = core_port(); port < core_port() + 20; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The connections an earlier test's held peer closed linger in
        // TIME_WAIT on the Core's port; a listener still holds it alone.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << "port " << port << ": " << std::strerror(errno);
        ASSERT_EQ(::listen(fd, 1), 0);
        taken.push_back(fd);
    }
    const std::string probe = R"JS(
      const el = (id) => document.getElementById(id);
      const until = async (ok) => { while (!ok()) await new Promise((r) => setTimeout(r, 50)); };
      await until(() => document.readyState === 'complete');
      const button = el('coreStartButton');
      await until(() => !button.disabled);
      button.click();
      const during = [button.disabled, el('firstRunRecoverCore').disabled];
      await until(() => el('coreStartFailure').textContent !== '');
      // The picture is taken once the splash has gone.
      await until(() => getComputedStyle(el('splash')).visibility === 'hidden');
      return { during, failure: el('coreStartFailure').textContent,
               summary: el('coreLiveSummary').textContent, after: button.disabled };
    )JS";
    auto app = session.start_desktop({}, {{"KELVRA_TEST_PAGE_PROBE", probe}});
    auto json = wait_for_probe_answer(*app, kHang);
    ASSERT_TRUE(json.is_object()) << app->output();
    EXPECT_TRUE(session.screenshot(artifacts_dir() + "/desktop-core-start-failure.png"));
    const std::string reason = "no owner-scoped loopback port is available for Kelvra AI Core";
    EXPECT_EQ(json["failure"], "Avvio del Core non riuscito: " + reason);
    EXPECT_EQ(json["summary"], reason);
    EXPECT_EQ(json["during"], nlohmann::json::array({true, true}));
    EXPECT_EQ(json["after"], false);
    for (int fd : taken) ::close(fd);
    quit(*app);
}
#endif

}  // namespace
}  // namespace kelvra::testing
