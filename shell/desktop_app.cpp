#include "shell/desktop_app.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/text.h"
#include "shell/application_context.h"
#include "shell/command_table.h"
#include "shell/embedded_assets.h"
#include "shell/platform/single_instance.h"
#include "shell/platform/trace.h"
#include "shell/platform/web_window.h"
#include "shell/process_flags.h"
#include "shell/process_start.h"
#include "shell/shell_wiring.h"

namespace kelvra::shell {
namespace {

constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

struct App {
    std::unique_ptr<ApplicationContext> context;
    std::unique_ptr<WebWindow> main_window;
    std::unique_ptr<StatusNotifier> tray;
    int exit_code = 0;
    bool loop_running = false;
};

App& app() {
    static auto* instance = new App();  // lives until the process ends
    return *instance;
}

WebWindow* main_window() {
    return app().main_window.get();
}

// The window's own events: a close request hides it unless the program is
// quitting.
bool on_main_window_close_requested() {
    if (QUIT_REQUESTED.load()) return false;
    if (WebWindow* window = main_window()) window->hide();
    return true;
}

void on_second_instance(const SecondInstanceMessage& message) {
    trace("second-start");
    switch (second_start_action(message.args)) {
        case SecondStartAction::Quit:
            QUIT_REQUESTED.exchange(true);
            request_exit(0);
            break;
        case SecondStartAction::Nothing:
            break;
        case SecondStartAction::Show:
            show_main_window();
            break;
    }
    if (trace_enabled()) {
        // The tests read this line as "handled": whatever the display was
        // asked to do has reached it by then.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
        trace("second-start-handled");
    }
}

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // Workers may still be blocked in a Core or model request; running static
    // destructors under them would be unsafe, so the process ends here.
    std::_Exit(code);
}

// The set-up steps that draw nothing: the login item, the Core and its
// watcher, the tray. They run once the window has had its chance to draw.
std::expected<void, std::string> finish_setup() {
    // Re-register the login item at every start; failures do not matter.
    if (auto enabled = login_item().enable(default_env()); !enabled) {
        trace("login-item-failed %s", enabled.error().c_str());
    }
    // The Core and its watcher.
    ensure_core_running_at_setup();
    spawn_core_watcher_at_setup();
    // The tray icon and its menu.
    TraySettings tray;
    tray.id = "kelvra-ai";
    tray.title = std::string(kProductName);
    tray.tooltip = "Kelvra AI X · runtime personale";
    tray.menu = {{"open", "Apri Kelvra AI X"}, {"quit", "Esci da Kelvra AI X"}};
    tray.icon = app().context->default_window_icon;
    tray.on_menu = on_tray_menu_event;
    tray.on_icon = on_tray_icon_event;
    auto notifier = StatusNotifier::create(std::move(tray));
    if (!notifier) return std::unexpected("cannot build the tray icon: " + notifier.error());
    app().tray = std::move(*notifier);
    trace("setup-done");
    return {};
}

void fail_setup(const std::string& error) {
    std::fprintf(stderr, "errore durante l'esecuzione di Kelvra AI X: set-up failed: %s\n",
                 error.c_str());
    QUIT_REQUESTED.exchange(true);
    request_exit(kStartFailureExitCode);
}

gboolean run_finish_setup(gpointer) {
    if (auto done = finish_setup(); !done) fail_setup(done.error());
    return G_SOURCE_REMOVE;
}

// The window is shown (or kept hidden for a login start) first, so it draws
// while the Core is probed and started; the rest follows at idle priority,
// after GTK's own drawing.
std::expected<void, std::string> setup_app() {
    // A start that only asks to quit ends at once.
    if (has_switch(process_args(), kQuitBackgroundSwitch)) {
        QUIT_REQUESTED.exchange(true);
        request_exit(0);
        return {};
    }
    if (launched_in_background()) {
        if (WebWindow* window = main_window()) window->hide();
    } else {
        show_main_window();
    }
    g_idle_add(run_finish_setup, nullptr);
    return {};
}

gboolean run_setup(gpointer) {
    if (auto done = setup_app(); !done) fail_setup(done.error());
    return G_SOURCE_REMOVE;
}

struct ContextJob {
    EmbeddedAssetTable assets;
    std::expected<ApplicationContext, std::string> result = std::unexpected("not run");
};

void* context_thread_main(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = context_creation_thread(job->assets);
    } catch (const std::exception& error) {
        job->result = std::unexpected(std::string(error.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

// Builds the description on a thread with an 8 MiB stack and waits for it.
ApplicationContext create_context_or_exit(EmbeddedAssetTable assets) {
    ContextJob job{assets, std::unexpected("not run")};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, context_thread_main, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     system_error_text(created).c_str());
        end_process(kStartFailureExitCode);
    }
    pthread_setname_np(thread, "gen-app-context");
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "kelvra-ai: creating the generated application context failed: %s\n",
                     job.result.error().c_str());
        end_process(kStartFailureExitCode);
    }
    return std::move(*job.result);
}

std::string current_dir() {
    std::string buffer(4096, '\0');
    if (!::getcwd(buffer.data(), buffer.size())) return {};
    return buffer.c_str();
}

}  // namespace

SecondStartAction second_start_action(const std::vector<std::string>& args) {
    if (has_switch(args, kQuitBackgroundSwitch)) return SecondStartAction::Quit;
    if (has_switch(args, kBackgroundSwitch)) return SecondStartAction::Nothing;
    return SecondStartAction::Show;
}

void show_main_window() {
    WebWindow* window = main_window();
    if (!window) return;
    window->unminimize();
    window->show();
    window->focus();
    trace("window-shown");
}

void request_exit(int code) {
    app().exit_code = code;
    trace("exit-requested %d", code);
    if (app().loop_running) {
        gtk_main_quit();
    } else {
        end_process(code);
    }
}

void on_tray_icon_event(const TrayIconEvent& event) {
    if (event.kind == TrayIconEventKind::Click && event.button == TrayButton::Left &&
        event.state == TrayButtonState::Up) {
        show_main_window();
    }
}

void on_tray_menu_event(const std::string& item_id) {
    if (item_id == "open") {
        show_main_window();
    } else if (item_id == "quit") {
        QUIT_REQUESTED.exchange(true);
        request_exit(0);
    }
}

int run(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    keep_process_args(argc, argv);
    const std::vector<std::string>& args = process_args();

    // One instance per owner: a later start hands over its arguments and ends.
    SecondInstanceMessage hand_over{args, current_dir()};
    auto role = SingleInstance::acquire(default_env(), kIdentifier, hand_over, on_second_instance);
    if (!role) {
        std::fprintf(stderr, "kelvra-ai: single-instance support unavailable: %s\n",
                     role.error().c_str());
        // With the lock held elsewhere but its socket unreachable, starting a
        // second instance would be worse than stopping.
        return 1;
    }
    if (*role == SingleInstance::Role::Secondary) return 0;
    // A first start that only asks to quit has nothing to end; it needs no
    // display, so it is answered before GTK is even initialised.
    if (has_switch(args, kQuitBackgroundSwitch)) {
        QUIT_REQUESTED.exchange(true);
        trace("exit-requested 0");
        end_process(0);
    }

    // The page's commands are in the table before any page can call one. The
    // login item and the Core wait for set-up, after the window has drawn.
    register_all_commands(command_table());

    // The application description is built on a thread with a stack of known
    // size; a start without one ends here, before any display is opened.
    ApplicationContext context = create_context_or_exit(embedded_asset_table());
    app().context = std::make_unique<ApplicationContext>(std::move(context));

    // The display, the main window, and its set-up once the loop runs.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "errore durante l'esecuzione di Kelvra AI X: cannot open the display\n");
        return kStartFailureExitCode;
    }
    bool automation = false;
#ifdef KELVRA_AUTOMATION
    automation = has_switch(args, kAutomationSwitch);
#endif
    const ApplicationContext& ctx = *app().context;
    for (const auto& settings : ctx.windows) {
        if (settings.label != kMainWindowLabel) continue;
        app().main_window =
            WebWindow::create(ctx, settings, {on_main_window_close_requested}, automation);
    }
    g_idle_add(run_setup, nullptr);
    app().loop_running = true;
    gtk_main();
    app().loop_running = false;
    if (app().tray) app().tray->flush();
    end_process(app().exit_code);
}

}  // namespace kelvra::shell
