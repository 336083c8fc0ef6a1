#pragma once
// How this process was started: its arguments, the switches the program
// knows among them, and the login item that starts it with "--background".
// The arguments are kept once by `run` before anything reads them.

#include <string>
#include <string_view>
#include <vector>

#include "shell/platform/autostart.h"

namespace kelvra::shell {

inline constexpr std::string_view kBackgroundSwitch = "--background";
inline constexpr std::string_view kQuitBackgroundSwitch = "--quit-background";
inline constexpr std::string_view kAutomationSwitch = "--automation";

// True when one argument equals `name` exactly (whole argument, same case).
bool has_switch(const std::vector<std::string>& args, std::string_view name);

// Keeps the process arguments, program path first.
void keep_process_args(int argc, char** argv);

// The process arguments, program path first, as `run` received them.
const std::vector<std::string>& process_args();

// True when this process was started with "--background".
bool launched_in_background();

// The login item: "Kelvra AI X" started with "--background".
const LoginItem& login_item();

}  // namespace kelvra::shell
