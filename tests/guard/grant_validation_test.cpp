/*
 * Pins how a workspace grant is accepted or refused, along with the path, name and file system
 * helpers tested beside it. The grant tests take a valid grant from the fixture, change fields on
 * a copy and pass it to check_workspace_grant, which yields resolved absolute scopes, or to
 * validate_workspace_grant, which yields the reported form with scopes relative to the root.
 * Refusals are compared word for word, so a reworded message fails here. The remaining tests feed
 * literal inputs to the helpers and need no fixture.
 */
#include "guard/grant_validation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "guard/guard_fixture.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using testing::GuardFixture;

// The time is passed into each check, so expiry results do not depend on the clock of the machine
// running the tests.
constexpr std::uint64_t kNow = 1'800'000'000;

// Each case spoils a fresh valid grant, and both entry points must refuse it with the same text.
// Where a case breaks several rules at once, the expected message also fixes which check comes
// first.
TEST(GrantValidation, RefusalsWithExactMessages) {
    GuardFixture fx;
    struct Case {
        const char* label;
        std::function<void(WorkspaceGrant&)> change;
        std::string message;
    };
    // Taken from the system text helper instead of being spelled out, so the expected messages
    // follow the same wording as the code under test.
    const std::string no_entry = system_error_text(ENOENT);
    // The length limit on the id counts the untrimmed bytes: 128 letters plus one blank make 129
    // and are refused, though trimming would leave 128. An id of blanks alone is refused with the
    // same message, because nothing is left after trimming.
    const Case cases[] = {
        {"schema 2", [](auto& g) { g.schemaVersion = 2; }, "unsupported workspace grant schema"},
        {"schema 0", [](auto& g) { g.schemaVersion = 0; }, "unsupported workspace grant schema"},
        {"id of 129 bytes with a blank", [](auto& g) { g.grantId = std::string(128, 'a') + " "; },
         "grantId must contain between 1 and 128 characters"},
        {"id of blanks", [](auto& g) { g.grantId = " \t\xE2\x80\x83"; },
         "grantId must contain between 1 and 128 characters"},
        {"empty id", [](auto& g) { g.grantId = ""; },
         "grantId must contain between 1 and 128 characters"},
        {"revoked before expired and missing root",
         [&](auto& g) {
             // Three faults at once: the grant is revoked, long expired and its root is missing.
             // The expected message shows that revocation is reported ahead of the other two.
             g.revoked = true;
             g.expiresUnix = 1;
             g.root = fx.base() + "/missing";
         },
         "workspace grant is revoked"},
        {"expires now", [](auto& g) { g.expiresUnix = kNow; }, "workspace grant is expired"},
        {"expired long ago", [](auto& g) { g.expiresUnix = 0; }, "workspace grant is expired"},
        {"missing root", [&](auto& g) { g.root = fx.base() + "/missing"; },
         "cannot canonicalize workspace root: " + no_entry},
        {"root is a file", [&](auto& g) { g.root = fx.root() + "/file.txt"; },
         "workspace root is not a directory"},
        {"root through a dangling link", [&](auto& g) { g.root = fx.root() + "/dangling"; },
         "cannot canonicalize workspace root: " + no_entry},
        {"root with NUL", [&](auto& g) { g.root = fx.root() + std::string("\0x", 2); },
         "cannot canonicalize workspace root: " + system_error_text(EINVAL)},
        {"empty root", [](auto& g) { g.root = ""; },
         "cannot canonicalize workspace root: " + no_entry},
        {"no readable scope", [](auto& g) { g.readablePaths.clear(); },
         "at least one readable path scope is required"},
        {"no capability", [](auto& g) { g.allowedCapabilities.clear(); },
         "at least one allowed capability is required"},
        {"blank capabilities",
         [](auto& g) {
             // Blank names are dropped, as ReportedForm shows with a tab among real names. Here
             // nothing remains after that, which is refused with a different message than a list
             // that was empty from the start.
             g.allowedCapabilities = {" ", ""};
         },
         "wildcard or empty capabilities are not admitted"},
        {"wildcard capability",
         [](auto& g) {
             // One wildcard refuses the whole list; the valid name beside it does not rescue the
             // grant.
             g.allowedCapabilities = {"*", "repository.read"};
         },
         "wildcard or empty capabilities are not admitted"},
        {"padded wildcard", [](auto& g) { g.allowedCapabilities = {" * "}; },
         "wildcard or empty capabilities are not admitted"},
        {"absolute scope", [](auto& g) { g.readablePaths = {"/etc"}; },
         "workspace scopes must be relative to the grant root"},
        {"absolute scope naming the root", [&](auto& g) { g.writablePaths = {fx.root() + "/src"}; },
         "workspace scopes must be relative to the grant root"},
        {"scope of two dots", [](auto& g) { g.readablePaths = {".."}; },
         "path traversal escapes the available root"},
        {"scope climbing out", [](auto& g) { g.protectedPaths = {"src/../../outside"}; },
         "path traversal escapes the available root"},
        {"scope through link out", [](auto& g) { g.readablePaths = {"link_out"}; },
         "canonical path escapes the authorized workspace"},
        {"scope through dangling link", [](auto& g) { g.readablePaths = {"dangling"}; },
         "cannot canonicalize path: " + no_entry},
        {"empty scope",
         [](auto& g) {
             // Unlike a blank capability, an empty scope is not dropped: it refuses the grant even
             // when a valid scope stands before it.
             g.readablePaths = {"src", ""};
         },
         "requested path is empty"},
        {"blank scope", [](auto& g) { g.writablePaths = {" "}; }, "requested path is empty"},
        {"scope with NUL", [](auto& g) { g.readablePaths = {std::string("src\0/../..", 10)}; },
         "cannot canonicalize path: " + system_error_text(EINVAL)},
        {"257 writable scopes", [](auto& g) { g.writablePaths.assign(257, "src"); },
         "workspace grant contains too many path scopes"},
        {"257 protected scopes", [](auto& g) { g.protectedPaths.assign(257, "src"); },
         "workspace grant contains too many path scopes"},
    };
    // A second environment for the same table: the outcome of a check must not depend on which of
    // the two it runs on.
    testing::WalkOnlyEnv walk_only;
    // The cast gives both list elements the type Env*; with two different pointer types the braced
    // list would not compile.
    for (Env* env : {&default_env(), static_cast<Env*>(&walk_only)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            // Built anew for every case, so a change made by one case cannot leak into the next.
            WorkspaceGrant grant = fx.grant();
            c.change(grant);
            auto checked = check_workspace_grant(grant, kNow, *env);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.message);
            auto validated = validate_workspace_grant(grant, kNow, *env);
            ASSERT_FALSE(validated.has_value());
            EXPECT_EQ(validated.error(), c.message);
        }
    }
}

// Covers what validation tidies up and what it leaves alone, using a grant that is untidy in
// nearly every field yet still valid.
TEST(GrantValidation, ReportedForm) {
    GuardFixture fx;
    WorkspaceGrant grant = fx.grant();
    grant.grantId = " g1 ";
    grant.root = fx.root() + "/src/../";  // canonicalized
    // Scopes keep their order and their duplicates. A path that does not exist yet is kept as
    // written, a link is replaced by its target, so link_protected becomes secrets, and the
    // trailing slash of src/ goes.
    grant.readablePaths = {".", ".", "src/missing/deeper", "link_protected", "src/"};
    // 256 scopes is the largest accepted count; the refusal table covers 257. Repeated entries are
    // not merged, so all 256 come back.
    grant.writablePaths.assign(256, "out");
    // Names are trimmed, lowered, merged and sorted: the two spellings of repository.read become
    // one, the tab vanishes, and b comes first.
    grant.allowedCapabilities = {"Repository.Read", "repository.read ", "b", "\t"};
    grant.protectedBranches = {" Main", "main", "", "Release"};
    // The smallest expiry that still passes, since a grant whose expiry equals the current time is
    // already refused.
    grant.expiresUnix = kNow + 1;
    grant.repositoryIdentity = "git@example:repo";
    testing::WalkOnlyEnv walk_only;
    auto walked = validate_workspace_grant(grant, kNow, walk_only);
    ASSERT_TRUE(walked.has_value()) << walked.error();
    auto v = validate_workspace_grant(grant, kNow, default_env());
    ASSERT_TRUE(v.has_value()) << v.error();
    // Both environments must lead to the same reported form, so the field checks below need only
    // look at one of them.
    EXPECT_EQ(validated_workspace_grant_to_value(*walked), validated_workspace_grant_to_value(*v));
    EXPECT_EQ(v->grantId, "g1");
    EXPECT_EQ(v->canonicalRoot, fx.root());
    EXPECT_EQ(v->readablePaths,
              (std::vector<std::string>{".", ".", "src/missing/deeper", "secrets", "src"}));
    EXPECT_EQ(v->writablePaths.size(), 256u);
    EXPECT_EQ(v->allowedCapabilities, (std::vector<std::string>{"b", "repository.read"}));
    EXPECT_EQ(v->protectedBranches, (std::vector<std::string>{"main", "release"}));
    EXPECT_EQ(v->expiresUnix, std::optional<std::uint64_t>(kNow + 1));
    // The caller's grant is carried along unaltered, with the blanks around its id and its
    // unsorted capabilities, beside the tidied fields.
    EXPECT_EQ(v->grant, grant);

    const auto value = validated_workspace_grant_to_value(*v);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    // The exact list makes a key that is added, lost or renamed fail the test. The raw grant
    // carried in the result has no key here.
    EXPECT_EQ(keys, (std::vector<std::string>{"allowedCapabilities", "canonicalRoot", "expiresUnix",
                                              "grantId", "protectedBranches", "protectedPaths",
                                              "readablePaths", "repositoryIdentity",
                                              "schemaVersion", "writablePaths"}));
    // Clears the two optional fields to show that an unset value is reported as null.
    v->repositoryIdentity.reset();
    v->expiresUnix.reset();
    const auto bare = validated_workspace_grant_to_value(*v);
    EXPECT_TRUE(bare["repositoryIdentity"].is_null());
    EXPECT_TRUE(bare["expiresUnix"].is_null());
}

// The check keeps scopes as absolute paths under the root, in the order granted, whereas the
// validated form above reports them relative to it.
TEST(GrantValidation, ResolvedFormKeepsCanonicalScopes) {
    GuardFixture fx;
    auto r = check_workspace_grant(fx.grant(), kNow, default_env());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->readableScopes, (std::vector<std::string>{fx.root() + "/src", fx.root() + "/docs",
                                                           fx.root() + "/secrets"}));
    EXPECT_EQ(r->protectedScopes,
              (std::vector<std::string>{fx.root() + "/secrets", fx.root() + "/src/secret"}));
}

TEST(LexicalNormalisation, Table) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: traversal refused
    };
    // Dots are resolved on the text alone. In src/./lib/../main.rs the single dot is dropped and
    // lib is cancelled by the two dots, leaving src/main.rs. Cancelling everything gives an empty
    // string, not an error, but one step further up is refused, even from "/". A backslash is an
    // ordinary character, so the Windows-like inputs pass through unchanged.
    const Case cases[] = {
        {"src/./lib/../main.rs", "src/main.rs"},
        {"a/..", ""},
        {".", ""},
        {"", ""},
        {"./a//b/", "a/b"},
        {"/", "/"},
        {"//a///b", "/a/b"},
        {"/a/../b", "/b"},
        {"..", nullptr},
        {"../x", nullptr},
        {"/..", nullptr},
        {"/a/../..", nullptr},
        {"a/../../b", nullptr},
        {"..\\x", "..\\x"},
        {"a\\..\\..", "a\\..\\.."},
        {"...", "..."},
        {"a/.../b", "a/.../b"},
        {"C:\\..", "C:\\.."},
    };
    for (const auto& c : cases) {
        auto got = normalize_lexical_path(c.in);
        // A null expectation must be handled apart, because comparing a string with a null pointer
        // is undefined.
        if (c.out == nullptr) {
            ASSERT_FALSE(got.has_value()) << c.in;
            EXPECT_EQ(got.error(), "path traversal escapes the available root");
        } else {
            ASSERT_TRUE(got.has_value()) << c.in;
            EXPECT_EQ(*got, c.out) << c.in;
        }
    }
}

TEST(PathScoping, ComponentsCompareAsExactBytes) {
    EXPECT_TRUE(path_within("/w", "/w"));
    EXPECT_TRUE(path_within("/w", "/w/a"));
    EXPECT_TRUE(path_within("/", "/w"));
    EXPECT_FALSE(path_within("/w/src", "/w/src2"));
    EXPECT_FALSE(path_within("/w/Src", "/w/src/a"));
    EXPECT_FALSE(path_within("/w/a", "/w"));
    EXPECT_EQ(relative_path_text("/w", "/w"), ".");
    EXPECT_EQ(relative_path_text("/w", "/w/a/b"), "a/b");
    // A path outside the root also yields ".", the same text as the root itself, so the result
    // alone cannot tell the two apart; path_within can.
    EXPECT_EQ(relative_path_text("/w", "/x/a"), ".");
    EXPECT_EQ(relative_path_text("/", "/a"), "a");
}

TEST(PathScoping, RootAtTheFileSystemRoot) {
    // "/" as the root: every absolute path is inside, relative ones join
    // without a doubled separator.
    auto r = resolve_scoped_path("/", "tmp/../etc", default_env());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "/etc");
}

TEST(PathScoping, NameSets) {
    // Only ASCII letters are lowered: B becomes b, but the accented capital stays as it is. The
    // Unicode space counts as blank, so that entry is dropped like the empty one, and the two
    // spellings of a merge.
    EXPECT_EQ(normalized_name_set({" B", "a", "A ", "", "\xE2\x80\x83", "\xC3\x89t\xC3\xA9"}),
              (std::vector<std::string>{"a", "b", "\xC3\x89t\xC3\xA9"}));
}

TEST(CaseInsensitiveRoots, FileSystemTypesAndCasefoldFlag) {
    // The refusal itself needs such a mount, which test machines rarely
    // have; the table pins which types count.
    EXPECT_EQ(case_insensitive_fs_name(0x4d44), std::optional<std::string_view>("vfat"));
    EXPECT_EQ(case_insensitive_fs_name(0x2011BAB0), std::optional<std::string_view>("exfat"));
    EXPECT_EQ(case_insensitive_fs_name(0x5346544e), std::optional<std::string_view>("ntfs"));
    EXPECT_EQ(case_insensitive_fs_name(0x7366746e), std::optional<std::string_view>("ntfs3"));
    // This value exceeds the signed 32-bit range; as a 64-bit integer it stays positive instead of
    // turning negative.
    EXPECT_EQ(case_insensitive_fs_name(static_cast<std::int64_t>(0xFF534D42)),
              std::optional<std::string_view>("cifs"));
    EXPECT_EQ(case_insensitive_fs_name(static_cast<std::int64_t>(0xFE534D42)),
              std::optional<std::string_view>("smb3"));
    EXPECT_EQ(case_insensitive_fs_name(0xEF53), std::nullopt);      // ext4
    EXPECT_EQ(case_insensitive_fs_name(0x01021994), std::nullopt);  // tmpfs
    EXPECT_EQ(case_insensitive_fs_name(0x9123683E), std::nullopt);  // btrfs
    // The flag is tested as a single bit: it is found alone or beside another bit, and that other
    // bit by itself does not count.
    EXPECT_TRUE(casefold_flag_set(0x40000000));
    EXPECT_TRUE(casefold_flag_set(0x40080000));
    EXPECT_FALSE(casefold_flag_set(0x00080000));
}

}  // namespace
}  // namespace kelvra
