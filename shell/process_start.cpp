/*
 * Holds the process arguments in one function-local vector that `keep_process_args` fills and the
 * switch tests read, so a test made before that call finds no switch.
 */
#include "shell/process_start.h"

#include "shell/application_context.h"

namespace kelvra::shell {
namespace {

std::vector<std::string>& args_storage() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

bool has_switch(const std::vector<std::string>& args, std::string_view name) {
    for (const auto& arg : args) {
        if (arg == name) return true;
    }
    return false;
}

void keep_process_args(int argc, char** argv) {
    // Replaces the whole list with copies, so nothing here points into `argv` afterwards.
    args_storage().assign(argv, argv + argc);
}

const std::vector<std::string>& process_args() {
    return args_storage();
}

bool launched_in_background() {
    return has_switch(process_args(), kBackgroundSwitch);
}

const LoginItem& login_item() {
    static const LoginItem item(std::string(kProductName), {std::string(kBackgroundSwitch)});
    return item;
}

}  // namespace kelvra::shell
