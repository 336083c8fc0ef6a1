#include "executor/git_sources.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// git reads no more levels of alternates than this.
constexpr int kAlternatesDepth = 5;
constexpr std::uint64_t kAlternatesLimitBytes = 65536;

// A line of the alternates list as git takes it: a leading `"` starts a
// C-style quoted path.
std::string unquote_alternate(const std::string& line) {
    if (!line.starts_with('"')) return line;
    std::string out;
    for (std::size_t i = 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') break;
        if (c != '\\' || i + 1 >= line.size()) {
            out.push_back(c);
            continue;
        }
        c = line[++i];
        switch (c) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'v':
                out.push_back('\v');
                break;
            default:
                if (c >= '0' && c <= '3' && i + 2 < line.size()) {
                    out.push_back(static_cast<char>(((c - '0') << 6) | ((line[i + 1] - '0') << 3) |
                                                    (line[i + 2] - '0')));
                    i += 2;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::optional<std::string> alternates_of(Env& env, const std::string& root, int objects_fd,
                                         const std::string& objects_text, int depth,
                                         std::vector<std::string>& visited) {
    const std::string list = objects_text + "/info/alternates";
    visited.push_back(list);
    auto opened = env.openat(objects_fd, "info/alternates", O_RDONLY | O_NONBLOCK);
    if (!opened && opened.error() == ENOENT) return std::nullopt;
    auto text = read_regular_opened(env, opened, kAlternatesLimitBytes);
    if (!text) {
        return file_read_failure_text(
            "the repository's alternates list cannot be read: ", text.error(),
            file_exceeds_text("the repository's alternates list ", kAlternatesLimitBytes));
    }
    const std::string outside =
        "the repository borrows objects from outside the workspace root (objects/info/alternates)";
    for (std::size_t start = 0; start < text->size();) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.starts_with('#')) continue;
        const std::string path = unquote_alternate(line);
        if (path.empty() || path.find('\0') != std::string::npos) return outside;
        if (depth >= kAlternatesDepth) return outside;
        // Relative to the folder that names it, links followed, as git
        // opens it; where it really is, the kernel says.
        auto alternate = env.openat(objects_fd, path, O_PATH | O_DIRECTORY);
        if (!alternate) return outside;
        FdCloser closer(env, *alternate);
        auto where = env.readlinkat(AT_FDCWD, "/proc/self/fd/" + std::to_string(*alternate));
        if (!where || !where->starts_with('/') || !path_within(root, *where)) return outside;
        if (auto refusal = alternates_of(env, root, *alternate, *where, depth + 1, visited)) {
            return refusal;
        }
    }
    return std::nullopt;
}

}  // namespace

FileStamp stamp_file(Env& env, const std::string& path, bool follow) {
    auto st = follow ? env.stat(path) : env.lstat(path);
    if (!st) return FileStamp{};
    return FileStamp{true,
                     st->st_dev,
                     st->st_ino,
                     static_cast<mode_t>(st->st_mode & S_IFMT),
                     static_cast<std::int64_t>(st->st_ctim.tv_sec),
                     static_cast<std::int64_t>(st->st_ctim.tv_nsec)};
}

bool is_irregular_source(Env& env, const std::string& path) {
    auto st = env.stat(path);
    return st && !S_ISREG(st->st_mode);
}

std::optional<std::string> alternates_outside(Env& env, const std::string& root,
                                              const std::string& objects,
                                              std::vector<std::string>& visited) {
    auto opened = env.open(objects, O_PATH | O_DIRECTORY);
    // No object folder: nothing to borrow, and git says so itself.
    if (!opened) return std::nullopt;
    FdCloser closer(env, *opened);
    return alternates_of(env, root, *opened, objects, 0, visited);
}

}  // namespace kelvra
