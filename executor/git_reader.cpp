#include "executor/git_reader.h"

#include <sys/stat.h>

#include <algorithm>

#include "executor/context_path.h"
#include "executor/git_folder_walk.h"
#include "executor/git_repository_facts.h"
#include "executor/git_sources.h"
#include "guard/grant_validation.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

struct GitModeNames {
    GitReadMode mode;
    std::string_view name;
    std::string_view operation;
};
constexpr GitModeNames kGitModes[] = {
    {GitReadMode::kStatus, "STATUS", "git_status"},
    {GitReadMode::kDiff, "DIFF", "git_diff"},
    {GitReadMode::kLog, "LOG", "analyze"},
};

const GitModeNames& names_of(GitReadMode mode) {
    return *std::find_if(std::begin(kGitModes), std::end(kGitModes),
                         [&](const GitModeNames& names) { return names.mode == mode; });
}

}  // namespace

std::optional<GitReadMode> parse_git_read_mode(std::string_view mode) {
    for (const GitModeNames& names : kGitModes) {
        if (names.name == mode) return names.mode;
    }
    return std::nullopt;
}

std::string_view git_read_mode_name(GitReadMode mode) {
    return names_of(mode).name;
}

std::string_view git_read_operation(GitReadMode mode) {
    return names_of(mode).operation;
}

std::string normalize_git_mode_text(std::string_view mode) {
    std::string out = trim_unicode(mode);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::uint64_t git_log_count(std::uint64_t limit) {
    if (limit == 0) return 1;
    return limit > kGitMaxLogCount ? kGitMaxLogCount : limit;
}

std::vector<std::string> git_read_arguments(GitReadMode mode, std::uint64_t limit,
                                            const std::vector<std::string>& excluded) {
    std::vector<std::string> args = git_safety_arguments();
    // Literal and from the top: a scope's name is never a pattern, so a `*`
    // or `?` in it neither widens nor narrows what is left out.
    const auto pathspecs = [&] {
        args.push_back(".");
        for (const std::string& scope : excluded) args.push_back(":(exclude,literal,top)" + scope);
    };
    // A submodule is another repository with settings of its own, filters
    // among them; git would look into it with a git of its own.
    switch (mode) {
        case GitReadMode::kStatus:
            args.insert(args.end(), {"status", "--porcelain=v1", "--branch",
                                     "--untracked-files=normal", "--ignore-submodules=all", "--"});
            pathspecs();
            break;
        case GitReadMode::kDiff:
            args.insert(args.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color",
                                     "--ignore-submodules=all", "--"});
            pathspecs();
            break;
        case GitReadMode::kLog:
            args.insert(args.end(), {"log", "--no-color", "--date-order",
                                     "-n" + std::to_string(git_log_count(limit)),
                                     "--pretty=format:%H%x09%ct%x09%s"});
            break;
    }
    return args;
}

GitResult<nlohmann::json> git_read_result(std::string_view mode_text, const GitRunOutput& run) {
    if (!exited_cleanly(run)) return read_failure(run);
    if (!is_valid_utf8(run.out)) {
        return kinded_error(GitReadErrorKind::kOutputNotText, "Git output is not UTF-8");
    }
    nlohmann::json out = nlohmann::json::object();
    out["arbitraryShellAllowed"] = false;
    out["bytes"] = run.out.size() + run.err.size();
    out["gitMutationAllowed"] = false;
    out["maxOutputBytes"] = kGitMaxOutputBytes;
    out["mode"] = std::string(mode_text);
    out["mutationAllowed"] = false;
    out["output"] = run.out;
    return out;
}

GitConfigPairs filters_switched_off(const std::vector<std::string>& drivers) {
    GitConfigPairs out;
    for (const std::string& name : drivers) {
        const std::string key = "filter." + name + ".";
        out.emplace_back(key + "clean", "");
        out.emplace_back(key + "smudge", "");
        out.emplace_back(key + "process", "");
        // A required filter that does nothing would fail every read.
        out.emplace_back(key + "required", "false");
    }
    return out;
}

GitResult<GitReadPlan> prepare_git_read(Env& env, GitCaches& caches, const std::string& program,
                                        const std::string& root, GitReadMode mode,
                                        const GitRunLimits& limits) {
    auto facts =
        repository_facts(env, caches.repositories, caches.program_needs, program, root, limits);
    if (!facts) return std::unexpected(facts.error());
    // Files the workspace's configuration names or includes outside the
    // root: where the read fence is off, nothing else keeps git from opening
    // them; where it is on, git's own complaint of an include says less.
    const auto named_outside = [&] {
        return kinded_error(GitReadErrorKind::kReadFailed,
                            "the repository's configuration names a file outside the workspace "
                            "root: " +
                                facts->namedOutside.front());
    };
    if (!facts->repository) {
        if (!facts->namedOutside.empty()) return named_outside();
        return kinded_error(GitReadErrorKind::kReadFailed, facts->complaint);
    }
    // A root that is the git folder itself (a bare repository): git run
    // there has no work tree and refuses every read that needs one, in
    // these words. Told the root for its work tree, it would take the git
    // folder's own files for the work tree's.
    if (mode != GitReadMode::kLog) {
        auto root_stat = env.stat(root);
        if (root_stat && same_file(env, facts->folders.gitDir, *root_stat)) {
            return kinded_error(GitReadErrorKind::kReadFailed,
                                "fatal: this operation must be run in a work tree");
        }
    }
    // Checked at every read: whether an object folder is borrowed (its list
    // may name a folder that changes without the list changing), where the
    // read fence is off what git opens below the git folders (a link swapped
    // in there changes none of the files the facts were learned from), and
    // the files git opens while it reads the work tree.
    std::vector<std::string> lists;
    if (auto outside =
            alternates_outside(env, root, facts->folders.commonDir + "/objects", lists)) {
        return kinded_error(GitReadErrorKind::kReadFailed, std::move(*outside));
    }
    if (!git_read_fence_state().on) {
        std::vector<std::string> object_folders;
        constexpr std::string_view kList = "/info/alternates";
        for (const std::string& list : lists) {
            object_folders.push_back(list.substr(0, list.size() - kList.size()));
        }
        if (auto unsafe = unsafe_git_folders(env, caches.walked_folders, root, facts->folders,
                                             object_folders)) {
            return kinded_error(GitReadErrorKind::kReadFailed, std::move(*unsafe));
        }
    }
    if (auto regular = sources_regular(env, root, facts->readFiles); !regular) {
        return std::unexpected(regular.error());
    }
    if (auto branch = branch_file(env, facts->folders)) {
        if (auto regular = sources_regular(env, root, {*branch}); !regular) {
            return std::unexpected(regular.error());
        }
    }
    if (!facts->namedOutside.empty()) return named_outside();
    GitReadPlan plan{{}, readable_outside(root, *facts)};
    // The log reads neither attributes nor ignore files, and runs no filter.
    // git is told both folders as they were checked: it resolves neither.
    const GitFolders& folders = facts->folders;
    plan.environment = git_environment(
        root, folders.gitDir,
        mode == GitReadMode::kLog ? GitConfigPairs{} : filters_switched_off(facts->drivers),
        folders.commonDir);
    return plan;
}

GitResult<nlohmann::json> git_read(Env& env, GitCaches& caches, const WorkspaceGrant& grant,
                                   const ResolvedContextPath& root, GitReadMode mode,
                                   std::uint64_t limit, std::uint64_t now,
                                   const GitRunLimits& limits, std::optional<std::string> program) {
    auto st = env.stat(root.canonicalTarget);
    if (!st || !S_ISDIR(st->st_mode)) {
        return kinded_error(GitReadErrorKind::kRootInvalid, "workspace root is not a directory");
    }
    // The protected scopes as git names them: relative to the root.
    auto resolved = check_workspace_grant(grant, now, env);
    if (!resolved) {
        const bool out_of_descriptors =
            resolved.error().kind == GrantCheckErrorKind::kOutOfDescriptors;
        return kinded_error(out_of_descriptors ? GitReadErrorKind::kOutOfDescriptors
                                               : GitReadErrorKind::kInvalidGrant,
                            std::move(resolved.error().text));
    }
    std::vector<std::string> excluded;
    for (const std::string& scope : resolved->protectedScopes) {
        if (!path_within(root.canonicalTarget, scope)) continue;
        excluded.push_back(relative_path_text(root.canonicalTarget, scope));
    }
    if (!program) {
        auto located = caches.location.locate(env);
        if (!located) return kinded_error(GitReadErrorKind::kUnavailable, located.error());
        program = std::move(*located);
    }
    auto plan = prepare_git_read(env, caches, *program, root.canonicalTarget, mode, limits);
    if (!plan) return std::unexpected(plan.error());
    // Checked, and not yet started: what lies where git reads can still
    // change now; the fences hold whatever does.
    env.crash_point("git.read.checked");
    auto run =
        run_git_program(caches.program_needs, *program, git_read_arguments(mode, limit, excluded),
                        root.canonicalTarget, plan->environment, limits, plan->reads);
    if (!run) return std::unexpected(run.error());
    return git_read_result(git_read_mode_name(mode), *run);
}

}  // namespace kelvra
