// The real kelvra-ai on a private X display and session bus.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/needs_root.h"
#include "common/private_network.h"
#include "desktop_session_support.h"

namespace kelvra::testing {
namespace {

constexpr const char* kTitle = "Kelvra AI X";
// Long enough for any loaded machine; only a hang reaches it.
constexpr auto kHang = 120s;

// Folds the three outcomes into one number, so a single comparison with 0 covers them: an exit
// with 3 gives 3, a death by SIGKILL gives -9, and a process that had not ended within the limit
// gives -1000, which neither of the others can produce.
int exit_code(const std::optional<int>& status) {
    if (!status) return -1000;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return -WTERMSIG(*status);
}

class DesktopWindow : public ::testing::Test {
  protected:
    // The session is a member, so its display and bus have been tried before this runs. A machine
    // without Xvfb or dbus-daemon skips the test instead of failing it, and a skip or a failed
    // assertion here keeps the test body from running.
    void SetUp() override {
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
        ASSERT_EQ(private_network_failure(), "");
        if (!session.ready()) GTEST_SKIP() << "no private desktop: " << session.failure();
    }
    // Outlives the local variables of a test body, so the process handles and tray watchers
    // declared there are destroyed before the display and bus they use.
    DesktopSession session;
};

// Answers once the page's splash has faded (test builds run it after the load).
constexpr const char* kSplashGoneProbe = R"JS(
  const splash = document.getElementById('splash');
  while (getComputedStyle(splash).visibility !== 'hidden') {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return 'splash-gone';
)JS";

// Follows one long-lived program, first, through its whole life. The later starts are short-lived
// and only pass their wish on to it, so each must exit with 0 by itself.
TEST_F(DesktopWindow, ShowsCentredHidesOnCloseReturnsOnSecondStartAndQuits) {
    auto first = session.start_desktop({}, {{"KELVRA_TEST_PAGE_PROBE", kSplashGoneProbe}});
    ASSERT_TRUE(first->wait_for_line("window-mapped", kHang)) << first->output();
    // The long wait above is for any mapping at all. The line is already there by now, so one
    // second is enough to check its size, and a wrong size fails quickly instead of after 120 s.
    EXPECT_TRUE(first->wait_for_line("window-mapped 1320x860", 1s)) << first->output();
    ASSERT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return s.viewable; }, kHang));
    WindowState shown = session.window_state(kTitle);
    EXPECT_EQ(shown.width, 1320);
    EXPECT_EQ(shown.height, 860);
    // On the 1600x1000 screen this is (1600 - 1320) / 2 = 140 across and (1000 - 860) / 2 = 70
    // down. No window manager runs here that could place the window.
    EXPECT_EQ(shown.x, (DesktopSession::kScreenWidth - 1320) / 2);
    EXPECT_EQ(shown.y, (DesktopSession::kScreenHeight - 860) / 2);

    // The page came from the embedded table.
    ASSERT_TRUE(first->wait_for_line("page-loaded kelvra-ai://localhost/", kHang))
        << first->output();
    EXPECT_TRUE(first->wait_for_line("page-title Kelvra AI X", kHang)) << first->output();
    // The picture is a record, not a check. Where the page can be asked, it
    // is taken once the splash has gone, however late a loaded machine paints.
#ifdef KELVRA_AUTOMATION
    EXPECT_TRUE(first->wait_for_line("probe \"splash-gone\"", kHang)) << first->output();
#endif
    EXPECT_TRUE(session.screenshot(artifacts_dir() + "/desktop-main-window.png"));

    // Close hides; the program stays.
    ASSERT_TRUE(session.request_close(kTitle));
    EXPECT_TRUE(first->wait_for_line("close-requested", kHang)) << first->output();
    // The window must still be found: hiding unmaps it, while a destroyed window would give found
    // false and fail this wait.
    EXPECT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return s.found && !s.viewable; }, kHang));
    EXPECT_TRUE(first->running());

    // A login start while running changes nothing.
    auto login = session.start_desktop({"--background"});
    EXPECT_EQ(exit_code(login->wait_exit(kHang)), 0) << login->output();
    // Waits until the first program has dealt with the second start. Without this, the check below
    // could pass simply because nothing had happened yet.
    EXPECT_TRUE(first->wait_for_line("second-start-handled", kHang)) << first->output();
    EXPECT_FALSE(session.window_state(kTitle).viewable);

    // A plain second start shows the window again and ends by itself.
    auto second = session.start_desktop({});
    EXPECT_EQ(exit_code(second->wait_exit(kHang)), 0) << second->output();
    EXPECT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return s.viewable; }, kHang));

    // A second start with --quit-background (even with --background) ends the first with 0.
    auto quit = session.start_desktop({"--background", "--quit-background"});
    EXPECT_EQ(exit_code(quit->wait_exit(kHang)), 0) << quit->output();
    // The quitting process has already ended by now; the first one ends on its own time, so it
    // gets a wait of its own.
    EXPECT_EQ(exit_code(first->wait_exit(kHang)), 0) << first->output();
}

// The web process takes seconds to draw the page on a loaded machine; until
// then the window shows the page's dark backdrop, never a light rectangle.
TEST_F(DesktopWindow, TheFirstFrameAfterMappingIsDark) {
    auto app = session.start_desktop({});
    ASSERT_TRUE(app->wait_for_line("window-first-frame", kHang)) << app->output();
    // Taken over the session's open X connection. Starting a screenshot program here would give
    // the page time to paint and hide a light first frame.
    auto image = session.capture_window(kTitle);
    ASSERT_TRUE(image) << app->output();
    // Saved before the checks, so the picture is there to look at when one of them fails.
    image->save_ppm(artifacts_dir() + "/desktop-first-frame.ppm");
    // On the 0-255 scale a white window would give 255. The share allowed below, 0.03, is about
    // 34,000 of the 1,135,200 pixels in a 1320x860 window.
    EXPECT_LT(image->mean_luminance(), 40.0);
    // The splash's mark and name may already be there; little else is bright.
    EXPECT_LT(image->share_brighter_than(128.0), 0.03);
}

TEST_F(DesktopWindow, BackgroundStartStaysHiddenAndTheTrayDrivesIt) {
    // The watcher is on the bus before the program starts, so the program finds a tray host during
    // its setup. WithoutATrayHostTheProgramStillRuns covers the other case.
    FakeTrayWatcher watcher(session.bus_address());
    ASSERT_TRUE(watcher.ready());
    auto app = session.start_desktop({"--background"});
    // The checks for a hidden window mean something only after setup has finished; before that,
    // there would be no window in any case.
    ASSERT_TRUE(app->wait_for_line("setup-done", kHang)) << app->output();
    auto item = watcher.wait_for_item(kHang);
    ASSERT_TRUE(item) << app->output();
    EXPECT_FALSE(session.window_state(kTitle).viewable);
    // The state above is a single moment. The trace also shows a window that was mapped briefly
    // and hidden again.
    EXPECT_EQ(app->count_lines("window-mapped"), 0u);

    // The login item was written for a background start.
    std::ifstream entry(session.home() + "/config/autostart/kelvra-ai.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    // The pattern starts with the closing quote of the argument before and ends with the line
    // break, so --background must be a separate quoted argument and the last one on its line.
    EXPECT_NE(text.str().find("\" \"--background\"\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Name=Kelvra AI X\n"), std::string::npos);

    auto tooltip = watcher.item_property(*item, "ToolTip");
    ASSERT_TRUE(tooltip);
    EXPECT_NE(tooltip->find("Kelvra AI X · runtime personale"), std::string::npos) << *tooltip;
    EXPECT_EQ(watcher.item_property(*item, "ItemIsMenu"), "false");
    // Properties are compared in their printed form, which is why the path carries its own single
    // quotes.
    EXPECT_EQ(watcher.item_property(*item, "Menu"), "'/MenuBar'");
    auto pixmap = watcher.item_property(*item, "IconPixmap");
    ASSERT_TRUE(pixmap);
    // The entry starts with width and height, followed by the pixel bytes. The message is cut to
    // 80 characters, as a 32x32 icon has 4096 bytes of ARGB data.
    EXPECT_NE(pixmap->find("(32, 32, "), std::string::npos) << pixmap->substr(0, 80);

    auto items = watcher.menu_items(*item);
    // Must stop the test when it fails, since both entries are indexed below. The first of each
    // pair is the id that a click needs, the second the label.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].second, "Apri Kelvra AI X");
    EXPECT_EQ(items[1].second, "Esci da Kelvra AI X");

    // A left click shows the window.
    ASSERT_TRUE(watcher.activate(*item));
    EXPECT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return s.viewable; }, kHang))
        << app->output();

    // Closing hides it; "open" brings it back.
    ASSERT_TRUE(session.request_close(kTitle));
    EXPECT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return !s.viewable; }, kHang));
    ASSERT_TRUE(watcher.click_menu_item(*item, items[0].first));
    EXPECT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return s.viewable; }, kHang));

    // "quit" ends the program with 0.
    ASSERT_TRUE(watcher.click_menu_item(*item, items[1].first));
    EXPECT_EQ(exit_code(app->wait_exit(kHang)), 0) << app->output();
}

TEST_F(DesktopWindow, QuitBackgroundAtAFirstStartEndsAtOnceWithoutSideEffects) {
    // A tray host is present on purpose: with nowhere to register, an item count of 0 would prove
    // nothing.
    FakeTrayWatcher watcher(session.bus_address());
    ASSERT_TRUE(watcher.ready());
    auto app = session.start_desktop({"--quit-background"});
    EXPECT_EQ(exit_code(app->wait_exit(kHang)), 0) << app->output();
    EXPECT_EQ(app->count_lines("window-mapped"), 0u);
    EXPECT_EQ(watcher.item_count(), 0u);
    // This is the same file that the background start above is seen to write, so its absence shows
    // that the program ended before that step.
    EXPECT_FALSE(std::filesystem::exists(session.home() + "/config/autostart/kelvra-ai.desktop"));
}

TEST_F(DesktopWindow, WithoutATrayHostTheProgramStillRuns) {
    // No watcher is created, and the bus is private to the session, so a tray on the machine's
    // real desktop cannot answer instead.
    auto app = session.start_desktop({});
    ASSERT_TRUE(app->wait_for_line("setup-done", kHang)) << app->output();
    EXPECT_TRUE(app->wait_for_line("tray-host-absent", kHang)) << app->output();
    EXPECT_TRUE(session.wait_window(
        kTitle, [](const WindowState& s) { return s.viewable; }, kHang));
    EXPECT_TRUE(app->running());
}

#ifdef KELVRA_AUTOMATION
// The real Core refuses to activate a grant it does not hold; the owner must
// be able to read that, also after the readiness answers that follow.
TEST_F(DesktopWindow, AFailedGrantActivationStaysOnScreen) {
    // The script's return value comes back as the probe answer. It reads the status text twice,
    // once when the failure appears and again after the refresh and five more seconds, so a later
    // answer that overwrites the text shows up as a difference between failure and after.
    const std::string probe = R"JS(
      const el = (id) => document.getElementById(id);
      const until = async (ok) => { while (!ok()) await new Promise((r) => setTimeout(r, 50)); };
      // The load may be reported while the page's own script is still to run.
      await until(() => document.readyState === 'complete');
      document.querySelector('.nav-item[data-view="settings"]').click();
      const button = el('publicationGrantButton');
      await until(() => !button.disabled);
      button.click();
      await until(() => el('publicBridgeStatus').textContent.startsWith('Attivazione non completata'));
      const failure = el('publicBridgeStatus').textContent;
      el('publicBridgeStatus').scrollIntoView({ block: 'center' });
      // The readiness refresh that follows the attempt has answered...
      await until(() => button.textContent === 'Attiva bridge pubblico');
      // ...and five seconds of polling later the text is still there.
      await new Promise((r) => setTimeout(r, 5000));
      const status = el('publicBridgeStatus');
      const box = status.getBoundingClientRect();
      return { failure, after: status.textContent,
               shown: box.width > 0 && box.height > 0 && getComputedStyle(status).visibility === 'visible' };
    )JS";
    auto app = session.start_desktop({}, {{"KELVRA_TEST_PAGE_PROBE", probe}});
    // The script's own waiting loops have no limit. If one of its conditions never comes true,
    // this wait runs out, the answer is null and the next line prints the program's output.
    auto json = wait_for_probe_answer(*app, kHang);
    ASSERT_TRUE(json.is_object()) << app->output();
    // The script has scrolled the status text to the middle of the view before it answers, so the
    // picture shows it.
    EXPECT_TRUE(session.screenshot(artifacts_dir() + "/desktop-grant-failure.png"));
    EXPECT_EQ(json["failure"],
              "Attivazione non completata: GRANT_NOT_FOUND: workspace grant was not found");
    EXPECT_EQ(json["after"], json["failure"]);
    EXPECT_EQ(json["shown"], true);
}

// What the page itself sees: the policy is applied, the bridge answers with
// plain texts, and the window stays on its own origin.
TEST_F(DesktopWindow, PolicyAndBridgeAsSeenByThePage) {
    RecordingHttpServer server;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // Collects what the page sees into one object that the checks below read field by field. Steps
    // that might never finish, such as loading the remote script, carry their own timeouts. The
    // navigation is put off with setTimeout, so the answer is returned before the page tries to
    // leave.
    const std::string probe = R"JS(
      const out = {};
      const host = window.kelvraHost;
      out.invokeType = typeof (host && host.core && host.core.invoke);
      out.title = document.title;
      await new Promise((resolve) => {
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        setTimeout(resolve, 300);
      });
      out.inlineRan = window.__inlineRan === true;
      out.remoteScript = await new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = BASE + '/remote.js';
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('blocked');
        document.head.appendChild(s);
        setTimeout(() => resolve('timeout'), 5000);
      });
      out.remoteRan = window.__remoteRan === true;
      await new Promise((resolve) => {
        const img = new Image();
        img.onload = img.onerror = resolve;
        img.src = BASE + '/remote.png';
        setTimeout(resolve, 2000);
      });
      try { await fetch(BASE + '/connect', { mode: 'no-cors' }); out.connect = 'ok'; }
      catch (e) { out.connect = String(e); }
      out.foundation = await host.core.invoke('foundation_status', {});
      out.background = await host.core.invoke('background_runtime_status');
      const failure = async (p) => { try { await p; return 'resolved'; } catch (e) { return { type: typeof e, text: e }; } };
      out.plugin = await failure(host.core.invoke('plugin:autostart|enable', {}));
      out.pluginBinding = await failure(host.autostart.enable());
      out.shellOpen = await failure(host.shell.open({ path: BASE }));
      out.unknown = await failure(host.core.invoke('Foundation_status', {}));
      out.badArgs = await failure(host.core.invoke('core_update_config', { safetyReserveMib: -1 }));
      out.noKey = await window.webkit.messageHandlers.kelvraInvoke.postMessage(
        JSON.stringify({ cmd: 'foundation_status', args: {} }))
        .then((v) => (v === undefined ? 'unanswered' : String(v)), () => 'unanswered');
      out.popup = window.open(BASE + '/popup') === null ? 'refused' : 'opened';
      localStorage.setItem('kelvra-probe', 'kept');
      out.storage = localStorage.getItem('kelvra-probe');
      setTimeout(() => { location.href = BASE + '/elsewhere'; }, 0);
      return out;
    )JS";
    std::string probe_text = probe;
    for (auto at = probe_text.find("BASE"); at != std::string::npos;
         at = probe_text.find("BASE", at)) {
        probe_text.replace(at, 4, "'" + base + "'");
    }
    auto app = session.start_desktop({}, {{"KELVRA_TEST_PAGE_PROBE", probe_text}});
    auto json = wait_for_probe_answer(*app, kHang);
    ASSERT_TRUE(json.is_object()) << app->output();
    EXPECT_EQ(json["invokeType"], "function");
    EXPECT_EQ(json["title"], "Kelvra AI X");
    EXPECT_EQ(json["inlineRan"], false) << "an inline script without a listed hash ran";
    // Either "blocked" or "timeout" will do; only a script that really loaded is wrong.
    EXPECT_NE(json["remoteScript"], "loaded");
    EXPECT_EQ(json["remoteRan"], false);
    // With no-cors the fetch succeeds although the page cannot read the reply, so the test server
    // needs no CORS headers.
    EXPECT_EQ(json["connect"], "ok");
    EXPECT_EQ(json["foundation"]["version"], "0.2.22");
    EXPECT_EQ(json["background"]["closeBehavior"], "HIDE_TO_BACKGROUND");
    // False because this start had no --background argument.
    EXPECT_EQ(json["background"]["backgroundLaunch"], false);
    EXPECT_EQ(json["background"]["autostartEnabled"], true);
    // A refusal rejects with a plain string, not an Error object, so the text is compared
    // directly.
    EXPECT_EQ(json["plugin"]["type"], "string");
    EXPECT_EQ(json["plugin"]["text"], "Command plugin:autostart|enable not allowed by ACL");
    EXPECT_EQ(json["pluginBinding"]["text"], "Command plugin:autostart|enable not allowed by ACL");
    EXPECT_EQ(json["shellOpen"]["text"], "Command plugin:shell|open not allowed by ACL");
    // Command names are case-sensitive: the same name in lower case was answered above.
    EXPECT_EQ(json["unknown"]["text"], "Command Foundation_status not found");
    // Refused before the command runs (its own text once the command exists).
    EXPECT_EQ(json["badArgs"]["type"], "string");
    // The script posts straight to the native handler without an invoke key. An undefined reply
    // and a rejection both count as unanswered, and the trace line checked at the end shows that
    // the message was dropped.
    EXPECT_EQ(json["noKey"], "unanswered");
    EXPECT_EQ(json["popup"], "refused");
    EXPECT_EQ(json["storage"], "kept");
    // Must come before the requests are read. The navigation starts only after the probe has
    // answered, so an earlier look could miss a request it made.
    EXPECT_TRUE(app->wait_for_line("navigation-refused " + base + "/elsewhere", kHang))
        << app->output();

    // Only the fetch reached the server: the script, the image, the pop-up
    // and the navigation were stopped before any request.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << ::testing::PrintToString(requests);
    EXPECT_EQ(requests[0], "GET /connect HTTP/1.1");
    EXPECT_TRUE(app->running());
    EXPECT_GE(app->count_lines("dropped a page message whose invoke key does not match"), 1u);
}
#endif

}  // namespace
}  // namespace kelvra::testing
