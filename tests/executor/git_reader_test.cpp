// The git reader against the real `git` and against small stand-in programs
// for the failure roads (hang, signal, flood, bad bytes).

#include "executor/git_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "executor/git_settings_check.h"
#include "executor_fixture_support.h"
#include "protocol/mutex.h"
#include "protocol/text.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::git;
using testing::Workspace;

constexpr std::uint64_t kNow = 1'800'000'000;

std::string real_git() {
    auto found =
        find_program_on_path(default_env(), std::getenv("PATH") ? std::getenv("PATH") : "", "git");
    return found.value_or("/usr/bin/git");
}

// An executable shell script at `path`.
void write_script(const std::string& path, const std::string& body) {
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// The whole read as the Core makes it: the mode, the guard on the root,
// then the read.
GitResult<nlohmann::json> read_root(GitCaches& caches, const WorkspaceGrant& grant,
                                    std::string_view mode_text, std::uint64_t limit = 20,
                                    const GitRunLimits& limits = {}) {
    const auto mode = parse_git_read_mode(mode_text);
    if (!mode) {
        ADD_FAILURE() << "no mode " << mode_text;
        return kinded_error(GitReadErrorKind::kReadFailed, "no mode");
    }
    auto root = resolve_context_path(default_env(), grant, git_read_operation(*mode), ".", kNow);
    if (!root) {
        ADD_FAILURE() << root.error().guardReasonCode << ": " << root.error().text;
        return kinded_error(GitReadErrorKind::kReadFailed, root.error().text);
    }
    return git_read(default_env(), caches, grant, *root, *mode, limit, kNow, limits, real_git());
}

using Failure = std::pair<GitReadErrorKind, std::string>;
template <class T>
Failure failure_of(const GitResult<T>& result) {
    if (result) return {GitReadErrorKind::kReadFailed, "(succeeded)"};
    return {result.error().kind, result.error().text};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(GitArguments, HardeningFirstThenTheModesArguments) {
    const std::vector<std::string> prefix{"-c",
                                          "core.fsmonitor=false",
                                          "-c",
                                          "core.hooksPath=/dev/null",
                                          "-c",
                                          "log.showSignature=false",
                                          "--no-optional-locks"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = prefix;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    EXPECT_EQ(git_read_arguments(GitReadMode::kStatus, 20),
              with({"status", "--porcelain=v1", "--branch", "--untracked-files=normal",
                    "--ignore-submodules=all", "--", "."}));
    EXPECT_EQ(
        git_read_arguments(GitReadMode::kDiff, 20, {"secret", "a b/p*"}),
        with({"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=all",
              "--", ".", ":(exclude,literal,top)secret", ":(exclude,literal,top)a b/p*"}));
    struct Case {
        std::uint64_t limit;
        const char* count;
    } cases[] = {{0, "-n1"}, {1, "-n1"}, {20, "-n20"}, {50, "-n50"}, {51, "-n50"}, {500, "-n50"}};
    for (const Case& c : cases) {
        EXPECT_EQ(
            git_read_arguments(GitReadMode::kLog, c.limit),
            with({"log", "--no-color", "--date-order", c.count, "--pretty=format:%H%x09%ct%x09%s"}))
            << c.limit;
    }
}

TEST(GitArguments, ModeText) {
    EXPECT_EQ(normalize_git_mode_text("  log "), "LOG");
    EXPECT_EQ(normalize_git_mode_text("\xE2\x80\x83"
                                      "Diff\t"),
              "DIFF");
    EXPECT_EQ(normalize_git_mode_text("st\xC3\xA4tus"), "ST\xC3\xA4TUS");
    EXPECT_TRUE(parse_git_read_mode("STATUS"));
    EXPECT_FALSE(parse_git_read_mode("status"));
    EXPECT_FALSE(parse_git_read_mode("BLAME"));
}

TEST(GitLookup, OnlyAbsoluteEntriesAndExecutableFiles) {
    testing::TempRoot temp;
    const std::string dir = temp.dir();
    std::filesystem::create_directories(dir + "/a");
    std::filesystem::create_directories(dir + "/b/git");  // a folder named git
    std::filesystem::create_directories(dir + "/c");
    std::filesystem::create_directories(dir + "/d");
    testing::write_file(dir + "/a/git", "not executable");
    ::chmod((dir + "/a/git").c_str(), 0644);
    write_script(dir + "/c/git", "exit 0");
    write_script(dir + "/d/git", "exit 0");
    EXPECT_EQ(find_program_on_path(
                  default_env(),
                  ":.:rel/dir:" + dir + "/a:" + dir + "/b:" + dir + "/c:" + dir + "/d", "git"),
              dir + "/c/git");
    EXPECT_EQ(find_program_on_path(default_env(), dir + "/c/", "git"), dir + "/c/git");
    EXPECT_EQ(find_program_on_path(default_env(), "", "git"), std::nullopt);
    EXPECT_EQ(find_program_on_path(default_env(), ".:" + dir, "git"), std::nullopt);
}

class GitRepository : public ::testing::Test {
  protected:
    void SetUp() override {
        git(ws.root(), {"init", "-q"});
        ws.write("a.txt", "one\n");
        git(ws.root(), {"add", "a.txt"});
        git(ws.root(), {"commit", "-q", "-m", "first commit"});
        ws.write("a.txt", "one\ntwo\n");
        git(ws.root(), {"commit", "-q", "-am", "second commit"});
        ws.write("a.txt", "one\ntwo\nchanged\n");
        ws.write("new.txt", "untracked\n");
    }
    GitResult<nlohmann::json> read(const std::string& mode, std::uint64_t limit = 20,
                                   const GitRunLimits& limits = {}) {
        return read_root(caches, ws.grant(), mode, limit, limits);
    }
    Workspace ws;
    GitCaches caches;
};

TEST_F(GitRepository, StatusDiffAndLog) {
    auto status = read("STATUS");
    ASSERT_TRUE(status) << status.error();
    const std::string output = (*status)["output"];
    EXPECT_TRUE(output.starts_with("## main\n")) << output;
    EXPECT_NE(output.find(" M a.txt\n"), std::string::npos);
    EXPECT_NE(output.find("?? new.txt\n"), std::string::npos);
    EXPECT_EQ((*status)["mode"], "STATUS");
    EXPECT_EQ((*status)["bytes"], output.size());
    EXPECT_EQ((*status)["maxOutputBytes"], 524288);
    EXPECT_EQ((*status)["mutationAllowed"], false);
    EXPECT_EQ((*status)["arbitraryShellAllowed"], false);
    EXPECT_EQ((*status)["gitMutationAllowed"], false);

    auto diff = read("DIFF");
    ASSERT_TRUE(diff);
    EXPECT_NE((*diff)["output"].get<std::string>().find("\n+changed\n"), std::string::npos);

    auto log = read("LOG", 0);
    ASSERT_TRUE(log);
    auto entries = lines_of((*log)["output"]);
    ASSERT_EQ(entries.size(), 1u) << "limit 0 asks for one entry";
    const std::string& entry = entries[0];
    ASSERT_EQ(entry.size(), 40u + 1 + 10 + 1 + std::string("second commit").size());
    EXPECT_EQ(entry[40], '\t');
    EXPECT_TRUE(entry.ends_with("\tsecond commit"));
    EXPECT_EQ(lines_of(read("LOG", 500)->at("output")).size(), 2u);
    EXPECT_EQ(lines_of(read("LOG")->at("output")).size(), 2u);
}

// A reference git reads whole may be a sparse file of 64 GiB that costs its
// owner no disk. git stops at its memory bound, long before any time limit,
// and the read says so; git never held much more than the bound. Without
// one, git grew by GiBs until its time ran out.
TEST_F(GitRepository, AHugeSparseReferenceEndsAtGitsMemoryBound) {
    ASSERT_EQ(git_memory_bound(), kGitMemoryBytes);
    const std::string head = lines_of(git(ws.root(), {"rev-parse", "HEAD"}))[0];
    std::filesystem::create_directories(ws.path(".git/refs/replace"));
    const std::string huge = ws.path(".git/refs/replace/" + head);
    testing::write_file(huge, "");
    std::filesystem::resize_file(huge, std::uintmax_t{64} << 30);
    const Failure failure =
        failure_of(read("LOG", 20, GitRunLimits{kGitMaxOutputBytes, std::chrono::minutes(10)}));
    EXPECT_EQ(failure.first, GitReadErrorKind::kReadFailed);
    EXPECT_TRUE(failure.second.starts_with(
        "git needed more than the 1024 MiB of memory a git run may use: fatal: Out of memory"))
        << failure.second;
    rusage children{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    // In KiB: the bound, and git's program and libraries beside it.
    EXPECT_LT(static_cast<std::uint64_t>(children.ru_maxrss),
              (kGitMemoryBytes + (std::uint64_t{128} << 20)) >> 10);
}

TEST_F(GitRepository, LogCountsAreClampedAt50) {
    for (int i = 0; i < 55; ++i) {
        git(ws.root(), {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
    }
    EXPECT_EQ(lines_of(read("LOG", 500)->at("output")).size(), 50u);
    EXPECT_EQ(lines_of(read("LOG")->at("output")).size(), 20u);
    EXPECT_EQ(lines_of(read("LOG", 7)->at("output")).size(), 7u);
}

TEST(GitRead, TheRootMustBeARepositoryFolder) {
    Workspace plain;
    GitCaches caches;
    auto failed = read_root(caches, plain.grant(), "STATUS");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, GitReadErrorKind::kReadFailed);
    EXPECT_NE(failed.error().text.find("not a git repository"), std::string::npos)
        << failed.error();
    EXPECT_EQ(failed.error().text, trim_unicode(failed.error().text));

    // A root the guard admitted that is a folder no longer.
    ResolvedContextPath gone{plain.root(), plain.root() + "/gone", "gone"};
    EXPECT_EQ(failure_of(git_read(default_env(), caches, plain.grant(), gone, GitReadMode::kStatus,
                                  20, kNow, {}, real_git())),
              (Failure{GitReadErrorKind::kRootInvalid, "workspace root is not a directory"}));
}

// Every repository setting below would start a program that leaves a marker.
TEST_F(GitRepository, AHostileRepositoryRunsNothing) {
    const std::string markers = ws.outside();
    const std::string tool = ws.outside() + "/tool.sh";
    write_script(tool, "echo \"$0 $*\" > \"" + markers + "/ran-$(date +%s%N)\"\ncat >/dev/null\n");
    const std::string hooks = ws.root() + "/.git/hooks";
    std::filesystem::create_directories(hooks);
    for (const char* hook : {"post-index-change", "pre-commit", "post-checkout",
                             "reference-transaction", "fsmonitor-watchman", "pre-auto-gc"}) {
        write_script(hooks + "/" + hook, tool + " hook");
    }
    // A commit carrying a signature header, for the log's signature check.
    const std::string head = lines_of(git(ws.root(), {"rev-parse", "HEAD"}))[0];
    const std::string tree = lines_of(git(ws.root(), {"rev-parse", "HEAD^{tree}"}))[0];
    testing::write_file(ws.outside() + "/commit.txt",
                        "tree " + tree + "\nparent " + head +
                            "\nauthor A <a@example.invalid> 1700000000 +0000\n"
                            "committer A <a@example.invalid> 1700000000 +0000\n"
                            "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abcd\n "
                            "-----END PGP SIGNATURE-----\n\nsigned commit\n");
    const std::string signed_commit = lines_of(
        git(ws.root(), {"hash-object", "-t", "commit", "-w", ws.outside() + "/commit.txt"}))[0];
    git(ws.root(), {"update-ref", "HEAD", signed_commit});
    ws.write(".gitattributes", "*.txt diff=marker\n");
    git(ws.root(), {"config", "core.fsmonitor", tool});
    git(ws.root(), {"config", "core.hooksPath", hooks});
    git(ws.root(), {"config", "diff.marker.textconv", tool});
    git(ws.root(), {"config", "diff.external", tool});
    git(ws.root(), {"config", "log.showSignature", "true"});
    git(ws.root(), {"config", "gpg.program", tool});

    auto marker_count = [&] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(markers)) {
            if (entry.path().filename().string().starts_with("ran-")) ++count;
        }
        return count;
    };
    auto clear_markers = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(markers)) {
            if (entry.path().filename().string().starts_with("ran-")) {
                std::filesystem::remove(entry.path());
            }
        }
    };
    // The repository really is hostile: plain git runs its programs.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"status"}, {"diff"}, {"diff", "--no-ext-diff"}, {"log", "-n1"}}) {
        clear_markers();
        testing::run_command(ws.root(), [&] {
            std::vector<std::string> argv{real_git()};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }());
        EXPECT_GT(marker_count(), 0u) << "plain git " << ::testing::PrintToString(args);
    }
    clear_markers();
    for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
        auto result = read(mode);
        ASSERT_TRUE(result) << mode << ": " << result.error();
        EXPECT_EQ(marker_count(), 0u) << mode;
    }
    EXPECT_TRUE(read("LOG")->at("output").get<std::string>().find("\tsigned commit") !=
                std::string::npos);
}

// Repository layouts and settings that could let a read leave the root,
// show a protected path or start a program. Each layout keeps, outside the
// root or in a protected scope, files whose names or content must never come
// back ("diary", "PRIVATE", "secret", "HIDDEN"), and a marker program that
// must never run.
struct GitLayout {
    std::string name;
    using Build = std::function<void(const Workspace&, const std::string& tool)>;
    Build build;
    std::string root = ".";  // the grant's root, relative to the workspace
    std::vector<std::string> protectedPaths;
    std::vector<std::pair<std::string, std::string>> coreEnvironment;
    std::string refusal;  // empty: the reads succeed
    std::string shown;    // in the STATUS of a read that succeeds
    bool plainGitRunsTheTool = false;
};

// A repository in `folder` with a.txt and private/diary.txt committed, both
// changed afterwards.
void committed_repository(const std::string& folder) {
    std::filesystem::create_directories(folder + "/private");
    testing::write_file(folder + "/a.txt", "one\n");
    testing::write_file(folder + "/private/diary.txt", "PRIVATE\n");
    git(folder, {"init", "-q"});
    git(folder, {"add", "-A"});
    git(folder, {"commit", "-q", "-m", "first"});
    testing::write_file(folder + "/a.txt", "one\nchanged\n");
    testing::write_file(folder + "/private/diary.txt", "PRIVATE\nmore PRIVATE\n");
}

// Files that a filter named by the attributes would have to read: committed
// first, then rewritten with other content of the same size.
void files_behind_filters(const Workspace& ws, const std::string& attributes) {
    git(ws.root(), {"init", "-q"});
    for (const char* name : {"f.txt", "g.md", "h.dat"}) ws.write(name, "one\n");
    git(ws.root(), {"add", "-A"});
    git(ws.root(), {"commit", "-q", "-m", "first"});
    ws.write(".gitattributes", attributes);
    for (const char* name : {"f.txt", "g.md", "h.dat"}) ws.write(name, "uno\n");
}

std::vector<GitLayout> git_layouts() {
    const std::string not_a_repository = "not a git repository";
    std::vector<GitLayout> layouts;
    const auto add = [&](std::string name, GitLayout::Build build) -> GitLayout& {
        layouts.push_back(GitLayout{});
        layouts.back().name = std::move(name);
        layouts.back().build = std::move(build);
        return layouts.back();
    };
    {
        GitLayout& layout =
            add("root below the repository's top",
                [](const Workspace& ws, const std::string&) { committed_repository(ws.root()); });
        layout.root = "work";
        layout.refusal = not_a_repository;
    }
    {
        // The ceiling is a list split at `:`; it cannot name this parent.
        GitLayout& layout =
            add("root below the repository's top, its parent's name holding a colon",
                [](const Workspace& ws, const std::string&) { committed_repository(ws.root()); });
        layout.root = "a:b/work";
        // git finds the repository above, and cannot read it.
        layout.refusal = not_a_repository;
    }
    {
        GitLayout& layout = add("root that is no repository below one that is",
                                [](const Workspace& ws, const std::string&) {
                                    committed_repository(ws.root());
                                    ws.write("plain/p.txt", "plain\n");
                                });
        layout.root = "plain";
        layout.refusal = not_a_repository;
    }
    {
        GitLayout& layout = add("protected scopes with uncommitted changes",
                                [](const Workspace& ws, const std::string&) {
                                    git(ws.root(), {"init", "-q"});
                                    ws.write("a.txt", "one\n");
                                    ws.write("secret/s.txt", "HIDDEN\n");
                                    ws.write("s*/t.txt", "HIDDEN too\n");
                                    ws.write("shown.txt", "one\n");
                                    git(ws.root(), {"add", "-A"});
                                    git(ws.root(), {"commit", "-q", "-m", "first"});
                                    ws.write("secret/s.txt", "HIDDEN changed\n");
                                    ws.write("secret/new.txt", "HIDDEN new\n");
                                    ws.write("s*/t.txt", "HIDDEN too, changed\n");
                                    ws.write("shown.txt", "one\nchanged\n");
                                });
        layout.protectedPaths = {"secret", "s*"};
        layout.shown = " M shown.txt\n";
    }
    {
        GitLayout& layout =
            add(".git file naming another repository", [](const Workspace& ws, const std::string&) {
                committed_repository(ws.outside() + "/other");
                ws.write(".git", "gitdir: " + ws.outside() + "/other/.git\n");
                ws.write("a.txt", "one\n");
            });
        layout.refusal = "the repository's git folder lies outside the workspace root";
    }
    {
        GitLayout& layout =
            add("core.worktree naming another folder", [](const Workspace& ws, const std::string&) {
                committed_repository(ws.outside() + "/tree");
                git(ws.root(), {"init", "-q"});
                ws.write("a.txt", "one\n");
                git(ws.root(), {"add", "-A"});
                git(ws.root(), {"commit", "-q", "-m", "first"});
                ws.write("a.txt", "one\nchanged\n");
                git(ws.root(), {"config", "core.worktree", ws.outside() + "/tree"});
            });
        layout.shown = " M a.txt\n";
    }
    {
        GitLayout& layout = add("GIT_ variables in the Core's environment",
                                [](const Workspace& ws, const std::string&) {
                                    committed_repository(ws.outside() + "/other");
                                    git(ws.root(), {"init", "-q"});
                                    ws.write("a.txt", "one\n");
                                    git(ws.root(), {"add", "-A"});
                                    git(ws.root(), {"commit", "-q", "-m", "first"});
                                    ws.write("a.txt", "one\nchanged\n");
                                    ws.write(".gitattributes", "* filter=env\n");
                                });
        layout.coreEnvironment = {{"GIT_DIR", "@/other/.git"},
                                  {"GIT_WORK_TREE", "@/other"},
                                  {"GIT_INDEX_FILE", "@/other/.git/index"},
                                  {"GIT_CONFIG_PARAMETERS", "'filter.env.clean'='@tool'"},
                                  {"GIT_CONFIG_COUNT", "1"},
                                  {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
                                  {"GIT_CONFIG_VALUE_0", "@tool"}};
        layout.shown = " M a.txt\n";
    }
    {
        GitLayout& layout = add(
            "filters defined through an include chain",
            [](const Workspace& ws, const std::string& tool) {
                files_behind_filters(ws, "*.txt filter=inc\n*.md filter=a=b\n*.dat filter=proc\n");
                ws.write("src/shared.gitconfig", "[filter \"inc\"]\n\tclean = " + tool +
                                                     "\n\tsmudge = " + tool +
                                                     "\n\trequired = true\n"
                                                     "[include]\n\tpath = more.gitconfig\n");
                ws.write("src/more.gitconfig", "[filter \"a=b\"]\n\tclean = " + tool +
                                                   "\n[filter \"proc\"]\n\tprocess = " + tool +
                                                   "\n");
                git(ws.root(), {"config", "include.path", "../src/shared.gitconfig"});
            });
        layout.shown = " M f.txt\n";
        layout.plainGitRunsTheTool = true;
    }
    {
        GitLayout& layout = add("filters in a separate git folder",
                                [](const Workspace& ws, const std::string& tool) {
                                    git(ws.root(), {"init", "-q", "--separate-git-dir", "meta"});
                                    for (const char* name : {"f.txt", "g.md", "h.dat"})
                                        ws.write(name, "one\n");
                                    git(ws.root(), {"add", "f.txt", "g.md", "h.dat"});
                                    git(ws.root(), {"commit", "-q", "-m", "first"});
                                    ws.write(".gitattributes", "* filter=sep\n");
                                    git(ws.root(), {"config", "filter.sep.clean", tool});
                                    git(ws.root(), {"config", "filter.sep.process", tool});
                                    for (const char* name : {"f.txt", "g.md", "h.dat"})
                                        ws.write(name, "uno\n");
                                });
        layout.shown = " M f.txt\n";
        layout.plainGitRunsTheTool = true;
    }
    {
        GitLayout& layout =
            add("filters in the repository's own settings and info/attributes",
                [](const Workspace& ws, const std::string& tool) {
                    files_behind_filters(ws, "*.md filter=own\n");
                    ws.write(".git/info/attributes", "*.txt filter=own\n*.dat filter=own\n");
                    git(ws.root(), {"config", "filter.own.clean", tool});
                    git(ws.root(), {"config", "filter.own.smudge", tool});
                    git(ws.root(), {"config", "filter.own.process", tool});
                    git(ws.root(), {"config", "filter.own.required", "true"});
                });
        layout.shown = " M f.txt\n";
        layout.plainGitRunsTheTool = true;
    }
    {
        GitLayout& layout = add(
            "a submodule with a filter of its own",
            [](const Workspace& ws, const std::string& tool) {
                const std::string source = ws.outside() + "/module";
                std::filesystem::create_directories(source);
                testing::write_file(source + "/m.txt", "one\n");
                git(source, {"init", "-q"});
                git(source, {"add", "-A"});
                git(source, {"commit", "-q", "-m", "module"});
                git(ws.root(), {"init", "-q"});
                ws.write("a.txt", "one\n");
                git(ws.root(),
                    {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source, "sub"});
                git(ws.root(), {"add", "-A"});
                git(ws.root(), {"commit", "-q", "-m", "first"});
                testing::write_file(ws.root() + "/.git/modules/sub/info/attributes",
                                    "* filter=mod\n");
                git(ws.root() + "/sub", {"config", "filter.mod.clean", tool});
                ws.write("sub/m.txt", "uno\n");
                ws.write("a.txt", "one\nchanged\n");
            });
        layout.shown = " M a.txt\n";
        layout.plainGitRunsTheTool = true;
    }
    {
        GitLayout& layout = add("a linked work tree", [](const Workspace& ws, const std::string&) {
            const std::string main = ws.outside() + "/main";
            committed_repository(main);
            std::filesystem::remove(ws.root());
            git(main, {"worktree", "add", "-q", ws.root()});
            ws.write("a.txt", "one\nlinked\n");
        });
        layout.shown = " M a.txt\n";
    }
    return layouts;
}

std::size_t markers_in(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        count += entry.path().filename().string().starts_with("ran-");
    }
    return count;
}

TEST(GitBoundary, NothingOutsideTheRootOrProtectedComesBackAndNothingRuns) {
    for (const GitLayout& layout : git_layouts()) {
        SCOPED_TRACE(layout.name);
        Workspace ws;
        GitCaches caches;
        const std::string markers = ws.outside() + "/markers";
        std::filesystem::create_directories(markers);
        const std::string tool = ws.outside() + "/tool.sh";
        write_script(tool, "touch \"" + markers + "/ran-$$\"\ncat\n");
        layout.build(ws, tool);
        if (layout.plainGitRunsTheTool) {
            testing::run_command(ws.root(), {"/bin/sh", "-c",
                                             "'" + real_git() + "' status >/dev/null 2>&1; '" +
                                                 real_git() + "' diff >/dev/null 2>&1"});
            EXPECT_GT(markers_in(markers), 0u) << "plain git runs the tool";
            std::filesystem::remove_all(markers);
            std::filesystem::create_directories(markers);
        }
        WorkspaceGrant grant = ws.grant();
        grant.root = layout.root == "." ? ws.root() : ws.path(layout.root);
        std::filesystem::create_directories(grant.root);
        grant.protectedPaths = layout.protectedPaths;
        const auto expand = [&](std::string value) {
            for (std::size_t at; (at = value.find("@tool")) != std::string::npos;)
                value.replace(at, 5, tool);
            for (std::size_t at; (at = value.find("@/")) != std::string::npos;)
                value.replace(at, 1, ws.outside());
            return value;
        };
        for (const auto& [name, value] : layout.coreEnvironment) {
            ::setenv(name.c_str(), expand(value).c_str(), 1);
        }
        // Gone again however the reads below end.
        const std::unique_ptr<const GitLayout, void (*)(const GitLayout*)> unset(
            &layout, [](const GitLayout* l) {
                for (const auto& variable : l->coreEnvironment) {
                    ::unsetenv(variable.first.c_str());
                }
            });
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            SCOPED_TRACE(mode);
            auto result = read_root(caches, grant, mode);
            std::string seen;
            if (layout.refusal.empty()) {
                ASSERT_TRUE(result) << result.error();
                seen = (*result)["output"];
                if (std::string(mode) == "STATUS") {
                    EXPECT_NE(seen.find(layout.shown), std::string::npos) << seen;
                }
                if (std::string(mode) == "LOG") {
                    EXPECT_FALSE(seen.empty());
                }
            } else {
                ASSERT_FALSE(result) << (*result)["output"];
                EXPECT_EQ(result.error().kind, GitReadErrorKind::kReadFailed);
                seen = result.error().text;
                EXPECT_NE(seen.find(layout.refusal), std::string::npos) << seen;
            }
            for (const char* forbidden : {"diary", "PRIVATE", "secret", "HIDDEN", "s*"}) {
                EXPECT_EQ(seen.find(forbidden), std::string::npos) << forbidden << " in " << seen;
            }
            EXPECT_EQ(markers_in(markers), 0u);
        }
    }
}

// The fence alone, with no setting switched off: plain git runs each of
// these programs, here none starts, the reads still answer where git goes
// on without the program.
TEST_F(GitRepository, TheKernelStopsEveryProgramASettingNames) {
    const std::string markers = ws.outside() + "/markers";
    std::filesystem::create_directories(markers);
    const std::string tool = ws.outside() + "/tool.sh";
    write_script(tool, "touch \"" + markers + "/ran-$$\"\ncat\n");
    ws.write(".gitattributes", "*.txt filter=m diff=m\n");
    const std::vector<std::vector<std::string>> runs{
        {"-c", "filter.m.clean=" + tool, "diff"},
        // Hashing a file as a path of the work tree cleans it first.
        {"-c", "filter.m.process=" + tool, "hash-object", "a.txt"},
        {"-c", "filter.m.clean=" + tool, "-c", "filter.m.required=true", "diff"},
        {"-c", "diff.external=" + tool, "diff"},
        {"-c", "diff.m.textconv=" + tool, "diff", "--textconv"},
        {"-c", "core.fsmonitor=" + tool, "status"},
        {"-c", "alias.look=!" + tool, "look"},
        {"-c", "alias.look=!sh -c 'touch " + markers + "/ran-alias'", "look"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        auto ran = run_git_program(caches.program_needs, real_git(), args, ws.root(),
                                   git_environment(ws.root(), ws.root() + "/.git", {}));
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(markers_in(markers), 0u) << ran->err;
    }
    // And the one thing allowed: git itself, reading.
    auto diff = run_git_program(caches.program_needs, real_git(), {"diff"}, ws.root(),
                                git_environment(ws.root(), ws.root() + "/.git", {}));
    ASSERT_TRUE(diff);
    EXPECT_NE(diff->out.find("+changed"), std::string::npos) << diff->err;
}

// A repository may borrow objects only from beneath the root: each
// alternate is placed by where it really is, links and nested lists
// followed.
// A repository at `other` with one commit of `file`; answers the commit.
std::string other_repository(const std::string& other, const std::string& file,
                             const std::string& content, const std::string& subject) {
    std::filesystem::create_directories(other);
    git(other, {"init", "-q"});
    testing::write_file(other + "/" + file, content);
    git(other, {"add", file});
    git(other, {"commit", "-q", "-m", subject});
    return lines_of(git(other, {"rev-parse", "HEAD"}))[0];
}

TEST_F(GitRepository, ObjectsBorrowedFromOutsideTheRootAreRefused) {
    const std::string other = ws.outside() + "/other";
    const std::string foreign = other_repository(other, "diary.txt", "PRIVATE\n", "diary entry");
    ws.make_dir("vendor/lib");
    git(ws.path("vendor/lib"), {"init", "-q"});
    const std::string list = ws.path(".git/objects/info/alternates");
    const std::string refusal =
        "the repository borrows objects from outside the workspace root (objects/info/alternates)";
    struct Layout {
        std::string name;
        std::function<void()> lay;
        bool refused;
    };
    const std::vector<Layout> layouts{
        {"absolute outside", [&] { testing::write_file(list, other + "/.git/objects\n"); }, true},
        {"relative outside",
         [&] { testing::write_file(list, "../../../outside/other/.git/objects\n"); }, true},
        {"quoted outside",
         [&] { testing::write_file(list, "# borrowed\n\"" + other + "/.git/objects\"\n"); }, true},
        {"link inside to outside",
         [&] {
             ws.link("borrowed", other + "/.git/objects");
             testing::write_file(list, ws.path("borrowed") + "\n");
         },
         true},
        {"inside, which borrows from outside",
         [&] {
             testing::write_file(list, ws.path("vendor/lib/.git/objects") + "\n");
             testing::write_file(ws.path("vendor/lib/.git/objects/info/alternates"),
                                 other + "/.git/objects\n");
         },
         true},
        {"missing", [&] { testing::write_file(list, ws.path("nowhere") + "\n"); }, true},
        {"inside", [&] { testing::write_file(list, "../../vendor/lib/.git/objects\n"); }, false},
        {"comments only", [&] { testing::write_file(list, "# nothing\n\n"); }, false},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::filesystem::remove(list);
        std::filesystem::remove(ws.path("borrowed"));
        std::filesystem::remove(ws.path("vendor/lib/.git/objects/info/alternates"));
        layout.lay();
        for (const char* mode : {"LOG", "DIFF", "STATUS"}) {
            auto result = read(mode);
            if (layout.refused) {
                EXPECT_EQ(failure_of(result), (Failure{GitReadErrorKind::kReadFailed, refusal}))
                    << mode;
            } else {
                EXPECT_TRUE(result) << mode << ": " << result.error();
            }
        }
    }
    // Without the check, the log would show the other repository's commit.
    testing::write_file(list, other + "/.git/objects\n");
    git(ws.root(), {"update-ref", "refs/heads/main", foreign});
    EXPECT_EQ(failure_of(read("LOG")), (Failure{GitReadErrorKind::kReadFailed, refusal}));
}

// A file outside the root that the workspace's own configuration names is
// none git may read: here an ignore file, refused before git starts (where
// the read fence is off, nothing else would keep git from it). The same
// file named by the owner's configuration is read.
TEST_F(GitRepository, OutsideFilesAreReadOnlyWhereTheOwnersConfigurationNamesThem) {
    const std::string list = ws.outside() + "/ignored";
    testing::write_file(list, "new.txt\n");
    git(ws.root(), {"config", "core.excludesFile", list});
    ASSERT_EQ(git(ws.root(), {"status", "--porcelain"}).find("new.txt"), std::string::npos)
        << "plain git reads it";
    auto status = read("STATUS");
    ASSERT_FALSE(status) << (*status)["output"];
    EXPECT_EQ(status.error().kind, GitReadErrorKind::kReadFailed);
    EXPECT_EQ(status.error().text,
              "the repository's configuration names a file outside the workspace root: "
              "core.excludesfile " +
                  list)
        << status.error().text;

    git(ws.root(), {"config", "--unset", "core.excludesFile"});
    const std::string home = ws.outside() + "/home";
    testing::write_file(home + "/.gitconfig", "[core]\n\texcludesFile = " + list + "\n");
    const char* saved = std::getenv("HOME");
    const std::string kept = saved ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    status = read("STATUS");
    ::setenv("HOME", kept.c_str(), 1);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["output"].get<std::string>().find("new.txt"), std::string::npos)
        << (*status)["output"];
}

// A list of alternates that names another repository after the Core's
// check (here: no check at all) still leads git nowhere: the child cannot
// read the other repository's objects, whatever the list says. The same
// repository read by a git without the fence shows them.
TEST_F(GitRepository, TheChildCannotReadBorrowedObjectsOutsideTheRoot) {
    const std::string other = ws.outside() + "/other";
    const std::string foreign =
        other_repository(other, "a.txt", "one\nPRIVATE LINE\n", "PRIVATE SUBJECT");
    testing::write_file(ws.path(".git/objects/info/alternates"), other + "/.git/objects\n");
    git(ws.root(), {"reset", "-q", foreign});
    ASSERT_NE(git(ws.root(), {"log", "-n1"}).find("PRIVATE SUBJECT"), std::string::npos);
    ASSERT_NE(git(ws.root(), {"diff"}).find("PRIVATE LINE"), std::string::npos);
    for (const GitReadMode mode : {GitReadMode::kLog, GitReadMode::kDiff}) {
        SCOPED_TRACE(std::string(git_read_mode_name(mode)));
        auto ran = run_git_program(caches.program_needs, real_git(), git_read_arguments(mode, 20),
                                   ws.root(), git_environment(ws.root(), ws.root() + "/.git", {}));
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_NE(ran->waitStatus, 0) << ran->out;
        EXPECT_EQ(ran->out.find("PRIVATE"), std::string::npos) << ran->out;
        EXPECT_EQ(ran->err.find("PRIVATE"), std::string::npos) << ran->err;
    }
}

// git would wait on each of these until the time limit. The read answers
// before starting git, or, for the work tree's own attributes and ignore
// files (which are not looked for beforehand), as soon as git waits on one;
// a read that never opens the file answers as usual.
TEST_F(GitRepository, SourcesThatAreNotRegularFilesEndTheReadAtOnce) {
    const auto fifo = [&](const std::string& path) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    };
    struct Layout {
        std::string name;
        std::function<void()> lay;
        std::string text;
        bool log_too;
        // The work tree's own files: the modes in which git opens them.
        std::vector<std::string> only_in = {"STATUS", "DIFF", "LOG"};
    };
    const std::string waited(kGitWaitedOnFifoText);
    const std::vector<Layout> layouts{
        {"included configuration",
         [&] {
             fifo(ws.path("src/shared.gitconfig"));
             git(ws.root(), {"config", "include.path", "../src/shared.gitconfig"});
         },
         "src/shared.gitconfig is not a regular file", true},
        {"conditionally included configuration",
         [&] {
             fifo(ws.path("src/shared.gitconfig"));
             git(ws.root(),
                 {"config", "includeIf.gitdir:/nowhere/.path", "../src/shared.gitconfig"});
         },
         "src/shared.gitconfig is not a regular file", true},
        {"configuration included by an include",
         [&] {
             ws.write("src/first.gitconfig", "[include]\n\tpath = shared.gitconfig\n");
             fifo(ws.path("src/shared.gitconfig"));
             git(ws.root(), {"config", "include.path", "../src/first.gitconfig"});
         },
         "src/shared.gitconfig is not a regular file", true},
        {"attributes at the top",
         [&] { fifo(ws.path(".gitattributes")); },
         waited,
         false,
         {"DIFF"}},
        // Nothing tracked lies beneath it.
        {"attributes in a folder",
         [&] { fifo(ws.path("src/deep/.gitattributes")); },
         waited,
         false,
         {}},
        {"ignore file", [&] { fifo(ws.path("src/.gitignore")); }, waited, false, {"STATUS"}},
        {"repository attributes", [&] { fifo(ws.path(".git/info/attributes")); },
         ".git/info/attributes is not a regular file", true},
        {"packed references", [&] { fifo(ws.path(".git/packed-refs")); },
         ".git/packed-refs is not a regular file", true},
        {"configured attributes file",
         [&] {
             fifo(ws.path("src/attributes"));
             git(ws.root(), {"config", "core.attributesFile", ws.path("src/attributes")});
         },
         "src/attributes is not a regular file", true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::filesystem::remove_all(ws.path("src"));
        std::filesystem::remove(ws.path(".gitattributes"));
        std::filesystem::remove(ws.path(".git/info/attributes"));
        std::filesystem::remove(ws.path(".git/packed-refs"));
        for (const char* key :
             {"include.path", "includeIf.gitdir:/nowhere/.path", "core.attributesFile"}) {
            testing::run_command(ws.root(), {"git", "config", "--unset-all", key});
        }
        layout.lay();
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            auto result = read(mode);
            if ((std::string_view(mode) == "LOG" && !layout.log_too) ||
                std::find(layout.only_in.begin(), layout.only_in.end(), mode) ==
                    layout.only_in.end()) {
                EXPECT_TRUE(result) << mode << ": " << result.error().text;
                continue;
            }
            EXPECT_EQ(failure_of(result), (Failure{GitReadErrorKind::kReadFailed, layout.text}))
                << mode;
        }
    }
}

// A FIFO swapped in after the checks: git would wait on it until its time
// is up. The run ends as soon as git waits, whatever its time limit.
TEST_F(GitRepository, AGitWaitingOnAFifoEndsAtOnce) {
    struct Case {
        const char* name;
        std::string fifo;
        GitReadMode mode;
    };
    const std::vector<Case> cases{
        {"included configuration", ws.path("src/shared.gitconfig"), GitReadMode::kStatus},
        {"attributes", ws.path(".gitattributes"), GitReadMode::kDiff},
        {"packed references", ws.path(".git/packed-refs"), GitReadMode::kLog},
    };
    git(ws.root(), {"config", "include.path", "../src/shared.gitconfig"});
    std::filesystem::create_directories(ws.path("src"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws.write("src/shared.gitconfig", "");
        ASSERT_EQ(::unlink(c.fifo.c_str()) == 0 || errno == ENOENT, true);
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0);
        auto ran = run_git_program(caches.program_needs, real_git(), git_read_arguments(c.mode, 20),
                                   ws.root(), git_environment(ws.root(), ws.root() + "/.git", {}),
                                   GitRunLimits{kGitMaxOutputBytes, std::chrono::minutes(2)});
        EXPECT_EQ(failure_of(ran),
                  (Failure{GitReadErrorKind::kReadFailed, std::string(kGitWaitedOnFifoText)}));
        ASSERT_EQ(::unlink(c.fifo.c_str()), 0);
    }
}

// A name that leads git to its own output, given to git after the checks:
// git reads its own pipe, which no one will ever write, and would wait
// until its time is up. The run ends as soon as git waits there.
TEST_F(GitRepository, AGitReadingItsOwnPipeEndsAtOnce) {
    for (const char* name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/2"}) {
        SCOPED_TRACE(name);
        auto ran = run_git_program(caches.program_needs, real_git(),
                                   {"-c", std::string("include.path=") + name, "config", "--list"},
                                   ws.root(), git_environment(ws.root(), ws.root() + "/.git", {}),
                                   GitRunLimits{kGitMaxOutputBytes, std::chrono::minutes(2)});
        EXPECT_EQ(failure_of(ran),
                  (Failure{GitReadErrorKind::kReadFailed, std::string(kGitReadPipeText)}));
    }
}

// git reads a pipe whenever it starts a program: its child reports on it
// whether the program started. However long that child takes (on a busy
// machine, or here held until the test lets it go), someone will write,
// and the run goes on. A pipe read by a git with no other thread and no
// child waits for no one, and is refused at once. A run that refused a
// pipe read once it had lasted two looks 50 ms apart refused the first.
TEST(GitRun, AReadOfAChildsReportWaitsForTheChild) {
    Workspace ws;
    const std::string program = std::string(KELVRA_BIN_DIR) + "/kelvra-test-pipe-reading-git";
    const GitRunLimits generous{kGitMaxOutputBytes, std::chrono::minutes(2)};
    GitProgramNeedsCache needs;
    auto held = std::async(std::launch::async, [&] {
        return run_git_program(needs, program, {"report"}, ws.root(),
                               git_environment(ws.root(), "", {}), generous);
    });
    // Until it reads the pipe (a bound only a hang reaches), then on for
    // many looks.
    const std::string started = ws.path("reader-started");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string waits;
    while (waits != "pipe_read" && waits != "anon_pipe_read" &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream pid_file(started);
        std::string pid;
        if (!(pid_file >> pid)) continue;
        std::ifstream wchan("/proc/" + pid + "/wchan");
        waits.clear();
        std::getline(wchan, waits);
    }
    ASSERT_TRUE(waits == "pipe_read" || waits == "anon_pipe_read") << waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ws.write("go", "");
    auto ran = held.get();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "read\n");

    auto alone = run_git_program(needs, program, {"alone"}, ws.root(),
                                 git_environment(ws.root(), "", {}), generous);
    EXPECT_EQ(failure_of(alone),
              (Failure{GitReadErrorKind::kReadFailed, std::string(kGitReadPipeText)}));
}

// The replacement's check asks git again only once a file it answered from
// changed: with a repository in the root and without one (the owner's own
// configuration is listed for every root).
TEST_F(GitRepository, TheReplacementCheckStartsGitOnlyWhenItMust) {
    const std::string no_git = ws.outside() + "/no-git";
    ws.write("src/x.gitconfig", "[core]\n\tabbrev = 12\n");
    const std::string target = ws.path("src/x.gitconfig");
    Workspace plain;
    plain.write("a.txt", "one\n");
    EXPECT_EQ(git_metadata_refusal(default_env(), caches, plain.root(), plain.path("a.txt"), {},
                                   real_git()),
              std::nullopt);
    EXPECT_EQ(
        git_metadata_refusal(default_env(), caches, plain.root(), plain.path("a.txt"), {}, no_git),
        std::nullopt)
        << "answered from what was learned";

    EXPECT_EQ(git_metadata_refusal(default_env(), caches, ws.root(), target, {}, real_git()),
              std::nullopt);
    EXPECT_EQ(git_metadata_refusal(default_env(), caches, ws.root(), target, {}, no_git),
              std::nullopt)
        << "answered from what was learned";
    const std::string unread = "repository configuration cannot be read: ";
    // What one owner of caches learned, another (a second Core in the
    // process, say) has not: it asks git itself.
    GitCaches others;
    EXPECT_TRUE(git_metadata_refusal(default_env(), others, ws.root(), target, {}, no_git)
                    .value_or("")
                    .starts_with(unread));
    git(ws.root(), {"config", "include.path", "../src/x.gitconfig"});
    EXPECT_TRUE(git_metadata_refusal(default_env(), caches, ws.root(), target, {}, no_git)
                    .value_or("")
                    .starts_with(unread))
        << "the configuration changed: git is asked again";
    EXPECT_EQ(git_metadata_refusal(default_env(), caches, ws.root(), target, {}, real_git()),
              "repository configuration in src/x.gitconfig cannot be replaced by an executor");
    // A file the include names, changed in place, is asked about again too.
    ws.write("src/x.gitconfig", "[include]\n\tpath = y.gitconfig\n");
    ws.write("src/y.gitconfig", "");
    EXPECT_EQ(git_metadata_refusal(default_env(), caches, ws.root(), ws.path("src/y.gitconfig"), {},
                                   real_git()),
              "repository configuration in src/y.gitconfig cannot be replaced by an executor");
    // The refusal of a source git would wait on, at once.
    std::filesystem::remove(ws.path("src/y.gitconfig"));
    ASSERT_EQ(::mkfifo(ws.path("src/y.gitconfig").c_str(), 0600), 0);
    EXPECT_EQ(
        git_metadata_refusal(default_env(), caches, ws.root(), ws.path("a.txt"), {}, real_git()),
        unread + "src/y.gitconfig is not a regular file");
}

// A repository may lie anywhere in the root, so the check walks it whole,
// one descriptor per level: a chain of folders deeper than the walk goes
// (another user who may write the work tree can make one) is refused with
// words, not followed until the Core runs out of stack or descriptors. A
// chain within the bound is walked, and a repository at its bottom found.
TEST(GitConfigurationCheck, AChainOfFoldersTooDeepToWalkIsRefusedWithWords) {
    for (const int levels : {200, 300}) {
        SCOPED_TRACE(levels);
        Workspace ws;
        GitCaches caches;
        std::string chain;
        for (int i = 0; i < levels; ++i) chain += (chain.empty() ? "d" : "/d");
        std::filesystem::create_directories(ws.path(chain));
        git(ws.path(chain), {"init", "-q"});
        git(ws.path(chain), {"config", "include.path", "../x.gitconfig"});
        ws.write(chain + "/x.gitconfig", "[core]\n\tabbrev = 12\n");
        ws.write("a.txt", "one\n");
        const auto refusal = [&](const std::string& target) {
            return git_metadata_refusal(default_env(), caches, ws.root(), ws.path(target), {},
                                        real_git());
        };
        if (levels == 200) {
            EXPECT_EQ(refusal("a.txt"), std::nullopt);
            EXPECT_EQ(refusal(chain + "/x.gitconfig"),
                      "repository configuration in " + chain +
                          "/x.gitconfig cannot be replaced by an executor");
        } else {
            EXPECT_EQ(refusal("a.txt"),
                      "repository configuration cannot be read: the workspace's folders nest "
                      "deeper than 256 levels");
        }
    }
}

// What the replacement's check learned with git (without the state lock)
// counts only while none of the files it came from changed: judged after a
// change it is no longer current, and a check made afresh sees the change.
TEST(GitConfigurationCheck, WhatWasLearnedCountsOnlyWhileItsFilesAreUnchanged) {
    struct Case {
        std::string name;
        std::function<void(Workspace&)> before;  // the repository checked
        std::function<void(Workspace&)> change;  // made before the judgement
        std::string target;
        std::optional<std::string> refusal;  // of a check made after the change
    };
    const auto included = [](const std::string& name) {
        return "repository configuration in " + name + " cannot be replaced by an executor";
    };
    const auto repository = [](Workspace& ws) { git(ws.root(), {"init", "-q"}); };
    const std::vector<Case> cases{
        {"a repository made where there was none", [](Workspace&) {},
         [&](Workspace& ws) {
             repository(ws);
             git(ws.root(), {"config", "include.path", "../src/x.gitconfig"});
         },
         "src/x.gitconfig", included("src/x.gitconfig")},
        {"an include added to the repository's configuration", repository,
         [](Workspace& ws) {
             git(ws.root(), {"config", "include.path", "../src/x.gitconfig"});
         },
         "src/x.gitconfig", included("src/x.gitconfig")},
        {"an included file that now includes another",
         [&](Workspace& ws) {
             repository(ws);
             git(ws.root(), {"config", "include.path", "../src/x.gitconfig"});
         },
         [](Workspace& ws) { ws.write("src/x.gitconfig", "[include]\n\tpath = y.gitconfig\n"); },
         "src/y.gitconfig", included("src/y.gitconfig")},
        {"an include removed",
         [&](Workspace& ws) {
             repository(ws);
             git(ws.root(), {"config", "include.path", "../src/x.gitconfig"});
         },
         [](Workspace& ws) {
             git(ws.root(), {"config", "--unset", "include.path"});
         },
         "src/x.gitconfig", std::nullopt},
    };
    GitCaches caches;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workspace ws;
        ws.write("src/x.gitconfig", "[core]\n\tabbrev = 12\n");
        ws.write("src/y.gitconfig", "[core]\n\tabbrev = 13\n");
        c.before(ws);
        const std::string target = ws.path(c.target);
        const GitConfigurationCheck check =
            check_git_configuration(default_env(), caches, ws.root(), {}, real_git());
        EXPECT_TRUE(judge_git_metadata(default_env(), check, ws.root(), target).current);
        c.change(ws);
        EXPECT_FALSE(judge_git_metadata(default_env(), check, ws.root(), target).current);
        const GitMetadataVerdict again = judge_git_metadata(
            default_env(),
            check_git_configuration(default_env(), caches, ws.root(), {}, real_git()), ws.root(),
            target);
        EXPECT_TRUE(again.current);
        EXPECT_EQ(again.refusal, c.refusal);
    }
    // What was learned of one root says nothing of another.
    Workspace first;
    Workspace second;
    const GitConfigurationCheck check =
        check_git_configuration(default_env(), caches, first.root(), {}, real_git());
    EXPECT_FALSE(
        judge_git_metadata(default_env(), check, second.root(), second.path("a.txt")).current);
}

// The shell stands in for git: the child may execute no other program, so
// each body uses the shell's own commands only.
class GitStandIn : public ::testing::Test {
  protected:
    GitResult<GitRunOutput> run(const std::string& body, GitRunLimits limits = {}) {
        return run_git_program(needs, program, {"-c", body, "git", "status"}, ws.root(),
                               git_environment(ws.root(), "", {}), limits);
    }
    GitResult<nlohmann::json> judged(const std::string& body) {
        auto ran = run(body);
        if (!ran) return std::unexpected(ran.error());
        return git_read_result("STATUS", *ran);
    }
    Workspace ws;
    std::string program = "/bin/sh";
    GitProgramNeedsCache needs;
};

TEST_F(GitStandIn, ExitStatusTexts) {
    EXPECT_EQ(failure_of(judged("echo '  boom  ' >&2; exit 3")),
              (Failure{GitReadErrorKind::kReadFailed, "boom"}));
    EXPECT_EQ(failure_of(judged("exit 3")),
              (Failure{GitReadErrorKind::kReadFailed, "Git exited with status exit code: 3"}));
    EXPECT_EQ(failure_of(judged("kill -9 $$")),
              (Failure{GitReadErrorKind::kReadFailed, "Git exited with status signal: 9"}));
    EXPECT_EQ(failure_of(judged("printf 'bad \\377'")),
              (Failure{GitReadErrorKind::kOutputNotText, "Git output is not UTF-8"}));
    EXPECT_EQ(judged("printf '\\377' >&2; exit 1").error().text, "\xEF\xBF\xBD");
    auto fine = judged("printf 'out'; printf 'err' >&2");
    ASSERT_TRUE(fine);
    EXPECT_EQ((*fine)["output"], "out");
    EXPECT_EQ((*fine)["bytes"], 6);
}

TEST_F(GitStandIn, RunsWithoutInputInTheRootWithItsArguments) {
    auto ran = run("pwd; echo \"$#:$1\"; read -r line; echo \"input:$?:$line\"");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, ws.root() + "\n1:status\ninput:1:\n");
}

TEST_F(GitStandIn, OutputCapCountsBothStreamsAndWinsOverTheExitCode) {
    const std::string limit_text = "Git output exceeds 524288 byte limit";
    // `emit N` writes N KiB.
    const std::string emit =
        "c=x; i=0; while [ $i -lt 10 ]; do c=$c$c; i=$((i+1)); done; "
        "emit() { i=0; while [ $i -lt $1 ]; do printf %s \"$c\"; i=$((i+1)); done; }; ";
    auto exact = run(emit + "emit 256; emit 256 >&2");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->out.size() + exact->err.size(), 524288u);
    EXPECT_EQ(failure_of(run(emit + "emit 256; { emit 256; printf x; } >&2; exit 1")),
              (Failure{GitReadErrorKind::kOutputLimit, limit_text}));
    // A flood that never ends is cut off, not waited for.
    EXPECT_EQ(failure_of(run(emit + "while :; do emit 1; done")),
              (Failure{GitReadErrorKind::kOutputLimit, limit_text}));
}

bool process_gone(pid_t pid) {
    // Gone, or a zombie waiting for whoever adopted it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The pid file the stand-in writes once its own child runs; nullopt when
// the run was ended before it was written whole.
std::optional<pid_t> written_pid(const std::string& pid_file) {
    std::ifstream file(pid_file);
    std::string line;
    if (!std::getline(file, line) || file.eof()) return std::nullopt;  // no line feed yet
    try {
        return static_cast<pid_t>(std::stoi(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TEST_F(GitStandIn, AHangingRunIsKilledWithItsGroupAfterTheLimit) {
    const std::string pid_file = ws.outside() + "/sleeper.pid";
    // A loaded machine may not start the stand-in's child within the limit:
    // the run is then made again with twice the limit, until the child was
    // there to be killed (64 s only a hang needs).
    std::optional<pid_t> sleeper;
    for (int seconds = 1; seconds <= 64 && !sleeper; seconds *= 2) {
        std::filesystem::remove(pid_file);
        auto ran = run("( while :; do :; done ) & echo $! > '" + pid_file + "'; wait",
                       GitRunLimits{kGitMaxOutputBytes, std::chrono::seconds(seconds)});
        ASSERT_FALSE(ran);
        EXPECT_EQ(failure_of(ran),
                  (Failure{GitReadErrorKind::kUnavailable,
                           "git did not finish within " + std::to_string(seconds) + " seconds"}));
        sleeper = written_pid(pid_file);
    }
    ASSERT_TRUE(sleeper) << "the stand-in never started its child";
    // The kill is sent before the answer; the kernel finishes it shortly.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!process_gone(*sleeper) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_gone(*sleeper)) << "the child's own children die with it";
}

// Whatever names a program, git's own child processes included, the
// kernel refuses to start it.
TEST_F(GitStandIn, NeitherTheChildNorItsChildrenCanStartAProgram) {
    const std::string marker = ws.outside() + "/ran";
    auto ran = run("/usr/bin/touch '" + marker +
                   "'; echo \"direct:$?\"; "
                   "( exec /bin/sh -c 'echo inner' ); echo \"forked:$?\"; "
                   "exec " +
                   program + " -c 'echo again'");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "direct:126\nforked:126\n");
    EXPECT_NE(ran->err.find("Permission denied"), std::string::npos) << ran->err;
    EXPECT_NE(ran->waitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The child reads beneath the root (also when it is reached through a
// link), what the caller names and the system's own files; nothing else,
// neither a file nor a folder's listing.
TEST_F(GitStandIn, TheChildReadsOnlyTheRootWhatIsNamedAndTheSystemsFiles) {
    ws.write("inside.txt", "inside\n");
    ws.make_dir("sub");
    ws.write("sub/deeper.txt", "deeper\n");
    testing::write_file(ws.outside() + "/secret.txt", "secret\n");
    std::filesystem::create_directories(ws.outside() + "/named");
    testing::write_file(ws.outside() + "/named/file.txt", "named\n");
    testing::write_file(ws.outside() + "/one.txt", "one\n");
    testing::write_file(ws.outside() + "/beside-one.txt", "beside\n");
    // Named as a file, yet a folder: nothing beneath it is opened.
    std::filesystem::create_directories(ws.outside() + "/now-a-folder");
    testing::write_file(ws.outside() + "/now-a-folder/objects.txt", "objects\n");
    std::filesystem::create_directory_symlink(ws.root(), ws.outside() + "/to-root");
    // Each file's first line, or "denied"; then each folder's listing.
    const std::string body =
        "for f in \"$@\"; do if read -r l < \"$f\"; then echo \"$l\"; else echo denied; fi; "
        "done 2>/dev/null; echo sub/* \"$0\"/*; read -r l < /etc/passwd && echo system";
    const std::string o = ws.outside();
    const std::vector<std::string> files{"inside.txt",
                                         "sub/deeper.txt",
                                         o + "/secret.txt",
                                         o + "/named/file.txt",
                                         o + "/one.txt",
                                         o + "/beside-one.txt",
                                         o + "/now-a-folder/objects.txt",
                                         ws.root() + "/../outside/secret.txt"};
    const std::string expected = "inside\ndeeper\ndenied\nnamed\none\ndenied\ndenied\ndenied\n" +
                                 std::string("sub/deeper.txt ") + o + "/*\nsystem\n";
    for (const std::string& folder : {ws.root(), o + "/to-root"}) {
        SCOPED_TRACE(folder);
        std::vector<std::string> args{"-c", body, o};
        args.insert(args.end(), files.begin(), files.end());
        auto ran =
            run_git_program(needs, program, args, folder, {}, {},
                            GitChildReads{{o + "/named"}, {o + "/one.txt", o + "/now-a-folder"}});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->out, expected) << ran->err;
    }
}

// git never runs under the service-state lock: a start on the thread that
// holds it is refused before anything starts, whatever other lock the
// thread holds besides; other threads' runs, and the thread's own once it
// lets go, start as ever.
TEST_F(GitStandIn, NoRunStartsOnAThreadThatHoldsTheServiceStateLock) {
    Mutex state_lock(WhileHeld::kNoOutsideProgram);
    Mutex ordinary;
    {
        MutexLock held(ordinary);
        auto ran = run("echo ran");
        ASSERT_TRUE(ran) << ran.error().text;
        EXPECT_EQ(ran->out, "ran\n");
    }
    {
        MutexLock held(state_lock);
        EXPECT_EQ(failure_of(run("echo ran")),
                  (Failure{GitReadErrorKind::kUnavailable, std::string(kGitUnderBarringLockText)}));
        auto elsewhere = std::async(std::launch::async, [&] { return run("echo ran"); }).get();
        ASSERT_TRUE(elsewhere) << elsewhere.error().text;
        EXPECT_EQ(elsewhere->out, "ran\n");
    }
    auto after = run("echo ran");
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->out, "ran\n");
}

TEST_F(GitStandIn, AProgramThatCannotStart) {
    auto ran = run_git_program(needs, ws.outside() + "/none", {"status"}, ws.root(), {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(failure_of(ran),
              (Failure{GitReadErrorKind::kUnavailable, "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace kelvra
