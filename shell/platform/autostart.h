#pragma once
// The login item: an XDG autostart entry "kelvra-ai.desktop" under
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) that starts this
// executable with its arguments at login.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/env.h"

namespace kelvra::shell {

inline constexpr std::string_view kAutostartFileName = "kelvra-ai.desktop";

// One argument of an Exec line, quoted per the Desktop Entry rules: every
// argument in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a
// backslash and `%` doubled. Refuses control characters (a line break cannot
// be written in an entry).
[[nodiscard]] std::expected<std::string, std::string> quote_exec_argument(
    std::string_view argument);

// The Exec value with the string-value escaping of the format applied on top
// (a backslash is written twice).
[[nodiscard]] std::expected<std::string, std::string> exec_line(
    std::string_view program, const std::vector<std::string>& arguments);

// The whole entry.
[[nodiscard]] std::expected<std::string, std::string> autostart_entry(
    std::string_view app_name, std::string_view program, const std::vector<std::string>& arguments);

// The folder of autostart entries, or an error when no home is known.
[[nodiscard]] std::expected<std::string, std::string> autostart_dir();

class LoginItem {
  public:
    LoginItem(std::string app_name, std::vector<std::string> arguments);
    // Writes (or rewrites) the entry for the running executable.
    [[nodiscard]] std::expected<void, std::string> enable(Env& env) const;
    // True when the entry exists and is not marked hidden or disabled.
    [[nodiscard]] std::expected<bool, std::string> is_enabled(Env& env) const;

  private:
    std::string app_name_;
    std::vector<std::string> arguments_;
};

// The path of the running executable (/proc/self/exe).
[[nodiscard]] std::expected<std::string, std::string> current_executable();

}  // namespace kelvra::shell
