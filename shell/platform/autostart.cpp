/*
 * Builds the text of a desktop entry and puts it where the desktop looks for programs to start at
 * login. The text grows from the inside out: arguments are quoted, joined and escaped again, and
 * the result becomes one line of the entry. enable() writes the entry under a temporary name and
 * renames it into place, while is_enabled() reads the same path back and judges it by plain text
 * search. Failures travel up as error text.
 */
#include "shell/platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "protocol/env.h"
#include "protocol/text.h"

namespace kelvra::shell {

std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        auto byte = static_cast<unsigned char>(c);
        // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be
        // negative, fall below 0x20 and be refused.
        if (byte < 0x20 || byte == 0x7f) {
            return std::unexpected("a control character cannot be written in a login item");
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A single % starts a field code such as %f in an Exec line, so 100% has to be written as
        // 100%%.
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::expected<std::string, std::string> exec_line(std::string_view program,
                                                  const std::vector<std::string>& arguments) {
    std::string line;
    auto first = quote_exec_argument(program);
    if (!first) return first;
    line = *first;
    for (const auto& argument : arguments) {
        auto quoted = quote_exec_argument(argument);
        if (!quoted) return quoted;
        line += ' ' + *quoted;
    }
    // The Exec key is a string value: its backslashes are escaped once more.
    std::string escaped;
    // Traced: the argument a$b leaves quote_exec_argument() as "a\$b" and stands in the entry as
    // "a\\$b". A literal backslash ends up as four.
    for (char c : line) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::expected<std::string, std::string> autostart_entry(std::string_view app_name,
                                                        std::string_view program,
                                                        const std::vector<std::string>& arguments) {
    auto exec = exec_line(program, arguments);
    if (!exec) return exec;
    // A line break in the name would end the Name line and turn the rest into a key of its own.
    // exec_line() has already refused control characters in the program and its arguments.
    for (char c : app_name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected("a control character cannot be written in a login item");
        }
    }
    std::string entry = "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Version=1.0\n";
    entry += "Name=" + std::string(app_name) + "\n";
    entry += "Exec=" + *exec + "\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

std::expected<std::string, std::string> autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative value is passed over and HOME decides.
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/autostart";
    return std::unexpected("HOME is unavailable");
}

std::expected<std::string, std::string> current_executable() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected("cannot read /proc/self/exe: " + system_error_text(errno));
    // readlink neither adds a terminator nor reports truncation, so a result that fills the buffer
    // may be cut. The longest accepted path is 4095 bytes.
    if (static_cast<std::size_t>(n) >= buffer.size()) {
        return std::unexpected("cannot read /proc/self/exe: path too long");
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

LoginItem::LoginItem(std::string app_name, std::vector<std::string> arguments)
    : app_name_(std::move(app_name)), arguments_(std::move(arguments)) {}

std::expected<void, std::string> LoginItem::enable(Env& env) const {
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    // Asked for on each call, so enabling again after the program has moved corrects the stored
    // path.
    auto program = current_executable();
    if (!program) return std::unexpected(program.error());
    auto entry = autostart_entry(app_name_, *program, arguments_);
    if (!entry) return std::unexpected(entry.error());
    if (auto made = create_dirs(env, *dir); !made) {
        return std::unexpected("cannot create " + *dir + ": " + system_error_text(made.error()));
    }
    const std::string path = *dir + "/" + std::string(kAutostartFileName);
    const std::string temp = path + ".new";
    (void)env.unlink(temp);
    // O_EXCL needs the name to be free, hence the unlink of a leftover just before. Should
    // something appear there in between, the open fails instead of writing into it.
    auto fd = env.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd) return std::unexpected("cannot write " + temp + ": " + system_error_text(fd.error()));
    auto synced = write_all(env, *fd, *entry);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (synced) synced = env.fsync(*fd);
    (void)env.close(*fd);
    if (!synced) {
        (void)env.unlink(temp);
        return std::unexpected("cannot write " + temp + ": " + system_error_text(synced.error()));
    }
    if (auto renamed = env.rename(temp, path); !renamed) {
        (void)env.unlink(temp);
        return std::unexpected("cannot replace " + path + ": " +
                               system_error_text(renamed.error()));
    }
    return {};
}

std::expected<bool, std::string> LoginItem::is_enabled(Env& env) const {
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    const std::string path = *dir + "/" + std::string(kAutostartFileName);
    auto content = read_regular_file(env, path, 64 * 1024);
    if (!content) {
        // A missing entry is a normal "not enabled"; other read failures are reported, since they
        // say nothing about the state.
        if (content.error().error_number == ENOENT) return false;
        return std::unexpected("cannot read " + path);
    }
    std::string_view text = *content;
    // The leading line break ties the match to the start of a line, so "#Hidden=true" does not
    // count.
    for (std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
        if (text.find(off) != std::string_view::npos) return false;
    }
    return text.starts_with("[Desktop Entry]") && text.find("\nExec=") != std::string_view::npos;
}

}  // namespace kelvra::shell
