#pragma once
// The desktop program's start, set-up and background rules.
//
// Start order (`run`): single instance (a later start hands over its
// arguments and ends), the login item, the command table, the application
// description built on a thread with an 8 MiB stack, then the window "main"
// (created hidden), set-up once the event loop runs, and the loop itself.
// The window's close only hides it; the program ends only through the tray
// item "quit" or a start with "--quit-background", always with exit code 0.
// Every handler here runs on the GTK main thread.

#include <string>
#include <vector>

#include "shell/platform/status_notifier.h"

namespace kelvra::shell {

inline constexpr int kStartFailureExitCode = 101;

// What the running instance does for a later start's arguments.
enum class SecondStartAction { Quit, Nothing, Show };
SecondStartAction second_start_action(const std::vector<std::string>& args);

// Brings the window "main" forward: unminimize, show, focus.
void show_main_window();

// Ends the event loop; the process then ends with `code`.
void request_exit(int code);

// The tray handlers.
void on_tray_icon_event(const TrayIconEvent& event);
void on_tray_menu_event(const std::string& item_id);

// The program's entry. Returns only for a second start or a failed start;
// an exit after the event loop ends the process directly.
int run(int argc, char** argv);

}  // namespace kelvra::shell
