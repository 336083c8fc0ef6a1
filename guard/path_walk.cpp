#include "guard/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "protocol/text.h"

namespace kelvra {
namespace {

// Linux follows at most this many links in one lookup.
constexpr int kMaxLinks = 40;

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

// A descriptor the walk holds; the walk owns every one it opened itself,
// never the one it started from.
class WalkFd {
  public:
    WalkFd(Env& env, int fd, bool owned) : env_(&env), fd_(fd), owned_(owned) {}
    ~WalkFd() { release(); }
    WalkFd(WalkFd&& other) noexcept
        : env_(other.env_),
          fd_(std::exchange(other.fd_, -1)),
          owned_(std::exchange(other.owned_, false)) {}
    WalkFd& operator=(WalkFd&& other) noexcept {
        if (this != &other) {
            release();
            env_ = other.env_;
            fd_ = std::exchange(other.fd_, -1);
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    WalkFd(const WalkFd&) = delete;
    WalkFd& operator=(const WalkFd&) = delete;

    int get() const { return fd_; }
    bool owned() const { return owned_; }
    int take() {
        owned_ = false;
        return std::exchange(fd_, -1);
    }

  private:
    void release() {
        // A close error on a descriptor opened with O_PATH loses nothing.
        if (owned_ && fd_ >= 0) (void)env_->close(fd_);
        owned_ = false;
        fd_ = -1;
    }

    Env* env_;
    int fd_;
    bool owned_;
};

// Hands out the components of a text from the front, one at a time.
class Components {
  public:
    explicit Components(std::string_view text) : text_(text) {}
    // The next component (possibly empty or "."), or false at the end.
    bool next(std::string_view& out) {
        if (done_) return false;
        const std::size_t slash = text_.find('/', pos_);
        if (slash == std::string_view::npos) {
            out = text_.substr(pos_);
            done_ = true;
        } else {
            out = text_.substr(pos_, slash - pos_);
            pos_ = slash + 1;
        }
        return true;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

struct WalkEnd {
    std::string path;
    WalkFd fd;  // the last entry opened; -1 when the end does not exist yet
};

void append_component(std::string& path, std::string_view name) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
}

// The walk itself. Components come from the text given, or, while a link's
// text is being followed, from that text first (`from_links`, a stack whose
// back is the next component). Only a component of the given text may be
// missing, and only when `allow_missing`.
[[nodiscard]] SysResult<WalkEnd> walk(Env& env, WalkFd start, std::string start_path,
                                      std::string_view text, bool allow_missing) {
    Components given(text);
    std::deque<std::string> link_texts;  // storage the stack below points into
    std::vector<std::string_view> from_links;
    int links = 0;
    WalkFd current = std::move(start);
    std::string path = std::move(start_path);

    for (;;) {
        std::string_view name;
        bool from_link = false;
        if (!from_links.empty()) {
            name = from_links.back();
            from_links.pop_back();
            from_link = true;
        } else if (!given.next(name)) {
            break;
        }
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (path == "/") continue;
            auto parent = env.openat(current.get(), "..", O_PATH | O_DIRECTORY);
            if (!parent) return std::unexpected(parent.error());
            current = WalkFd(env, *parent, true);
            const std::size_t slash = path.rfind('/');
            path.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
            continue;
        }
        auto next = env.openat(current.get(), std::string(name), O_PATH | O_NOFOLLOW);
        if (!next) {
            const int error = next.error();
            if (!allow_missing || from_link || (error != ENOENT && error != ENOTDIR)) {
                return std::unexpected(error);
            }
            // Nothing exists at or below this name: the rest is kept as
            // written. The text given holds no "..", so it cannot climb back.
            append_component(path, name);
            std::string_view rest;
            while (given.next(rest)) {
                if (rest == "..") return std::unexpected(EINVAL);
                if (!rest.empty() && rest != ".") append_component(path, rest);
            }
            return WalkEnd{std::move(path), WalkFd(env, -1, false)};
        }
        WalkFd entry(env, *next, true);
        auto st = env.fstat(entry.get());
        if (!st) return std::unexpected(st.error());
        if (!S_ISLNK(st->st_mode)) {
            current = std::move(entry);
            append_component(path, name);
            continue;
        }
        if (++links > kMaxLinks) return std::unexpected(ELOOP);
        auto target = env.readlinkat(entry.get(), "");
        if (!target) return std::unexpected(target.error());
        if (target->empty()) return std::unexpected(ENOENT);
        if (target->front() == '/') {
            auto top = env.open("/", O_PATH | O_DIRECTORY);
            if (!top) return std::unexpected(top.error());
            current = WalkFd(env, *top, true);
            path.assign(1, '/');
        }
        link_texts.push_back(std::move(*target));
        // Pushed last component first, so the back is the link's first.
        const std::string_view link = link_texts.back();
        std::size_t end = link.size();
        for (;;) {
            const std::size_t slash = end == 0 ? std::string_view::npos : link.rfind('/', end - 1);
            const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
            if (end > begin) from_links.push_back(link.substr(begin, end - begin));
            if (slash == std::string_view::npos) break;
            end = slash;
        }
    }
    return WalkEnd{std::move(path), std::move(current)};
}

// The text without empty and "." components, joined by "/".
std::string plain_components(std::string_view text) {
    std::string out;
    Components parts(text);
    std::string_view name;
    while (parts.next(name)) {
        if (name.empty() || name == ".") continue;
        if (!out.empty()) out.push_back('/');
        out.append(name);
    }
    return out;
}

bool has_dot_dot(std::string_view text) {
    Components parts(text);
    std::string_view name;
    while (parts.next(name)) {
        if (name == "..") return true;
    }
    return false;
}

}  // namespace

OpenedPath::~OpenedPath() {
    if (fd_ >= 0) (void)env_->close(fd_);
}

OpenedPath::OpenedPath(OpenedPath&& other) noexcept
    : env_(other.env_),
      fd_(std::exchange(other.fd_, -1)),
      canonical_(std::move(other.canonical_)) {}

OpenedPath& OpenedPath::operator=(OpenedPath&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) (void)env_->close(fd_);
        env_ = other.env_;
        fd_ = std::exchange(other.fd_, -1);
        canonical_ = std::move(other.canonical_);
    }
    return *this;
}

std::string join_path(std::string_view base, std::string_view relative) {
    std::string out(base);
    if (relative.empty()) return out;
    append_component(out, relative);
    return out;
}

SysResult<OpenedPath> open_canonical_path(Env& env, std::string_view path) {
    if (has_nul(path)) return std::unexpected(EINVAL);
    if (path.empty()) return std::unexpected(ENOENT);
    const bool absolute = path.front() == '/';
    std::string base = "/";
    if (!absolute) {
        auto cwd = env.current_dir();
        if (!cwd) return std::unexpected(cwd.error());
        base = std::move(*cwd);
    }
    // Without links and "..", the canonical form is the text itself with
    // empty and "." components dropped.
    if (!has_dot_dot(path) && path.size() < PATH_MAX) {
        auto fd = env.openat_without_links(AT_FDCWD, std::string(path), O_PATH);
        if (fd) return OpenedPath(env, *fd, join_path(base, plain_components(path)));
        // These say the same as a walk would; the others (a link met,
        // an old kernel) need the walk.
        if (fd.error() == ENOENT || fd.error() == ENOTDIR || fd.error() == EACCES) {
            return std::unexpected(fd.error());
        }
    }
    WalkFd start(env, AT_FDCWD, false);
    if (absolute) {
        auto top = env.open("/", O_PATH | O_DIRECTORY);
        if (!top) return std::unexpected(top.error());
        start = WalkFd(env, *top, true);
    }
    auto end = walk(env, std::move(start), std::move(base), path, false);
    if (!end) return std::unexpected(end.error());
    if (!end->fd.owned()) {
        // The walk ended where it began (the current folder): open it anew.
        auto again = env.openat(end->fd.get(), ".", O_PATH);
        if (!again) return std::unexpected(again.error());
        return OpenedPath(env, *again, std::move(end->path));
    }
    return OpenedPath(env, end->fd.take(), std::move(end->path));
}

SysResult<std::string> resolve_below(const OpenedPath& base, std::string_view relative) {
    Env& env = base.env();
    if (has_nul(relative)) return std::unexpected(EINVAL);
    if (relative.empty()) return base.canonical();
    if (relative.size() < PATH_MAX) {
        const std::string text(relative);
        auto fd = env.openat_without_links(base.fd(), text, O_PATH);
        if (fd) {
            (void)env.close(*fd);
            return join_path(base.canonical(), relative);
        }
        if (fd.error() == ENOENT || fd.error() == ENOTDIR) {
            // The usual new file: its folder exists without links, and the
            // lookup refused no link, so the last name is simply missing.
            const std::size_t slash = relative.rfind('/');
            if (slash == std::string_view::npos) return join_path(base.canonical(), relative);
            auto parent = env.openat_without_links(base.fd(), text.substr(0, slash), O_PATH);
            if (parent) {
                (void)env.close(*parent);
                return join_path(base.canonical(), relative);
            }
        }
    }
    auto end = walk(env, WalkFd(env, base.fd(), false), base.canonical(), relative, true);
    if (!end) return std::unexpected(end.error());
    return std::move(end->path);
}

namespace {

// The components of `target` below those of `root`, or EXDEV when `target`
// is not inside `root` or climbs back out of it.
SysResult<std::vector<std::string_view>> components_below(const std::string& root,
                                                          const std::string& target) {
    const auto outer = path_components(root);
    auto inner = path_components(target);
    if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
        return std::unexpected(EXDEV);
    }
    inner.erase(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(outer.size()));
    // A ".." would climb back out whatever the text's prefix says.
    if (std::find(inner.begin(), inner.end(), "..") != inner.end()) {
        return std::unexpected(EXDEV);
    }
    return inner;
}

// Opens `below` relative to the folder `start`, one component at a time,
// each folder closed once the next is open (`start` itself only when the
// walk owns it); the last component with `flags`.
SysResult<int> open_components(Env& env, WalkFd start, const std::vector<std::string_view>& below,
                               int flags) {
    if (below.empty()) {
        // The root itself: reopen it with the caller's flags through ".".
        return env.openat(start.get(), ".", flags);
    }
    WalkFd current = std::move(start);
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
        auto next =
            env.openat(current.get(), std::string(below[i]), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next) return next;
        current = WalkFd(env, *next, true);
    }
    return env.openat(current.get(), std::string(below.back()), flags | O_NOFOLLOW);
}

}  // namespace

SysResult<int> open_beneath(Env& env, const std::string& root, const std::string& target, int flags,
                            RootLink root_link) {
    auto below = components_below(root, target);
    if (!below) return std::unexpected(below.error());
    // The canonical root holds no link, so one resolution of the whole path
    // that refuses every link opens what the walk below would open. Any
    // failure goes the walk's way, so that the answer names the error of
    // the walk's step that meets it.
    if (!below->empty() && (flags & O_CREAT) == 0) {
        if (auto direct = env.openat_without_links(AT_FDCWD, target, flags | O_NOFOLLOW); direct) {
            return direct;
        }
    }
    const int root_flags = root_link == RootLink::kRefused ? O_NOFOLLOW : 0;
    auto fd = env.open(root, O_RDONLY | O_DIRECTORY | root_flags);
    if (!fd) return fd;
    return open_components(env, WalkFd(env, *fd, true), *below, flags);
}

SysResult<int> open_beneath(const OpenedPath& root, const std::string& target, int flags) {
    Env& env = root.env();
    auto below = components_below(root.canonical(), target);
    if (!below) return std::unexpected(below.error());
    // As above, from the open root: the path below it holds no link, no ".."
    // and so cannot leave it.
    if (!below->empty() && (flags & O_CREAT) == 0) {
        std::string relative;
        for (const std::string_view name : *below) {
            if (!relative.empty()) relative.push_back('/');
            relative.append(name);
        }
        if (auto direct = env.openat_without_links(root.fd(), relative, flags | O_NOFOLLOW);
            direct) {
            return direct;
        }
    }
    return open_components(env, WalkFd(env, root.fd(), false), *below, flags);
}

}  // namespace kelvra
