#include "executor/git_sources.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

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

constexpr std::string_view kProcFolder = "/proc";
constexpr std::string_view kDeviceFolder = "/dev";
constexpr int kMaxLinks = 40;  // as the kernel follows them
constexpr std::int64_t kProcSuperMagic = 0x9fa0;
constexpr std::int64_t kSysfsMagic = 0x62656572;

// The kernel's interface file systems (statfs f_type): their files look
// regular and are not. A read may block until the kernel has something to
// say (tracefs's trace_pipe while the trace buffer is empty, an RPC pipe),
// never end, or answer a process's own state. Wherever one is mounted, a
// name on it is no source git may be handed. File systems that hold an
// owner's data, however slow (FUSE, NFS), are not among them.
constexpr std::int64_t kInterfaceFileSystems[] = {
    kProcSuperMagic, kSysfsMagic,
    0x74726163,  // tracefs
    0x64626720,  // debugfs
    0x62656570,  // configfs
    0x73636673,  // securityfs
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x65735543,  // fusectl
    0x42494e4d,  // binfmt_misc
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x67596969,  // rpc_pipefs
    0x1cd1,      // devpts
};

std::optional<std::int64_t> file_system_of(Env& env, const std::string& path) {
    auto opened = env.open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!opened) return std::nullopt;
    FdCloser closer(env, *opened);
    auto type = env.file_system_type(*opened);
    if (!type) return std::nullopt;
    return *type;
}

// Whether the link `path` lies on the process or system file system, whose
// links' text is not where they lead (/proc/self/fd/<n>, wherever it is
// mounted).
bool on_process_file_system(Env& env, const std::string& path) {
    const auto type = file_system_of(env, path);
    return type && (*type == kProcSuperMagic || *type == kSysfsMagic);
}

bool on_interface_file_system(Env& env, const std::string& path) {
    const auto type = file_system_of(env, path);
    return type && std::find(std::begin(kInterfaceFileSystems), std::end(kInterfaceFileSystems),
                             *type) != std::end(kInterfaceFileSystems);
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

SourceKind source_kind(Env& env, const std::string& path) {
    if (!path.starts_with('/')) return SourceKind::kIrregular;
    // Parts still to walk, the next one last.
    std::vector<std::string> pending;
    const auto push_parts = [&](std::string_view text) {
        std::vector<std::string> parts;
        while (!text.empty()) {
            const std::size_t slash = std::min(text.find('/'), text.size());
            parts.emplace_back(text.substr(0, slash));
            text.remove_prefix(std::min(slash + 1, text.size()));
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_parts(path);
    std::string resolved;  // "" for "/"
    struct stat last {};
    last.st_mode = S_IFDIR;
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            resolved.resize(resolved.rfind('/') == std::string::npos ? 0 : resolved.rfind('/'));
            last.st_mode = S_IFDIR;
            continue;
        }
        // A file beneath a non-folder: git's open fails and says so.
        if (!S_ISDIR(last.st_mode)) return SourceKind::kAbsent;
        const std::string candidate = resolved + "/" + part;
        if (path_within(kProcFolder, candidate)) return SourceKind::kIrregular;
        auto st = env.lstat(candidate);
        // Missing or unreachable: git passes over it or says why itself.
        if (!st) return SourceKind::kAbsent;
        if (!S_ISLNK(st->st_mode)) {
            resolved = candidate;
            last = *st;
            continue;
        }
        if (++links > kMaxLinks) return SourceKind::kAbsent;
        auto target = env.readlinkat(AT_FDCWD, candidate);
        if (!target || target->empty()) return SourceKind::kAbsent;
        // Only the process file system has links whose text is not where
        // they lead (/proc/self/fd/<n>, wherever it is mounted).
        if (on_process_file_system(env, candidate)) {
            return SourceKind::kIrregular;
        }
        if (target->starts_with('/')) resolved.clear();
        push_parts(*target);
    }
    if (resolved == "/dev/null") return SourceKind::kRegular;
    if (path_within(kDeviceFolder, resolved) || !S_ISREG(last.st_mode) ||
        on_interface_file_system(env, resolved)) {
        return SourceKind::kIrregular;
    }
    return SourceKind::kRegular;
}

bool is_irregular_source(Env& env, const std::string& path) {
    return source_kind(env, path) == SourceKind::kIrregular;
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
