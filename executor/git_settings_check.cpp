#include "executor/git_settings_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "executor/git_layout.h"
#include "executor/git_sources.h"
#include "guard/grant_validation.h"

namespace kelvra {

namespace {

// Far above any real work tree's nesting and size; each level of the walk
// holds one descriptor, and the walk runs twice per replacement.
constexpr std::size_t kMaxWalkDepth = 256;
constexpr std::size_t kMaxWalkFolders = 200000;

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// What git requires of a git folder before it takes one: HEAD, and the
// object and reference folders or a `commondir` naming the folder that has
// them. Judged by the names alone: taking a folder for one that git would
// not costs only a refusal.
struct GitFolderNames {
    bool head = false;
    bool objects = false;
    bool refs = false;
    bool commondir = false;
    bool holds() const { return head && ((objects && refs) || commondir); }
    void see(const std::string& name) {
        if (name == "HEAD") head = true;
        if (name == "objects") objects = true;
        if (name == "refs") refs = true;
        if (name == "commondir") commondir = true;
    }
};

bool looks_like_git_folder(Env& env, const std::string& folder) {
    if (!env.lstat(joined(folder, "HEAD"))) return false;
    GitFolderNames names;
    names.see("HEAD");
    for (const char* name : {"objects", "refs", "commondir"}) {
        if (env.lstat(joined(folder, name))) names.see(name);
    }
    return names.holds();
}

class LayoutFinder {
  public:
    LayoutFinder(Env& env, const std::string& root) : env_(env), root_(root) {}

    SettingsLayout find() {
        layout_.configFiles = base_config_files({});
        // git's discovery from the root upward, past it: the first `.git`
        // (or git folder) it meets is taken; every one is listed here.
        for (std::string folder = parent_of(root_);; folder = parent_of(folder)) {
            if (env_.lstat(joined(folder, ".git"))) repository_at(folder);
            if (looks_like_git_folder(env_, folder)) git_folder(folder);
            if (folder == "/") break;
        }
        walk_root();
        for (auto* list : {&layout_.gitFolders, &layout_.configFiles}) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        return std::move(layout_);
    }

  private:
    // A folder that holds `.git`: a work tree, its folders where `.git` says.
    void repository_at(const std::string& folder) {
        std::optional<GitFolders> folders = expected_git_folders(env_, folder);
        if (!folders) return;
        layout_.configFiles.push_back(folders->commonDir + "/config");
        layout_.configFiles.push_back(folders->gitDir + "/config.worktree");
        for (const std::string& named : {folders->gitDir, folders->commonDir}) {
            if (looks_like_git_folder(env_, named)) git_folder(named);
        }
    }

    // A git folder: nothing below it is an executor's to replace, and the
    // repositories it keeps (linked work trees, submodules) read settings
    // from below it too.
    void git_folder(const std::string& folder) {
        if (std::find(layout_.gitFolders.begin(), layout_.gitFolders.end(), folder) !=
            layout_.gitFolders.end()) {
            return;
        }
        layout_.gitFolders.push_back(folder);
        layout_.configFiles.push_back(folder + "/config");
        layout_.configFiles.push_back(folder + "/config.worktree");
        const std::string worktrees = folder + "/worktrees";
        if (auto names = env_.list_dir(worktrees)) {
            for (const std::string& name : *names) {
                layout_.configFiles.push_back(worktrees + "/" + name + "/config.worktree");
            }
        }
        modules_below(folder + "/modules", 0);
    }

    // A submodule's git folder lies below `modules` under its name, which
    // may itself hold slashes.
    void modules_below(const std::string& folder, std::size_t depth) {
        if (depth > kMaxWalkDepth) return;
        auto fd = env_.open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!fd) return;
        FdCloser closer(env_, *fd);
        auto entries = env_.read_directory_entries(*fd);
        if (!entries) return;
        for (const DirEntry& entry : *entries) {
            const std::string inner = folder + "/" + entry.name;
            if (!is_folder(*fd, entry)) continue;
            if (looks_like_git_folder(env_, inner)) {
                git_folder(inner);
            } else {
                modules_below(inner, depth + 1);
            }
        }
    }

    bool is_folder(int fd, const DirEntry& entry) {
        if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
        auto st = env_.lstat_at(fd, entry.name);
        return st && S_ISDIR(st->st_mode);
    }

    // Every folder below the root, through descriptors and without
    // following a link, one descriptor per level held.
    struct Frame {
        int fd;
        std::string path;
        std::vector<std::string> folders;
        std::size_t next = 0;
    };

    void walk_root() {
        std::vector<Frame> stack;
        const auto close_all = [&] {
            for (const Frame& frame : stack) (void)env_.close(frame.fd);
            stack.clear();
        };
        auto root = env_.open(root_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!root) return;
        std::size_t walked = 1;
        if (auto frame = enter(*root, root_)) stack.push_back(std::move(*frame));
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.folders.size()) {
                (void)env_.close(top.fd);
                stack.pop_back();
                continue;
            }
            const std::string name = top.folders[top.next++];
            if (stack.size() >= kMaxWalkDepth || ++walked > kMaxWalkFolders) {
                layout_.unwalkable = stack.size() >= kMaxWalkDepth
                                         ? "the workspace's folders nest deeper than " +
                                               std::to_string(kMaxWalkDepth) + " levels"
                                         : "the workspace holds more than " +
                                               std::to_string(kMaxWalkFolders) + " folders";
                close_all();
                return;
            }
            // A folder swapped for a link since it was listed is passed
            // over: the walk under the lock sees the same.
            auto sub = env_.openat(top.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (!sub) continue;
            const std::string path = top.path + "/" + name;
            if (auto frame = enter(*sub, path)) stack.push_back(std::move(*frame));
        }
    }

    // Lists the folder `fd` (owned from here): a git folder is taken whole,
    // any other is a frame to walk below.
    std::optional<Frame> enter(int fd, const std::string& path) {
        auto entries = env_.read_directory_entries(fd);
        if (!entries) {
            (void)env_.close(fd);
            return std::nullopt;
        }
        GitFolderNames names;
        bool work_tree = false;
        Frame frame{fd, path, {}};
        for (const DirEntry& entry : *entries) {
            names.see(entry.name);
            if (entry.name == ".git") {
                work_tree = true;
                continue;
            }
            if (is_folder(fd, entry)) frame.folders.push_back(entry.name);
        }
        if (names.holds()) {
            (void)env_.close(fd);
            git_folder(path);
            return std::nullopt;
        }
        if (work_tree) repository_at(path);
        return frame;
    }

    Env& env_;
    const std::string& root_;
    SettingsLayout layout_;
};

GitResult<KnownConfigurationListing> listed_configuration(Env& env, GitCaches& caches,
                                                          const std::string& program,
                                                          const std::string& root,
                                                          const std::vector<std::string>& files,
                                                          const GitRunLimits& limits) {
    LearnedByKey<KnownConfigurationListing>& cache = caches.configuration_listings;
    if (auto known = cache.find(root);
        known && known->files == files && still_as_watched(env, known->watched)) {
        return std::move(*known);
    }
    KnownConfigurationListing fresh{files, {}, {}};
    // Stamped before they are read: a change while git lists them shows.
    for (const std::string& file : files) {
        fresh.watched.push_back({file, true, stamp_file(env, file, true)});
    }
    auto listing = list_configuration(env, caches.program_needs, program, root, files, limits);
    if (!listing) return std::unexpected(listing.error());
    fresh.sources = std::move(listing->sources);
    fresh.watched.insert(fresh.watched.end(), listing->watched.begin(), listing->watched.end());
    cache.keep(root, fresh);
    return fresh;
}

}  // namespace

SettingsLayout find_settings_layout(Env& env, const std::string& root) {
    return LayoutFinder(env, root).find();
}

GitConfigurationCheck check_git_configuration(Env& env, GitCaches& caches, const std::string& root,
                                              const GitRunLimits& limits,
                                              std::optional<std::string> program) {
    GitConfigurationCheck check{root, false, {}, {}, {}, {}};
    if (!program) {
        // Without git no read can take a setting from anywhere.
        auto located = caches.location.locate(env);
        if (!located) return check;
        program = std::move(*located);
    }
    check.checked = true;
    check.layout = find_settings_layout(env, root);
    if (!check.layout.unwalkable.empty()) {
        check.unreadable = check.layout.unwalkable;
        return check;
    }
    auto listed =
        listed_configuration(env, caches, *program, root, check.layout.configFiles, limits);
    if (!listed) {
        check.unreadable = listed.error().text;
        return check;
    }
    check.sources = std::move(listed->sources);
    check.watched = std::move(listed->watched);
    return check;
}

GitMetadataVerdict judge_git_metadata(Env& env, const GitConfigurationCheck& check,
                                      const std::string& root, const std::string& target) {
    if (check.root != root) return GitMetadataVerdict{false, std::nullopt};
    if (!check.checked) return GitMetadataVerdict{};
    if (!check.unreadable.empty()) {
        // Unread, any file could be one git takes settings from.
        return GitMetadataVerdict{true,
                                  "repository configuration cannot be read: " + check.unreadable};
    }
    if (!still_as_watched(env, check.watched) || find_settings_layout(env, root) != check.layout) {
        return GitMetadataVerdict{false, std::nullopt};
    }
    for (const std::string& folder : check.layout.gitFolders) {
        if (path_within(folder, target)) {
            const std::string name = path_within(root, folder)
                                         ? relative_path_text(root, folder)
                                         : std::string("the repository's git folder");
            return GitMetadataVerdict{
                true, "repository metadata under " + name + " cannot be replaced by an executor"};
        }
    }
    auto target_stat = env.lstat(target);
    if (!target_stat) return GitMetadataVerdict{};
    for (const std::string& source : check.sources) {
        if (same_file(env, source, *target_stat)) {
            return GitMetadataVerdict{true, "repository configuration in " +
                                                relative_path_text(root, target) +
                                                " cannot be replaced by an executor"};
        }
    }
    return GitMetadataVerdict{};
}

std::optional<std::string> git_metadata_refusal(Env& env, GitCaches& caches,
                                                const std::string& root, const std::string& target,
                                                const GitRunLimits& limits,
                                                std::optional<std::string> program) {
    GitMetadataVerdict verdict = judge_git_metadata(
        env, check_git_configuration(env, caches, root, limits, std::move(program)), root, target);
    if (!verdict.current) return std::string(kGitConfigurationChangedText);
    return std::move(verdict.refusal);
}

}  // namespace kelvra
