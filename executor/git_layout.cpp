#include "executor/git_layout.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "executor/context_path.h"
#include "executor/git_sources.h"
#include "guard/grant_validation.h"
#include "protocol/mutex.h"
#include "protocol/text.h"

namespace kelvra {

GitResult<GitFolders> find_git_folders(GitProgramNeedsCache& known, const std::string& program,
                                       const std::string& root,
                                       const std::vector<std::string>& environment,
                                       const GitRunLimits& limits, const GitChildReads& reads) {
    auto run = run_git_program(
        known, program,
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

}  // namespace

bool folders_belong_to(Env& env, const GitFolders& folders, const std::string& root) {
    const bool inside = path_within(root, folders.gitDir) && path_within(root, folders.commonDir);
    return inside || is_linked_work_tree_of(env, folders, root);
}

// The account's name, or its number when it has none.
std::string account_name(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

// git itself reads no repository whose work tree or git folder another user
// owns (unless its safe.directory says otherwise, which the owner's image
// may set for every folder); told the folders, it no longer asks. Whoever
// owns them decides where they lead: a work tree entry another user
// planted, whose `gitdir` names the root, is that user's repository, not
// the owner's. The common folder of a repository shared with a group may be
// another account's, as git allows: with the read fence on, the kernel holds
// git to it. Without the fence, whoever owns it could lead git anywhere.
std::optional<std::string> folders_refusal(Env& env, const GitFolders& folders,
                                           const std::string& root) {
    if (!folders_belong_to(env, folders, root)) return std::string(kGitFolderOutsideText);
    // The Core runs as the owner of the data folder and of the grants.
    const uid_t owner = ::geteuid();
    std::vector<std::string> owned{folders.gitDir, root};
    if (!git_read_fence_state().on) owned.push_back(folders.commonDir);
    for (const std::string& folder : owned) {
        // A folder that is not there is git's to complain of.
        auto st = env.stat(folder);
        if (!st || st->st_uid == owner) continue;
        const std::string shown =
            path_within(root, folder) ? relative_path_text(root, folder) : folder;
        const std::string name = account_name(owner);
        return std::string(folder == root && folder != folders.gitDir
                               ? "the workspace root belongs to another user"
                               : kGitFolderOfAnotherUserText) +
               " (" + shown + " belongs to " + account_name(st->st_uid) + "): give it to " + name +
               " (chown -R " + name + " '" + shown + "')";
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
