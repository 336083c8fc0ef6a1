#include "executor/git_layout.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "executor/context_path.h"
#include "executor/git_sources.h"
#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

// git's own answer for the repository at `root`: its git folder and the
// folder shared by all its work trees, both absolute and resolved.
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

// The same file, links followed.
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

// Whether the objects or the index of a repository whose folders lie inside
// the root really lie outside it, reached through a link there.
bool links_lead_outside(Env& env, const std::string& root, const GitFolders& folders) {
    for (const std::string& path : {folders.commonDir + "/objects", folders.gitDir + "/index"}) {
        auto real = env.canonical_path(path);
        if (real && !path_within(root, *real)) return true;
    }
    return false;
}

// Where the folders of a repository at `root` really lie, as git itself
// takes them: inside the root both, or a work tree git added to a
// repository elsewhere. Anything else shows a repository outside the grant.
bool folders_belong_to(Env& env, const GitFolders& folders, const std::string& root) {
    const bool inside = path_within(root, folders.gitDir) && path_within(root, folders.commonDir);
    return inside || is_linked_work_tree_of(env, folders, root);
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

// The folders git will take for the root, read from the files as git reads
// them, before git itself is asked: `.git` a folder or a file naming one,
// `commondir` inside it. Nothing when there is no `.git`.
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
