#include "core/owner_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "core/core_log.h"
#include "protocol/data_paths.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

constexpr uint64_t kLockReadLimit = 4096;
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string last_component(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::optional<std::string> executable_name_from_link(const std::string& link) {
    auto target = read_link(link);
    if (!target) return std::nullopt;
    std::string path = *target;
    if (path.size() > kDeletedSuffix.size() &&
        path.compare(path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) ==
            0) {
        path.resize(path.size() - kDeletedSuffix.size());
    }
    std::string name = last_component(path);
    if (name.empty()) return std::nullopt;
    return to_valid_utf8(name);
}

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::optional<uint32_t> parse_owner_lock(std::string_view raw) {
    const std::string text = trim_unicode(raw);
    std::string_view digits(text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(ch - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

bool same_executable_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

ProcessView inspect_process(pid_t pid) {
    ProcessView view;
    if (pid <= 0) return view;
    const std::string base = "/proc/" + std::to_string(pid);
    auto stat = read_small_file(base + "/stat");
    if (!stat) return view;
    // The state letter follows the last ')' of the command field, which may
    // itself hold blanks and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return view;
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return view;
    view.running = true;
    view.executable_name = executable_name_from_link(base + "/exe");
    if (!view.executable_name) {
        if (auto comm = read_small_file(base + "/comm")) {
            std::string name = *comm;
            while (!name.empty() && name.back() == '\n') name.pop_back();
            if (!name.empty()) view.executable_name = to_valid_utf8(name);
        }
    }
    return view;
}

std::optional<std::string> own_executable_name() {
    return executable_name_from_link("/proc/self/exe");
}

TextResult<void> acquire_owner_lock(Env& env) {
    auto path = owner_lock_path();
    if (!path) return std::unexpected(path.error());

    if (env.lstat(*path)) {
        bool held = false;
        auto content = read_regular_file(env, *path, kLockReadLimit);
        if (content && is_valid_utf8(*content)) {
            if (auto pid = parse_owner_lock(*content)) {
                // A lock naming this very process is left over from an earlier
                // process that had the same pid (pids are reused across
                // reboots and containers); it never means another Core.
                if (static_cast<pid_t>(*pid) != ::getpid() &&
                    *pid <= static_cast<uint32_t>(INT_MAX)) {
                    const ProcessView holder = inspect_process(static_cast<pid_t>(*pid));
                    const auto own = own_executable_name();
                    held = holder.running && own && holder.executable_name &&
                           same_executable_name(*own, *holder.executable_name);
                }
            }
        }
        if (held) return text_error(std::string(kCoreAlreadyRunning));
        if (auto removed = env.unlink(*path); !removed) {
            return text_error("cannot remove stale Core lock: " +
                              system_error_text(removed.error()));
        }
        log_event(env, kTagRecovery, "stale owner lock removed");
    }

    auto fd = env.open(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return text_error("cannot create Core owner lock: " + system_error_text(fd.error()));
    auto written = write_all(env, *fd, std::to_string(::getpid()));
    auto closed = env.close(*fd);
    if (written && !closed) written = closed;
    if (!written)
        return text_error("cannot write Core owner lock: " + system_error_text(written.error()));
    return {};
}

}  // namespace kelvra
