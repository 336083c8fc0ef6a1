// Path resolution below the opened root: what counts as a missing component,
// what refuses a path, links followed by the walk, and the checks of the
// root that reach the file system through the Env seam.

#include "guard/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "guard/grant_validation.h"
#include "guard/guard_evaluation.h"
#include "guard/guard_fixture.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using testing::GuardFixture;

constexpr std::uint64_t kNow = 1'800'000'000;

GuardDecision evaluate(const GuardFixture& fx, Env& env, const std::string& operation,
                       const std::string& path) {
    GuardEvaluationRequest request;
    request.operation = operation;
    request.capability = "repository.write";
    request.requestedPath = path;
    request.checkpointPresent = true;
    request.workspace = fx.grant();
    return evaluate_guard_request(request, kNow, env);
}

TEST(PathWalk, OnlyAMissingEntryLetsTheRestBeKeptAsWritten) {
    // "lib" exists below "src"; the lookup of it fails with each error in
    // turn. Only ENOENT and ENOTDIR say that nothing is there: any other
    // error leaves unknown what is behind the name, a link out included.
    GuardFixture fx;
    struct Case {
        int error;
        bool missing;
    };
    const Case cases[] = {
        {ENOENT, true}, {ENOTDIR, true}, {EACCES, false}, {ENAMETOOLONG, false}, {ELOOP, false},
        {EIO, false},   {ENOMEM, false}, {EPERM, false},  {EXDEV, false},        {EOVERFLOW, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(system_error_text(c.error));
        testing::FailingLookupEnv env("lib", c.error);
        for (const char* operation : {"read", "source_edit", "create_file"}) {
            const GuardDecision d = evaluate(fx, env, operation, "src/lib/new.cpp");
            if (c.missing) {
                EXPECT_TRUE(d.admitted) << d.reason;
                EXPECT_EQ(d.relativeTarget, std::optional<std::string>("src/lib/new.cpp"));
            } else {
                EXPECT_EQ(d.reasonCode, "PATH_BOUNDARY_DENIED");
                EXPECT_EQ(d.reason, "cannot canonicalize path: " + system_error_text(c.error));
                EXPECT_EQ(d.grantId, std::optional<std::string>("g1"));
                EXPECT_FALSE(d.canonicalTarget.has_value());
            }
        }
        if (!c.missing) {
            // The same for a scope and for the root.
            WorkspaceGrant grant = fx.grant();
            grant.writablePaths.push_back("src/lib");
            auto scoped = check_workspace_grant(grant, kNow, env);
            ASSERT_FALSE(scoped.has_value());
            EXPECT_EQ(scoped.error(), "cannot canonicalize path: " + system_error_text(c.error));
            testing::FailingLookupEnv at_root("work", c.error);
            auto rooted = check_workspace_grant(fx.grant(), kNow, at_root);
            ASSERT_FALSE(rooted.has_value());
            EXPECT_EQ(rooted.error(),
                      "cannot canonicalize workspace root: " + system_error_text(c.error));
        }
    }
}

TEST(PathWalk, LinksAreFollowedWhereverTheyLead) {
    GuardFixture fx;
    fx.make_link("src/loop_a", "loop_b");
    fx.make_link("src/loop_b", "loop_a");
    fx.make_link("src/back_in", "../../work/docs");
    fx.make_link("src/abs_in", fx.root() + "/docs/readme.md");
    fx.make_link("src/chain", "abs_in");
    fx.make_link("src/empty_dir_link", fx.root() + "/out/");
    fx.make_link("src/out_and_back", "../../outside/../work/src/main.cpp");
    fx.make_link("src/via_file", "main.cpp/x");
    fx.make_link("src/climb", "../..");
    struct Case {
        const char* path;
        std::string code;
        std::string reason;  // empty: not checked
        std::optional<std::string> relative;
    };
    const Case cases[] = {
        {"src/loop_a",
         "PATH_BOUNDARY_DENIED",
         "cannot canonicalize path: " + system_error_text(ELOOP),
         {}},
        {"src/loop_a/new.txt",
         "PATH_BOUNDARY_DENIED",
         "cannot canonicalize path: " + system_error_text(ELOOP),
         {}},
        {"src/back_in/readme.md", "PATH_SCOPE_DENIED", "", "docs/readme.md"},
        {"src/chain", "PATH_SCOPE_DENIED", "", "docs/readme.md"},
        {"src/empty_dir_link/new/file.txt", "REVERSIBLE_ADMITTED", "", "out/new/file.txt"},
        {"src/out_and_back", "REVERSIBLE_ADMITTED", "", "src/main.cpp"},
        // A link whose own text names nothing is refused even for a new file.
        {"src/via_file",
         "PATH_BOUNDARY_DENIED",
         "cannot canonicalize path: " + system_error_text(ENOTDIR),
         {}},
        // A file in the middle: the name below it cannot exist yet.
        {"src/main.cpp/x", "REVERSIBLE_ADMITTED", "", "src/main.cpp/x"},
        {"src/climb/outside/x.txt",
         "PATH_BOUNDARY_DENIED",
         "canonical path escapes the authorized workspace",
         {}},
        {"src/climb/outside/new.txt",
         "PATH_BOUNDARY_DENIED",
         "canonical path escapes the authorized workspace",
         {}},
        {"src/climb/work/src/main.cpp", "REVERSIBLE_ADMITTED", "", "src/main.cpp"},
    };
    testing::WalkOnlyEnv walk_only;
    for (Env* env : {&default_env(), static_cast<Env*>(&walk_only)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const GuardDecision d = evaluate(fx, *env, "source_edit", c.path);
            EXPECT_EQ(d.reasonCode, c.code) << d.reason;
            if (!c.reason.empty()) {
                EXPECT_EQ(d.reason, c.reason);
            }
            EXPECT_EQ(d.relativeTarget, c.relative);
        }
    }
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(PathWalk, EveryDescriptorIsClosedAgain) {
    // Each evaluation opens the root, scopes and path components; a leak
    // would exhaust the Core's descriptors after enough requests.
    GuardFixture fx;
    fx.make_link("src/loop_a", "loop_a");
    testing::WalkOnlyEnv walk_only;
    testing::FailingLookupEnv failing("lib", EACCES);
    const std::size_t before = open_descriptors();
    for (Env* env : {&default_env(), static_cast<Env*>(&walk_only), static_cast<Env*>(&failing)}) {
        for (const char* path : {"src/main.cpp", "src/lib/util.cpp", "src/new/x", "link_out/x.txt",
                                 "src/loop_a", "dangling", "src/up/docs/readme.md", "/etc"}) {
            (void)evaluate(fx, *env, "read", path);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PathWalk, AVeryLongScopeIsWalkedOnce) {
    // 400 KB of names below one that does not exist: found missing at the
    // first component, the rest kept as written, without a lookup per
    // component.
    GuardFixture fx;
    std::string scope = "missing";
    while (scope.size() < 400 * 1024) scope += "/a";
    WorkspaceGrant grant = fx.grant();
    grant.writablePaths = {scope};
    testing::CountingEnv env;
    auto validated = validate_workspace_grant(grant, kNow, env);
    ASSERT_TRUE(validated.has_value()) << validated.error();
    EXPECT_EQ(validated->writablePaths, std::vector<std::string>{scope});
    EXPECT_LT(env.lookups(), 16u);
}

TEST(PathWalk, RelativeRootResolvesAgainstTheCurrentFolder) {
    GuardFixture fx;
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(fx.base().c_str()), 0);
    WorkspaceGrant grant = fx.grant();
    testing::WalkOnlyEnv walk_only;
    for (const char* root : {"work", "./work/", "work/src/..", "outside/../work/src/up"}) {
        SCOPED_TRACE(root);
        grant.root = root;
        for (Env* env : {&default_env(), static_cast<Env*>(&walk_only)}) {
            auto checked = check_workspace_grant(grant, kNow, *env);
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_EQ(checked->canonicalRoot, fx.root());
        }
    }
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(PathWalk, AScopeIsResolvedBelowAGivenCanonicalRoot) {
    GuardFixture fx;
    auto root = open_canonical_path(default_env(), fx.root());
    ASSERT_TRUE(root.has_value());
    auto scopes = resolve_path_scopes(*root, {"src", "out/new"});
    ASSERT_TRUE(scopes.has_value()) << scopes.error();
    EXPECT_EQ(*scopes, (std::vector<std::string>{fx.root() + "/src", fx.root() + "/out/new"}));
    // A root text that is no longer canonical (here: through a link) leaves
    // everything outside it.
    auto through_link = resolve_scoped_path(fx.root() + "/src/up", "src", default_env());
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error(), "canonical path escapes the authorized workspace");
}

// A folder opened beneath the root: what the checkpoint restore and the
// replacement rely on to reach nothing but what the recorded components name.
// A link anywhere below the root stops the walk, and the error tells a
// missing folder from one that became something else. The root itself is
// taken as named by a read, and refused as any other folder when it became
// a link for a rollback of what was recorded beneath it.
TEST(PathWalk, AFolderIsOpenedBeneathTheRootThroughNoLink) {
    GuardFixture fx;
    const std::string root_link = fx.base() + "/root_link";
    ASSERT_EQ(::symlink(fx.root().c_str(), root_link.c_str()), 0);
    struct Case {
        const char* name;
        std::string root;
        std::string target;
        int error;  // 0: opened, and it is the folder the text names
        RootLink root_link = RootLink::kRefused;
    };
    const std::vector<Case> cases = {
        {"the root itself", fx.root(), fx.root(), 0},
        {"a folder below it", fx.root(), fx.root() + "/src/lib", 0},
        {"a missing folder", fx.root(), fx.root() + "/gone", ENOENT},
        {"below a missing folder", fx.root(), fx.root() + "/gone/deeper", ENOENT},
        {"a file where a folder was", fx.root(), fx.root() + "/file.txt", ENOTDIR},
        {"below a file", fx.root(), fx.root() + "/file.txt/deeper", ENOTDIR},
        {"a link out of the root", fx.root(), fx.root() + "/link_out", ENOTDIR},
        {"a link inside the root", fx.root(), fx.root() + "/link_protected", ENOTDIR},
        {"through a link on the way", fx.root(), fx.root() + "/src/up/src", ENOTDIR},
        {"a link below a root taken as named", root_link, root_link + "/link_out", ENOTDIR,
         RootLink::kFollowed},
        {"a root that became a link", root_link, root_link, ENOTDIR},
        {"below a root that became a link", root_link, root_link + "/src", ENOTDIR},
        {"a root taken as named", root_link, root_link, 0, RootLink::kFollowed},
        {"below a root taken as named", root_link, root_link + "/src", 0, RootLink::kFollowed},
        {"outside the root", fx.root(), fx.outside(), EXDEV},
        {"climbing out", fx.root(), fx.root() + "/src/../../outside", EXDEV},
    };
    testing::WalkOnlyEnv walk_only;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Env* env : {&default_env(), static_cast<Env*>(&walk_only)}) {
            auto opened = open_beneath(*env, c.root, c.target, O_RDONLY | O_DIRECTORY, c.root_link);
            if (c.error != 0) {
                ASSERT_FALSE(opened.has_value());
                EXPECT_EQ(opened.error(), c.error) << system_error_text(opened.error());
                continue;
            }
            ASSERT_TRUE(opened.has_value()) << system_error_text(opened.error());
            struct stat got {};
            struct stat named {};
            ASSERT_EQ(::fstat(*opened, &got), 0);
            ASSERT_EQ(::stat(c.target.c_str(), &named), 0);
            EXPECT_EQ(got.st_ino, named.st_ino);
            EXPECT_EQ(got.st_dev, named.st_dev);
            ::close(*opened);
        }
    }
}

// The root's file system as the seam reports it.
class FileSystemEnv : public ForwardingEnv {
  public:
    FileSystemEnv(SysResult<int64_t> type, SysResult<long> flags)
        : ForwardingEnv(default_env()), type_(type), flags_(flags) {}
    SysResult<int64_t> file_system_type(int) override { return type_; }
    SysResult<long> inode_flags(int) override { return flags_; }

  private:
    SysResult<int64_t> type_;
    SysResult<long> flags_;
};

TEST(CaseInsensitiveRoots, TheRootsFileSystemDecides) {
    GuardFixture fx;
    struct Case {
        SysResult<int64_t> type;
        SysResult<long> flags;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {0x7366746e, 0, "workspace root is on a case-insensitive file system: ntfs3"},
        {0x5346544e, 0, "workspace root is on a case-insensitive file system: ntfs"},
        {0x4d44, 0, "workspace root is on a case-insensitive file system: vfat"},
        {0xEF53, 0x40000000,
         "workspace root is on a case-insensitive file system: casefolded folder"},
        {0xEF53, 0x00080000, ""},
        // What cannot be learnt does not refuse the root.
        {std::unexpected(ENOSYS), std::unexpected(ENOTTY), ""},
    };
    for (const auto& c : cases) {
        FileSystemEnv env(c.type, c.flags);
        auto checked = check_workspace_grant(fx.grant(), kNow, env);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.error;
            EXPECT_EQ(checked.error(), c.error);
            const GuardDecision d = evaluate(fx, env, "read", "src/main.cpp");
            EXPECT_EQ(d.reasonCode, "INVALID_WORKSPACE_GRANT");
            EXPECT_EQ(d.reason, c.error);
        }
    }
}

}  // namespace
}  // namespace kelvra
