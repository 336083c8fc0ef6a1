// Desktop start to page loaded: the real kelvra-ai, from its start to the
// load of its page, beside a bare GTK 3 + WebKitGTK 4.1 window that loads the
// same embedded page the same way, with the program's own WebKit settings
// (composited rendering off, its website data folders, the scheme secure
// and open to CORS, console lines to standard output as the traced program
// writes them): its anchor, this program run with "--anchor". Both run on
// one private Xvfb display, in interleaved pairs, each with fresh home
// folders. Two rows:
//   warm: a Core started once for the run already serves the program;
//   cold: each start of the program finds no Core on a fresh data folder
//         and starts its own, as at the first start after a login.
// Prints the median of the pairs' ratios as bench-row lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_core_process.h"
#include "protocol/core_config.h"
#include "shell/core_client.h"
#include "shell/embedded_assets.h"

// The executable plays two parts: a driver, and with one argument the window it is compared with.
// The driver starts Xvfb and a Core, then launches the program and itself by turns through
// time_to, which gives each launch a new home and watches its merged output for a marker line.
// Pairs collects the times and turns them into ratios. The warm row must end and its Core must
// stop before the cold row begins, since there every pair gets its own data folder. Xvfb outlives
// both rows because every window needs its display.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kPage = "kelvra-ai://localhost/";
constexpr int kPairs = 9;

// ---- the anchor: a bare window loading the embedded page ----------------------

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* table = static_cast<const kelvra::shell::EmbeddedAssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is served as the root page. A lookup that fails must still finish the request,
    // here with an error, or the load would wait for it.
    auto served = kelvra::shell::serve_asset(*table, path ? path : "/", "");
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the data, so the stream stays readable after `served` is destroyed at the
    // end of this function.
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(served->bytes.size()),
                                     served->content_type.c_str());
    // The request and the stream hold their own references, so only the local ones are dropped
    // here.
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Returns 1 when no display can be opened. On the normal path it does not return: the load handler
// ends the process from inside gtk_main.
int run_anchor(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    // Static because the scheme handler keeps a bare pointer to the table for as long as pages are
    // served.
    static const kelvra::shell::EmbeddedAssetTable table = kelvra::shell::embedded_asset_table();
    // Both folders follow the XDG variables that environment() sets, so each launch begins without
    // stored website data or cache.
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/anchor/webview";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/anchor/webview";
    WebKitWebsiteDataManager* data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kelvra-ai");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvra-ai");
    // The scheme must be known to the context before the load below asks for it. The const_cast
    // only fits the gpointer parameter; serve casts back to const and does not change the table.
    webkit_web_context_register_uri_scheme(context, "kelvra-ai", serve,
                                           const_cast<kelvra::shell::EmbeddedAssetTable*>(&table),
                                           nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // The context is given at construction because the web-context property of a view cannot be
    // changed later.
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    constexpr GdkRGBA kBackdrop{7.0 / 255.0, 7.0 / 255.0, 6.0 / 255.0, 1.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kBackdrop);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         // The signal also fires for earlier stages such as started and committed,
                         // and only the finished stage counts.
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         // The driver searches for exactly this text, so it must match the marker
                         // passed to time_to in main. The flush comes first because _Exit writes
                         // out no stdio buffers and runs no cleanup, which keeps teardown from
                         // delaying the end.
                         std::fprintf(stderr, "anchor-page-loaded\n");
                         std::fflush(stderr);
                         std::_Exit(0);
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPage);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// ---- the driver ----------------------------------------------------------------

struct Child {
    // A pid of -1 means that nothing was started. `out` is the read end of the pipe that carries
    // both standard output and standard error, and end() closes it.
    pid_t pid = -1;
    int out = -1;
};

// Starts args[0], which must be a path because PATH is not searched, with `env` as its complete
// environment. The caller owns the result and hands it to end(), even when the start failed.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of every child. The copies made by dup2
    // on 1 and 2 do not carry the flag, so the child can still write.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new group whose number is its pid. end() relies on
    // this to kill the helper processes along with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv, envp;
    // The arrays borrow the characters of `args` and `env`, which outlive the spawn call. Both
    // must end with a null pointer.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    // With the parent's write end closed, a read here reports end of file once the last process
    // holding the other end is gone.
    child.out = fds[0];
    return child;
}

// Reads the child's output until a line holds `text`; false at the bound.
bool wait_for(const Child& child, const std::string& text, std::chrono::seconds limit,
              std::string* first_line = nullptr) {
    // Output is gathered in `seen`, so a marker split over two reads is still found. The 100 ms
    // poll lets the deadline be checked while the child is silent. End of file or a read error
    // gives false at once, without waiting for the limit.
    const auto deadline = Clock::now() + limit;
    std::string seen;
    while (Clock::now() < deadline) {
        pollfd fd{child.out, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
        // Taken only once a newline has arrived, so a partial line is not returned: "9" and then
        // "9\n" gives "99".
        if (first_line && first_line->empty() && seen.find('\n') != std::string::npos)
            *first_line = seen.substr(0, seen.find('\n'));
        if (seen.find(text) != std::string::npos) return true;
    }
    return false;
}

// The negative pid sends SIGKILL to the whole group, and the leader is then reaped. Fields still
// at -1 are skipped, so a child that failed to start can be passed too.
void end(Child& child) {
    if (child.pid > 0) {
        ::kill(-child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
    }
    if (child.out >= 0) ::close(child.out);
}

std::string make_home() {
    std::string pattern = (fs::temp_directory_path() / "kelvra-bench-home-XXXXXX").string();
    std::string home = ::mkdtemp(pattern.data());
    for (const char* sub : {"/run", "/config", "/data", "/cache"})
        fs::create_directories(home + sub);
    // A runtime folder is expected to be open to its owner alone.
    fs::permissions(home + "/run", fs::perms::owner_all);
    return home;
}

std::vector<std::string> environment(const std::string& home, const std::string& display,
                                     const std::string& data) {
    // This list replaces the child's environment, so only PATH comes from the caller. The XDG
    // entries keep all state below `home`, and GDK_BACKEND holds GTK to the Xvfb display even when
    // the caller runs under Wayland. The trace variable makes the program write the line the
    // driver waits for.
    return {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + home,
            "DISPLAY=" + display,
            "XDG_RUNTIME_DIR=" + home + "/run",
            "XDG_CONFIG_HOME=" + home + "/config",
            "XDG_DATA_HOME=" + home + "/data",
            "XDG_CACHE_HOME=" + home + "/cache",
            "LOCALAPPDATA=" + data,
            "DBUS_SESSION_BUS_ADDRESS=disabled:",
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "KELVRA_SHELL_TRACE=1",
            "LANG=C.UTF-8"};
}

// Milliseconds from the start of `args` to the line `text`, or nothing.
std::optional<double> time_to(const std::vector<std::string>& args, const std::string& text,
                              const std::string& display, const std::string& data) {
    // The folders are made before the clock starts, and the time is taken before end(), so neither
    // setup nor the kill is measured.
    const std::string home = make_home();
    const auto started = Clock::now();
    Child child = spawn(args, environment(home, display, data));
    const bool seen = child.pid > 0 && wait_for(child, text, std::chrono::seconds(120));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    end(child);
    std::error_code ignored;
    fs::remove_all(home, ignored);
    if (!seen) return std::nullopt;
    return ms;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty. An even
// count averages the middle two: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A data folder with its own configuration on a free port, and no Core.
std::string fresh_data_folder() {
    std::string pattern = (fs::temp_directory_path() / "kelvra-bench-data-XXXXXX").string();
    const std::string data = ::mkdtemp(pattern.data());
    kelvra::CoreConfig config = kelvra::default_core_config(data + "/Kelvra-AI");
    // A separate port for each folder keeps a cold Core from meeting another one on the same
    // address.
    config.listenPort = kelvra::bench::free_loopback_port();
    fs::create_directories(data + "/Kelvra-AI/config");
    std::ofstream(data + "/Kelvra-AI/config/core.json") << kelvra::core_config_to_document(config);
    return data;
}

// Stops the Core the program started on `data` and waits until it no longer
// answers (bounded: a Core that never came up answers nothing).
void stop_core_of(const std::string& data) {
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    (void)kelvra::shell::core_call("core.shutdown", nullptr);
    // The environment change above stays in force for this process, so later core_call requests
    // concern this folder too, until it is set again.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline && kelvra::shell::core_call("core.health", nullptr)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Interleaved pairs of the program's start and its anchor's.
struct Pairs {
    // The three lists grow together, so one index refers to the same pair in each of them.
    std::vector<double> work_ms, anchor_ms, ratios;

    template <class Work, class Anchor>
    void add(int pair, const Work& run_work, const Anchor& run_anchor) {
        std::optional<double> work, anchor;
        // The order alternates, so caches warmed by the first launch, or a slow drift of the
        // machine, do not favour one side.
        if (pair % 2 == 0) {
            work = run_work();
            anchor = run_anchor();
        } else {
            anchor = run_anchor();
            work = run_work();
        }
        // A pair with a missing time is dropped whole, since half a pair has no ratio.
        if (!work || !anchor) return;
        work_ms.push_back(*work);
        anchor_ms.push_back(*anchor);
        ratios.push_back(*work / *anchor);
    }

    void report(const char* work, const char* anchor) const {
        // The verdict uses the median of the ratios, not the ratio of the medians. Times of
        // 300/250 and 330/300 give 1.2 and 1.1, so 1.15.
        const double ratio = median(ratios);
        std::printf("%s: median %.0f ms, bare window %.0f ms, %zu pairs\n", work, median(work_ms),
                    median(anchor_ms), ratios.size());
        // The fields are separated by tabs. The unrounded ratio decides: 1.204 prints as 1.20x and
        // still fails.
        std::printf("bench-row\t%s\t%s\t<= 1.2x\t%.2fx\t%s\n", work, anchor, ratio,
                    ratio <= 1.2 ? "PASS" : "FAIL");
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Checked before any setup, because the driver launches this same executable for each anchor
    // time.
    if (argc > 1 && std::string(argv[1]) == "--anchor") return run_anchor(argc, argv);

    // The real path of this executable serves to start it again, and its folder is where kelvra-ai
    // and kelvra-ai-core are looked for.
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string bin = fs::path(self).parent_path().string();
    // A private display for the whole run.
    Child xvfb = spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        {"PATH=/usr/bin:/bin"});
    // With -displayfd 1 Xvfb picks a free display and writes its number to standard output when
    // ready. A line "99" becomes the display ":99".
    std::string number;
    if (xvfb.pid <= 0 || !wait_for(xvfb, "\n", std::chrono::seconds(60), &number)) {
        std::fprintf(stderr, "bench: cannot start Xvfb\n");
        end(xvfb);
        return 1;
    }
    const std::string display = ":" + number;

    // One Core for the warm row, on its own data folder.
    const std::string data = fresh_data_folder();
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    const std::string core_home = make_home();
    Child core = spawn({bin + "/kelvra-ai-core"}, environment(core_home, display, data));
    bool core_up = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(120);
         !core_up && Clock::now() < deadline;) {
        // The token file is tested first, so no health request is made before the Core has written
        // it. If the Core never answers, core_up stays false and both rows are skipped.
        core_up = fs::exists(data + "/Kelvra-AI/secrets/core.token") &&
                  kelvra::shell::core_call("core.health", nullptr).has_value();
        if (!core_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    auto run_anchor = [&] {
        return time_to({self, "--anchor"}, "anchor-page-loaded", display, data);
    };
    Pairs warm;
    for (int pair = 0; core_up && pair < kPairs; ++pair) {
        warm.add(
            pair,
            [&] {
                return time_to({bin + "/kelvra-ai"}, "page-loaded kelvra-ai://localhost/", display,
                               data);
            },
            run_anchor);
    }
    (void)kelvra::shell::core_call("core.shutdown", nullptr);
    ::waitpid(core.pid, nullptr, 0);
    ::close(core.out);

    // Cold: a fresh data folder each time, no Core serving it; the program
    // starts the Core beside itself, which is stopped after the pair.
    Pairs cold;
    for (int pair = 0; core_up && pair < kPairs; ++pair) {
        const std::string own = fresh_data_folder();
        cold.add(
            pair,
            [&] {
                return time_to({bin + "/kelvra-ai"}, "page-loaded kelvra-ai://localhost/", display,
                               own);
            },
            run_anchor);
        // Runs even when the pair was dropped, and before the removal, so that the Core is not
        // left working in a deleted folder.
        stop_core_of(own);
        std::error_code ignored;
        fs::remove_all(own, ignored);
    }

    end(xvfb);
    std::error_code ignored;
    fs::remove_all(data, ignored);
    fs::remove_all(core_home, ignored);

    // This check also protects report(), whose medians need at least one value.
    if (warm.ratios.empty() || cold.ratios.empty()) {
        std::fprintf(stderr, "bench: no pair completed (Core up: %s)\n", core_up ? "yes" : "no");
        return 1;
    }
    constexpr const char* kAnchor =
        "bare GTK 3 + WebKitGTK 4.1 window, the program's WebKit settings, same page";
    // The exit status 0 says that both rows were measured, not that they met the goal; that is in
    // the printed verdict.
    warm.report("desktop start to page loaded, Core already serving (warm)", kAnchor);
    cold.report("desktop start to page loaded, Core started by the program (cold)", kAnchor);
    return 0;
}
