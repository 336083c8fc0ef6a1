#include "executor/git_folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <set>
#include <string_view>
#include <utility>

#include "executor/git_sources.h"
#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// What a status, a diff or a log opens at the top of a git folder: its
// state files and the folders it lists. Everything else there (hooks, the
// large-file store, the rerere cache, the description, an editor's message
// and lock files, other work trees' entries) git leaves alone for these
// reads, so it may be anything, link out or dangling, as it may for git.
constexpr std::string_view kOpenedAtTop[] = {
    "HEAD",       "index",           "packed-refs",      "shallow",      "commondir",
    "config",     "config.worktree", "objects",          "refs",         "info",
    "logs",       "MERGE_HEAD",      "CHERRY_PICK_HEAD", "REVERT_HEAD",  "REBASE_HEAD",
    "AUTO_MERGE", "BISECT_LOG",      "BISECT_START",     "rebase-merge", "rebase-apply",
    "sequencer",
};

bool opened_at_top(std::string_view name) {
    return std::find(std::begin(kOpenedAtTop), std::end(kOpenedAtTop), name) !=
           std::end(kOpenedAtTop);
}

std::string mode_text(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A folder another user cannot change: the owner's or root's, and written
// by no one else. `sticky_passes` for a folder on the way, whose one entry
// that matters is the owner's: with the sticky bit only that entry's owner
// (or the folder's) may move it.
std::optional<std::string> folder_fault(const struct stat& st, const std::string& shown,
                                        bool sticky_passes) {
    const uid_t owner = ::geteuid();
    if (st.st_uid != owner && st.st_uid != 0) {
        const std::string name = account_name(owner);
        return "git would read below " + shown + ", which belongs to " + account_name(st.st_uid) +
               "; without the read fence only folders of the owner or root are read: give it to " +
               name + " (chown " + name + " '" + shown + "')";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
    if (sticky_passes && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
    return "git would read below " + shown + ", which other users may change (mode " +
           mode_text(st.st_mode) +
           "); without the read fence only folders no other user can write are read: take "
           "their write access away (chmod go-w '" +
           shown + "')";
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{true,
                     st.st_dev,
                     st.st_ino,
                     static_cast<mode_t>(st.st_mode & S_IFMT),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

// One folder being listed: its entries, read at once, and the next to
// look at. The walk keeps these on a stack of its own, so that how deep a
// repository's folders go costs memory in the bound, never the Core's
// stack.
struct Frame {
    int fd = -1;
    std::string path;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    bool top = false;  // a git folder itself: only what git opens there
};

class FolderWalk {
  public:
    FolderWalk(Env& env, const std::string& root, const GitFolders& folders)
        : env_(env), root_(root) {
        // A work tree of a repository elsewhere: git reads that
        // repository's folders too, and may follow links within them.
        for (const std::string& folder : {folders.gitDir, folders.commonDir}) {
            if (!path_within(root, folder)) areas_.push_back(folder);
        }
    }
    FolderWalk(const FolderWalk&) = delete;
    FolderWalk& operator=(const FolderWalk&) = delete;
    ~FolderWalk() {
        for (Frame& frame : stack_) (void)env_.close(frame.fd);
    }

    // Judges the way to the resolved folder `path` and walks it, and every
    // folder a link there leads to; `top`: it is a git folder.
    std::optional<std::string> walk(const std::string& path, bool top) {
        pending_.emplace_back(path, top);
        while (!pending_.empty()) {
            const auto [next, at_top] = std::move(pending_.back());
            pending_.pop_back();
            auto opened = open_on_the_way(next);
            if (!opened) return std::move(opened.error());
            if (*opened < 0) continue;  // walked already
            if (auto fault = push(*opened, next, at_top)) return fault;
            while (!stack_.empty()) {
                if (auto fault = step()) return fault;
            }
        }
        return std::nullopt;
    }

    std::vector<ListedFolder> take_listed() { return std::move(listed_); }

  private:
    std::string shown(const std::string& path) const {
        return path_within(root_, path) ? relative_path_text(root_, path) : path;
    }

    bool readable_area(const std::string& path) const {
        return path_within(root_, path) ||
               std::any_of(areas_.begin(), areas_.end(),
                           [&](const std::string& area) { return path_within(area, path); });
    }

    std::string link_text(const std::string& path, std::string_view where) const {
        return "the repository's git folder holds a link that " + std::string(where) + " (" +
               shown(path) + ")";
    }

    std::string not_opened_text(const std::string& path) const {
        return "a folder git reads below the repository's git folder could not be opened (" +
               shown(path) + ")";
    }

    // Opens the resolved `path` one folder at a time from the root (or from
    // `/` when it lies outside), never through a link, judging each folder
    // on the way. Answers the opened folder, -1 when it was walked already,
    // or why not.
    std::expected<int, std::string> open_on_the_way(const std::string& path) {
        const bool inside = path_within(root_, path);
        const std::string top = inside ? root_ : std::string("/");
        auto fd = env_.open(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!fd) return std::unexpected(not_opened_text(top));
        std::string at = top;
        const std::string rest = inside ? relative_path_text(root_, path) : path.substr(1);
        std::vector<std::string> parts =
            rest == "." ? std::vector<std::string>{} : split_fields(rest, '/');
        for (std::size_t i = 0;; ++i) {
            auto st = env_.fstat(*fd);
            if (!st) {
                (void)env_.close(*fd);
                return std::unexpected(not_opened_text(at));
            }
            remember(at, *st);
            // The folder itself is walked, and judged there.
            if (i == parts.size()) {
                if (seen_.contains({st->st_dev, st->st_ino})) {
                    (void)env_.close(*fd);
                    return -1;
                }
                return *fd;
            }
            if (auto fault = folder_fault(*st, shown(at), true)) {
                (void)env_.close(*fd);
                return std::unexpected(std::move(*fault));
            }
            auto next = env_.openat(*fd, parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            (void)env_.close(*fd);
            at = at == "/" ? "/" + parts[i] : at + "/" + parts[i];
            // Resolved when it was named: a link here now was swapped in.
            if (!next) return std::unexpected(not_opened_text(at));
            fd = next;
        }
    }

    void remember(const std::string& path, const struct stat& st) {
        listed_.push_back({path, stamp_of(st)});
    }

    std::optional<std::string> push(int fd, const std::string& path, bool top) {
        auto st = env_.fstat(fd);
        if (!st) {
            (void)env_.close(fd);
            return not_opened_text(path);
        }
        if (!seen_.insert({st->st_dev, st->st_ino}).second) {
            (void)env_.close(fd);
            return std::nullopt;
        }
        if (listed_.empty() || listed_.back().path != path) remember(path, *st);
        // Every entry of a folder git lists is git's to open: no sticky
        // bit makes one another user adds harmless.
        if (auto fault = folder_fault(*st, shown(path), false)) {
            (void)env_.close(fd);
            return fault;
        }
        if (stack_.size() >= kGitWalkMaxDepth) {
            (void)env_.close(fd);
            return "the repository's git folder holds folders more than " +
                   std::to_string(kGitWalkMaxDepth) + " levels deep where git reads (" +
                   shown(path) + "); without the read fence the Core looks no deeper";
        }
        auto entries = env_.read_directory_entries(fd);
        if (!entries) {
            (void)env_.close(fd);
            return not_opened_text(path);
        }
        counted_ += entries->size();
        if (counted_ > kGitWalkMaxEntries) {
            (void)env_.close(fd);
            return "the repository's git folders hold more than " +
                   std::to_string(kGitWalkMaxEntries) +
                   " entries where git reads; without the read fence the Core looks at no more "
                   "(pack loose objects with git gc)";
        }
        stack_.push_back(Frame{fd, path, std::move(*entries), 0, top});
        return std::nullopt;
    }

    std::optional<std::string> step() {
        Frame& frame = stack_.back();
        if (frame.next == frame.entries.size()) {
            (void)env_.close(frame.fd);
            stack_.pop_back();
            return std::nullopt;
        }
        const DirEntry& entry = frame.entries[frame.next++];
        if (frame.top && !opened_at_top(entry.name)) return std::nullopt;
        const std::string inner = frame.path + "/" + entry.name;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            auto entry_st = env_.lstat_at(frame.fd, entry.name);
            if (!entry_st) return std::nullopt;  // gone since it was listed
            type = S_ISDIR(entry_st->st_mode)   ? DT_DIR
                   : S_ISLNK(entry_st->st_mode) ? DT_LNK
                                                : DT_REG;
        }
        if (type == DT_LNK) return judge_link(inner);
        if (type != DT_DIR) return std::nullopt;
        auto sub = env_.openat(frame.fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!sub) {
            // A link swapped in for the folder since it was listed: judged
            // as the link it now is.
            if (sub.error() == ELOOP || sub.error() == ENOTDIR) return judge_link(inner);
            return not_opened_text(inner);
        }
        return push(*sub, inner, false);
    }

    // A link is judged by where it resolves; one that leads nowhere now
    // may lead anywhere later. What it leads to is judged as any folder
    // git reads: the way to it, and below it when it is a folder.
    std::optional<std::string> judge_link(const std::string& path) {
        auto real = env_.canonical_path(path);
        if (!real) {
            if (real.error() == ENOENT || real.error() == ENOTDIR || real.error() == ELOOP) {
                return link_text(path, "leads nowhere");
            }
            return link_text(path, "could not be followed");
        }
        if (!readable_area(*real)) return link_text(path, "leads outside the workspace root");
        auto target = env_.stat(*real);
        if (!target) return link_text(path, "could not be followed");
        if (S_ISDIR(target->st_mode)) {
            pending_.emplace_back(*real, false);
            return std::nullopt;
        }
        const std::string folder = real->substr(0, std::max<std::size_t>(real->rfind('/'), 1));
        auto opened = open_on_the_way(folder);
        if (!opened) return std::move(opened.error());
        if (*opened < 0) return std::nullopt;
        auto st = env_.fstat(*opened);
        (void)env_.close(*opened);
        if (!st) return not_opened_text(folder);
        return folder_fault(*st, shown(folder), false);
    }

    Env& env_;
    const std::string& root_;
    std::vector<std::string> areas_;
    std::vector<Frame> stack_;
    std::set<std::pair<dev_t, ino_t>> seen_;
    std::vector<std::pair<std::string, bool>> pending_;  // folders still to walk
    std::vector<ListedFolder> listed_;
    std::size_t counted_ = 0;
};

// A list of alternates names folders git reads objects from: another user
// who may rewrite it in place leads git wherever it likes.
std::optional<std::string> list_fault(Env& env, const std::string& root,
                                      const std::string& objects) {
    const std::string list = objects + "/info/alternates";
    auto st = env.lstat(list);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;  // judged where it is read
    const std::string shown = path_within(root, list) ? relative_path_text(root, list) : list;
    const uid_t owner = ::geteuid();
    if ((st->st_uid == owner || st->st_uid == 0) && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return std::nullopt;
    }
    return "git would read the list of alternates " + shown +
           ", which other users may change; without the read fence only files no other user "
           "can write are read: give it to " +
           account_name(owner) + " and take their write access away (chmod go-w '" + shown + "')";
}

// A change time is kept by the file system at a coarse tick: a change made
// in the same tick as the listing, after it, would leave the time as it
// was. Only folders that have not changed for a while are trusted.
constexpr std::int64_t kSettledSeconds = 2;

}  // namespace

// A folder's change time moves whenever an entry in it is added, removed or
// renamed over, and when its owner or mode change.
bool WalkedFoldersCache::holds(Env& env, const std::string& key) {
    auto listed = walks_.find(key);
    return listed && std::all_of(listed->begin(), listed->end(), [&](const ListedFolder& folder) {
               return stamp_file(env, folder.path, false) == folder.stamp;
           });
}

void WalkedFoldersCache::keep(Env& env, const std::string& key, std::vector<ListedFolder> listed) {
    const std::int64_t now = env.now_unix();
    const bool settled = std::all_of(listed.begin(), listed.end(), [&](const ListedFolder& folder) {
        return folder.stamp.changedSeconds + kSettledSeconds < now;
    });
    if (settled) {
        walks_.keep(key, std::move(listed));
    } else {
        walks_.forget(key);
    }
}

std::optional<std::string> unsafe_git_folders(Env& env, WalkedFoldersCache& cache,
                                              const std::string& root, const GitFolders& folders,
                                              const std::vector<std::string>& object_folders) {
    std::string key = root + '\0' + folders.gitDir + '\0' + folders.commonDir;
    for (const std::string& objects : object_folders) key += '\0' + objects;
    for (const std::string& objects : object_folders) {
        if (auto fault = list_fault(env, root, objects)) return fault;
    }
    if (cache.holds(env, key)) return std::nullopt;
    FolderWalk walk(env, root, folders);
    for (const std::string& folder : {folders.gitDir, folders.commonDir}) {
        if (auto fault = walk.walk(folder, true)) return fault;
    }
    for (const std::string& objects : object_folders) {
        if (auto fault = walk.walk(objects, false)) return fault;
    }
    cache.keep(env, key, walk.take_listed());
    return std::nullopt;
}

}  // namespace kelvra
