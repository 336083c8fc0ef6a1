#include "executor/git_repository_facts.h"

#include <sys/stat.h>

#include <algorithm>

#include "executor/context_path.h"
#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// What listing found, added to what was learned before.
void take_listing(RepositoryFacts& facts, ConfigurationListing& listing) {
    facts.sources.insert(facts.sources.end(), listing.sources.begin(), listing.sources.end());
    facts.ownersFiles.insert(facts.ownersFiles.end(), listing.ownersFiles.begin(),
                             listing.ownersFiles.end());
    facts.watched.insert(facts.watched.end(), listing.watched.begin(), listing.watched.end());
    facts.namedOutside.insert(facts.namedOutside.end(), listing.namedOutside.begin(),
                              listing.namedOutside.end());
}

GitResult<RepositoryFacts> learn_repository(Env& env, GitProgramNeedsCache& known,
                                            const std::string& program, const std::string& root,
                                            const GitRunLimits& limits) {
    RepositoryFacts facts;
    const auto watch = [&](const std::string& path, bool follow) {
        facts.watched.push_back({path, follow, stamp_file(env, path, follow)});
    };
    // Folders outside the root in no layout git made for a work tree here
    // (a separate git folder, a submodule's, a `.git` linked out), or
    // another user's: no read may show that repository. Its configuration
    // is still read by the owner's own git, includes and all, some of which
    // may lie in the root: they are listed as for every other layout.
    const auto outside = [&](const GitFolders& folders,
                             std::string_view why) -> GitResult<RepositoryFacts> {
        facts.gitFolderOutside = true;
        facts.complaint = std::string(why);
        facts.folders = folders;
        const std::vector<std::string> files = base_config_files(folders);
        for (const std::string& path : files) watch(path, true);
        auto listed = list_configuration(env, known, program, root, files, limits);
        if (!listed) return std::unexpected(listed.error());
        take_listing(facts, *listed);
        return facts;
    };
    // git's discovery reads the repository's configuration, includes and
    // all; so before git is asked anything, the folders come from the files
    // as git reads them, and every configuration file is looked at first.
    watch(root + "/.git", false);
    std::optional<GitFolders> expected = expected_git_folders(env, root);
    if (!expected) {
        // No `.git`: the root is a git folder itself, or no repository.
        auto folders = find_git_folders(known, program, root, git_environment(root, "", {}), limits,
                                        GitChildReads{{}, outside_of(root, base_config_files({}))});
        if (folders) {
            // Also what keeps the read inside when the ceiling could not hold
            // (a parent path with a `:` in it reads as two entries).
            if (auto refusal = folders_refusal(env, *folders, root)) {
                return outside(*folders, *refusal);
            }
            expected = *folders;
        } else if (folders.error().kind == GitReadErrorKind::kReadFailed) {
            facts.complaint = folders.error().text;
        } else {
            return std::unexpected(folders.error());
        }
    }
    const GitFolders named = expected.value_or(GitFolders{});
    std::vector<std::string> first = base_config_files(named);
    if (!named.gitDir.empty()) {
        first.insert(first.end(), {named.gitDir + "/HEAD", named.gitDir + "/commondir"});
        watch(named.gitDir, true);
        watch(named.commonDir, true);
        watch(named.gitDir + "/gitdir", true);
    }
    for (const std::string& path : first) watch(path, true);
    // Judged before git reads anything there, its configuration included.
    if (!named.gitDir.empty()) {
        if (auto refusal = folders_refusal(env, named, root)) return outside(named, *refusal);
    }
    if (auto regular = sources_regular(env, root, first); !regular) {
        return std::unexpected(regular.error());
    }
    auto listing = list_configuration(env, known, program, root, base_config_files(named), limits);
    if (!listing) return std::unexpected(listing.error());
    take_listing(facts, *listing);
    const std::vector<ConfigEntry>& entries = listing->entries;
    if (expected && facts.complaint.empty()) {
        // Now git may look for itself; it must find what was read.
        // It reads the folders `.git` names (their paths are all it says)
        // and the configuration files.
        std::vector<std::string> files = facts.ownersFiles;
        files.insert(files.end(), first.begin(), first.end());
        auto folders =
            find_git_folders(known, program, root, git_environment(root, "", {}), limits,
                             GitChildReads{outside_of(root, {named.gitDir, named.commonDir}),
                                           outside_of(root, std::move(files))});
        if (!folders && folders.error().kind == GitReadErrorKind::kReadFailed) {
            // A `.git` git does not take for a repository.
            facts.complaint = folders.error().text;
            return facts;
        }
        if (!folders) return std::unexpected(folders.error());
        if (auto refusal = folders_refusal(env, *folders, root)) {
            return outside(*folders, *refusal);
        }
        auto found = env.stat(folders->gitDir);
        auto common = env.stat(folders->commonDir);
        if (!found || !common || !same_file(env, named.gitDir, *found) ||
            !same_file(env, named.commonDir, *common)) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                "the repository's git folder changed while it was read");
        }
        facts.repository = true;
        facts.folders = *folders;
    }
    SettingsMeaning meaning = interpret_settings(root, entries);
    const auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()),
                  std::make_move_iterator(from.end()));
    };
    append(facts.ownersFiles, meaning.ownersFiles);
    facts.ownersFolders = std::move(meaning.ownersFolders);
    facts.drivers = std::move(meaning.drivers);
    facts.readFiles = std::move(meaning.readFiles);
    append(facts.namedOutside, meaning.namedOutside);
    if (facts.repository) {
        facts.readFiles.insert(
            facts.readFiles.end(),
            {facts.folders.commonDir + "/info/attributes",
             facts.folders.commonDir + "/info/exclude", facts.folders.gitDir + "/index",
             facts.folders.gitDir + "/HEAD", facts.folders.commonDir + "/packed-refs"});
    }
    return facts;
}

}  // namespace

// What any git that starts in the repository may read outside the root:
// the system's and the user's configuration and what they name, and the
// repository's folders when the root is a linked work tree git recorded.
// A file outside the root that only the workspace's own configuration
// names is not among them: git cannot read it (and says so), as it cannot
// read anything else out there the workspace might point it at.
GitChildReads readable_outside(const std::string& root, const RepositoryFacts& facts) {
    std::vector<std::string> files = base_config_files(facts.folders);
    files.insert(files.end(), facts.ownersFiles.begin(), facts.ownersFiles.end());
    std::vector<std::string> folders = facts.ownersFolders;
    if (facts.repository) {
        folders.insert(folders.end(), {facts.folders.gitDir, facts.folders.commonDir});
    }
    return GitChildReads{outside_of(root, std::move(folders)), outside_of(root, std::move(files))};
}

bool still_holds(Env& env, const RepositoryFacts& facts) {
    return still_as_watched(env, facts.watched);
}

// The loose reference file of the branch HEAD names, which git opens as
// plainly as HEAD itself, and which changes with every commit and checkout:
// found anew at each read. Nothing when HEAD names no branch (detached) or
// cannot be read as a file (git then says so itself).
std::optional<std::string> branch_file(Env& env, const GitFolders& folders) {
    auto head = read_regular_file(env, folders.gitDir + "/HEAD", 4096);
    if (!head || !head->starts_with("ref: ")) return std::nullopt;
    const std::string name = trim_unicode(head->substr(5));
    if (!name.starts_with("refs/") || name.find('\0') != std::string::npos) return std::nullopt;
    for (const std::string& part : split_fields(name, '/')) {
        if (part == "..") return std::nullopt;  // git refuses such a name itself
    }
    return folders.commonDir + "/" + name;
}

// Learning costs git runs; what it found stays true while none of the files
// it came from changed (their identity and change time say so).
GitResult<RepositoryFacts> repository_facts(Env& env, RepositoryFactsCache& cache,
                                            GitProgramNeedsCache& known, const std::string& program,
                                            const std::string& root, const GitRunLimits& limits) {
    const std::string& key = root;
    if (auto facts = cache.find(key); facts && still_holds(env, *facts)) return std::move(*facts);
    auto learned = learn_repository(env, known, program, root, limits);
    if (learned) cache.keep(key, *learned);
    return learned;
}

}  // namespace kelvra
