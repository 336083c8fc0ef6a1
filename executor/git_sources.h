#pragma once
// The files git reads from a repository before and while it reads the work
// tree, judged by the Core itself so that git is never handed one it would
// wait on or one that reaches outside the workspace root.
//
// git opens its configuration (includes too), attributes and ignore files
// with a plain blocking open: a FIFO in their place holds git, and with it
// the Core's call, until the time limit. Each such source outside the work
// tree must be a regular file or absent. The work tree's own `.gitattributes`
// and `.gitignore` files are not looked for: they may stand in any folder,
// ignored ones too, and walking them all costs more than git's own read; a
// git that waits on one is ended as soon as it does. A repository may borrow objects from other
// repositories
// (`objects/info/alternates`); a read would then show commits and content
// of a repository outside the grant.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/env.h"

namespace kelvra {

// What a file was when a repository's facts were learned: its identity and
// change time (or that it was absent). Any write, rename over it or
// replacement by another kind of file changes it.
struct FileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
// `follow`: stat rather than lstat. A failure other than absence stamps the
// file as absent with no identity, which never matches a present file.
FileStamp stamp_file(Env& env, const std::string& path, bool follow);

// What the absolute `path` leads to for git, judged by where it leads
// rather than by its name: resolved one component at a time, each link's
// text read, never through the kernel's own resolution (which would take
// /proc/self/fd/1 for the Core's own output, while git opens its own).
// kIrregular when the path passes through /proc or a link of the process
// file system, or ends beneath /dev (other than /dev/null, which reads as
// an empty file), on one of the kernel's interface file systems (process,
// system, trace, debug, configuration, security and the like, whose files
// may block a read or answer the reader's own state), or at anything but a
// regular file; kAbsent when nothing is there (git passes over it, or
// says itself why it cannot open it).
enum class SourceKind { kAbsent, kRegular, kIrregular };
SourceKind source_kind(Env& env, const std::string& path);

// Whether a file git opens following links cannot be a source: it exists
// and is not a regular file (`source_kind`).
bool is_irregular_source(Env& env, const std::string& path);

// Why the repository whose object folder is `objects` (absolute) may not be
// read: an alternate object folder, named in `info/alternates` or in one of
// theirs, lies outside the canonical `root`, cannot be opened, or the list
// itself cannot be read. Each alternate is opened relative to the folder
// that names it and placed by the kernel's own path of the opened folder,
// not by its text. `visited` receives every alternates list looked at.
std::optional<std::string> alternates_outside(Env& env, const std::string& root,
                                              const std::string& objects,
                                              std::vector<std::string>& visited);

}  // namespace kelvra
