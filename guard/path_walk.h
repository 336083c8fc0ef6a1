#pragma once
// Canonical paths found one component at a time below an opened folder.
//
// Each component is opened with openat(O_PATH | O_NOFOLLOW) relative to the
// descriptor of the one before it; a symbolic link is read and its text
// walked in its place. The text that comes out therefore names exactly the
// entries that were opened, none of them a link: a link swapped into a
// parent between two steps cannot lead the walk anywhere the text does not
// say. The work is linear in the length of the path.
//
// Where no component is a link, one openat2 call that refuses links
// (RESOLVE_NO_SYMLINKS) answers the same question at once; the walk runs
// only when it fails. Nothing is cached between calls.

#include <string>
#include <string_view>

#include "protocol/env.h"

namespace kelvra {

// A descriptor (O_PATH) with the canonical path it was found at; closed at
// destruction.
class OpenedPath {
  public:
    OpenedPath(Env& env, int fd, std::string canonical)
        : env_(&env), fd_(fd), canonical_(std::move(canonical)) {}
    ~OpenedPath();
    OpenedPath(OpenedPath&& other) noexcept;
    OpenedPath& operator=(OpenedPath&& other) noexcept;
    OpenedPath(const OpenedPath&) = delete;
    OpenedPath& operator=(const OpenedPath&) = delete;

    Env& env() const { return *env_; }
    int fd() const { return fd_; }
    const std::string& canonical() const { return canonical_; }

  private:
    Env* env_;
    int fd_ = -1;
    std::string canonical_;
};

// What realpath(3) answers for `path` (relative texts against the current
// folder; every component must exist), kept open. A failure is the errno
// realpath would report (ENOENT, ENOTDIR, EACCES, ELOOP, ...).
[[nodiscard]] SysResult<OpenedPath> open_canonical_path(Env& env, std::string_view path);

// The canonical path of `relative` below `base`. `relative` holds no "." or
// ".." components (as normalize_lexical_path leaves it); empty means `base`
// itself.
//
// A component that answers ENOENT or ENOTDIR does not exist yet: it and the
// components after it are appended as written. Every other failure is
// answered as its errno, never skipped: a component the walk cannot look
// into could hide a link out of `base`. A link whose own text leads to
// nothing fails with ENOENT (it exists, so it cannot be created), and more
// than 40 links fail with ELOOP.
[[nodiscard]] SysResult<std::string> resolve_below(const OpenedPath& base,
                                                   std::string_view relative);

// Whether `open_beneath` may reach the root through a link of its own: a
// read takes the root as named, while a rollback of recorded folders treats
// a root that became a link as it treats any other recorded folder.
enum class RootLink { kFollowed, kRefused };

// Opens `target` (canonical, inside the canonical `root`) with `flags`,
// following no link on the way, a final one included (O_NOFOLLOW is added).
// The whole path is resolved at once where it can be; otherwise the root is
// opened and each component after it relative to the one before. EXDEV when
// `target` is not inside `root`; ENOENT when a folder on the way is missing;
// ELOOP (or ENOTDIR) when a link stands anywhere below the root, or where
// the root was with RootLink::kRefused.
[[nodiscard]] SysResult<int> open_beneath(Env& env, const std::string& root,
                                          const std::string& target, int flags,
                                          RootLink root_link = RootLink::kFollowed);
// The same beneath a root that is already open (`root.fd()`, found at
// `root.canonical()`): the root is not looked up again, so many opens
// beneath it cost one lookup of it, and a link swapped in for the root's
// path meanwhile changes nothing.
[[nodiscard]] SysResult<int> open_beneath(const OpenedPath& root, const std::string& target,
                                          int flags);

// `base` and `relative` joined with one "/" ("/" + "a" is "/a").
std::string join_path(std::string_view base, std::string_view relative);

}  // namespace kelvra
