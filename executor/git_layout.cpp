#include "executor/git_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "executor/context_path.h"
#include "executor/git_sources.h"
#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

GitResult<GitFolders> find_git_folders(const std::string& program, const std::string& root,
                                       const std::vector<std::string>& environment,
                                       const GitRunLimits& limits, const GitChildReads& reads) {
    auto run = run_git_program(
        program,
        with_safety({"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}), root,
        environment, limits, reads);
    if (!run) return std::unexpected(run.error());
    if (!exited_cleanly(*run)) return read_failure(*run);
    const auto lines = split_fields(run->out, '\n');
    if (lines.size() != 2 || !lines[0].starts_with('/') || !lines[1].starts_with('/')) {
        return kinded_error(GitReadErrorKind::kReadFailed,
                            "git did not name the repository's folders");
    }
    return GitFolders{lines[0], lines[1]};
}

bool same_file(Env& env, const std::string& a, const struct stat& b) {
    auto st = env.stat(a);
    return st && st->st_dev == b.st_dev && st->st_ino == b.st_ino;
}

namespace {

// A work tree git added to a repository elsewhere: the git folder `.git`
// names is that repository's own `worktrees/<name>` entry, reached from the
// common folder (not from anything the work tree holds), and the entry's
// `gitdir` record names this root's `.git` file. Both by identity: a folder
// inside the root dressed as such an entry names a common folder whose
// entry it is not, and a record the workspace wrote is never asked.
bool is_linked_work_tree_of(Env& env, const GitFolders& folders, const std::string& root) {
    auto dot_git = env.lstat(root + "/.git");
    if (!dot_git || !S_ISREG(dot_git->st_mode)) return false;
    auto git_dir = env.stat(folders.gitDir);
    const std::string name = folders.gitDir.substr(folders.gitDir.rfind('/') + 1);
    if (!git_dir || name.empty() || name == "." || name == "..") return false;
    auto common = env.open(folders.commonDir, O_PATH | O_DIRECTORY);
    if (!common) return false;
    FdCloser common_closer(env, *common);
    auto entries = env.openat(*common, "worktrees", O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!entries) return false;
    FdCloser entries_closer(env, *entries);
    auto entry = env.openat(*entries, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!entry) return false;
    FdCloser entry_closer(env, *entry);
    auto entry_st = env.fstat(*entry);
    if (!entry_st || entry_st->st_dev != git_dir->st_dev || entry_st->st_ino != git_dir->st_ino) {
        return false;
    }
    auto recorded = read_regular_opened(
        env, env.openat(*entry, "gitdir", O_RDONLY | O_NOFOLLOW | O_NONBLOCK), 4096);
    if (!recorded) return false;
    const std::string path = trim_unicode(*recorded);
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    // Absolute, or relative to the entry (work trees made with relative
    // paths), as git resolves it.
    auto named = env.openat(*entry, path, O_PATH);
    if (!named) return false;
    FdCloser named_closer(env, *named);
    auto named_st = env.fstat(*named);
    return named_st && named_st->st_dev == dot_git->st_dev && named_st->st_ino == dot_git->st_ino;
}

// A folder a walk listed: its path, and its identity and change time then.
struct ListedFolder {
    std::string path;
    FileStamp stamp;
};

// The walk of the git folders inside the root: the folders seen (by
// identity, so that a link back up ends), the folders inside the root that
// links lead to, walked after, and every folder listed.
struct LinkWalk {
    Env& env;
    const std::string& root;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> ledTo;
    std::vector<ListedFolder> listed;
};

// A folder's change time moves whenever an entry in it is added, removed or
// renamed over: so while every folder a walk listed still has the identity
// and change time it had, no link has appeared below them, and the walk's
// answer holds. Walks that found no link, by root and folders.
class ListedFoldersCache {
  public:
    std::optional<std::vector<ListedFolder>> find(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, listed] : entries_) {
            if (name == key) return listed;
        }
        return std::nullopt;
    }
    void keep(const std::string& key, std::vector<ListedFolder> listed) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
        if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
        entries_.emplace_back(key, std::move(listed));
    }
    void forget(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
    }

  private:
    static constexpr std::size_t kCapacity = 64;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::vector<ListedFolder>>> entries_;
};

bool still_listed(Env& env, const std::vector<ListedFolder>& listed) {
    return std::all_of(listed.begin(), listed.end(), [&](const ListedFolder& folder) {
        return stamp_file(env, folder.path, false) == folder.stamp;
    });
}

// A change time is kept by the file system at a coarse tick: a change made
// in the same tick as the listing, after it, would leave the time as it
// was. Only folders that have not changed for a while are trusted.
constexpr std::int64_t kSettledSeconds = 2;
bool settled(Env& env, const std::vector<ListedFolder>& listed) {
    const std::int64_t now = env.now_unix();
    return std::all_of(listed.begin(), listed.end(), [&](const ListedFolder& folder) {
        return folder.stamp.changedSeconds + kSettledSeconds < now;
    });
}

std::string leads_outside_text(const std::string& root, const std::string& path) {
    return "the repository's git folder holds a link that leads outside the workspace root (" +
           relative_path_text(root, path) + ")";
}

std::string not_looked_through_text(const std::string& root, const std::string& path) {
    return "a folder below the repository's git folder cannot be looked through (" +
           relative_path_text(root, path) + ")";
}

// `fd` is the folder `path`, opened without following a link to it.
std::optional<std::string> walk_folder(LinkWalk& walk, int fd, const std::string& path) {
    auto st = walk.env.fstat(fd);
    if (!st) return not_looked_through_text(walk.root, path);
    if (!walk.seen.insert({st->st_dev, st->st_ino}).second) return std::nullopt;
    walk.listed.push_back(
        {path, FileStamp{true, st->st_dev, st->st_ino, static_cast<mode_t>(st->st_mode & S_IFMT),
                         static_cast<std::int64_t>(st->st_ctim.tv_sec),
                         static_cast<std::int64_t>(st->st_ctim.tv_nsec)}});
    // git runs as the Core's user: what the Core cannot list, git may still
    // open by a name it knows.
    auto entries = walk.env.read_directory_entries(fd);
    if (!entries) return not_looked_through_text(walk.root, path);
    for (const DirEntry& entry : *entries) {
        const std::string inner = path + "/" + entry.name;
        unsigned char type = entry.type;
        if (type == DT_UNKNOWN) {
            auto entry_st = walk.env.lstat_at(fd, entry.name);
            if (!entry_st) return not_looked_through_text(walk.root, inner);
            type = S_ISDIR(entry_st->st_mode)   ? DT_DIR
                   : S_ISLNK(entry_st->st_mode) ? DT_LNK
                                                : DT_REG;
        }
        if (type == DT_LNK) {
            // Where it leads is judged by its resolved place; a link that
            // leads nowhere now may lead anywhere later.
            auto real = walk.env.canonical_path(inner);
            if (!real || !path_within(walk.root, *real))
                return leads_outside_text(walk.root, inner);
            auto target = walk.env.stat(*real);
            if (target && S_ISDIR(target->st_mode)) walk.ledTo.push_back(*real);
            continue;
        }
        if (type != DT_DIR) continue;
        // A link swapped in for the folder since it was listed fails here.
        auto sub = walk.env.openat(fd, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!sub) return leads_outside_text(walk.root, inner);
        FdCloser sub_closer(walk.env, *sub);
        if (auto found = walk_folder(walk, *sub, inner)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> walk_git_folders(Env& env, const std::string& root,
                                            const GitFolders& folders, ListedFoldersCache& cache,
                                            const std::string& key) {
    LinkWalk walk{env, root, {}, {}, {}};
    for (const std::string& folder : {folders.gitDir, folders.commonDir}) {
        if (path_within(root, folder)) walk.ledTo.push_back(folder);
    }
    while (!walk.ledTo.empty()) {
        const std::string folder = std::move(walk.ledTo.back());
        walk.ledTo.pop_back();
        // Resolved already: no link is left in its path to follow.
        auto fd = env.open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!fd) return not_looked_through_text(root, folder);
        FdCloser closer(env, *fd);
        if (auto found = walk_folder(walk, *fd, folder)) return found;
    }
    if (settled(env, walk.listed)) {
        cache.keep(key, std::move(walk.listed));
    } else {
        cache.forget(key);
    }
    return std::nullopt;
}

}  // namespace

// Checked at every read: a link appears below the git folders without
// changing any file the repository's facts came from. Where the read fence
// is off, nothing else keeps git from following one.
std::optional<std::string> link_out_of_git_folders(Env& env, const std::string& root,
                                                   const GitFolders& folders) {
    static ListedFoldersCache cache;
    const std::string key = root + '\0' + folders.gitDir + '\0' + folders.commonDir;
    if (auto listed = cache.find(key); listed && still_listed(env, *listed)) return std::nullopt;
    return walk_git_folders(env, root, folders, cache, key);
}

bool folders_belong_to(Env& env, const GitFolders& folders, const std::string& root) {
    const bool inside = path_within(root, folders.gitDir) && path_within(root, folders.commonDir);
    return inside || is_linked_work_tree_of(env, folders, root);
}

// git itself reads no repository whose folders another user owns (unless
// its safe.directory says otherwise, which the owner's image may set for
// every folder); told the folders, it no longer asks. Whoever owns them
// decides where they lead: a work tree entry another user planted, whose
// `gitdir` names the root, is that user's repository, not the owner's.
std::optional<std::string_view> folders_refusal(Env& env, const GitFolders& folders,
                                                const std::string& root) {
    if (!folders_belong_to(env, folders, root)) return kGitFolderOutsideText;
    // The Core runs as the owner of the data folder and of the grants.
    const uid_t owner = ::geteuid();
    for (const std::string& folder : {folders.gitDir, folders.commonDir}) {
        // A folder that is not there is git's to complain of.
        auto st = env.stat(folder);
        if (st && st->st_uid != owner) return kGitFolderOfAnotherUserText;
    }
    return std::nullopt;
}

namespace {

// A folder named by `.git` or `commondir` where it really lies, as git
// resolves it (links followed, `..` after them taken where they lead):
// `named` taken relative to `base` unless absolute. Where it does not lie
// anywhere, its text made absolute and plain.
std::string real_folder(Env& env, const std::string& base, const std::string& named) {
    const std::string path = named.starts_with('/') ? named : base + "/" + named;
    if (auto real = env.canonical_path(path)) return *real;
    std::string plain = std::filesystem::path(path).lexically_normal().string();
    while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
    return plain;
}

}  // namespace

std::optional<GitFolders> expected_git_folders(Env& env, const std::string& root) {
    GitFolders out{root + "/.git", ""};
    auto dot_git = env.lstat(out.gitDir);
    if (!dot_git) return std::nullopt;
    if (S_ISREG(dot_git->st_mode)) {
        auto text = read_regular_file(env, out.gitDir, 4096);
        if (text && text->starts_with("gitdir: ")) {
            // Relative to the folder the `.git` file stands in.
            out.gitDir = trim_unicode(text->substr(8));
        }
    }
    out.gitDir = real_folder(env, root, out.gitDir);
    out.commonDir = out.gitDir;
    if (auto common = read_regular_file(env, out.gitDir + "/commondir", 4096)) {
        // Relative to the git folder.
        const std::string named = trim_unicode(*common);
        if (!named.empty()) out.commonDir = real_folder(env, out.gitDir, named);
    }
    return out;
}

}  // namespace kelvra
