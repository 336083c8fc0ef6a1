/*
 * Checks the guard's decisions by building requests against a temporary workspace and comparing
 * every stated part of the answer: class, admission, reason code, grant context and resolved
 * target. Most policy cases sit in one table, which expect_decision_table replays under a given
 * Env, so the same expectations hold however paths are looked up. The later tests change one thing
 * at a time, such as the grant, the clock value, a failing lookup or the folder tree, to show
 * which check answers first. The rest cover the stages around a decision: reading a request from
 * JSON, normalizing and classifying operation names, and writing decisions and the policy back as
 * JSON.
 */
#include "guard/guard_evaluation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "guard/guard_fixture.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using nlohmann::json;
using testing::GuardFixture;

// The evaluation time is handed in rather than read from a clock, so expiry cases can sit exactly
// on a boundary and give the same result on every run.
constexpr std::uint64_t kNow = 1'800'000'000;

// kNone leaves the request without a workspace. The other values start from the fixture's grant:
// kValid sends it as it is, so that grant must still be in force at kNow, while kExpired and
// kRevoked each spoil one field of it.
enum class Grant { kNone, kValid, kExpired, kRevoked };
// Tells how the row's path text becomes the requested path. kNone leaves it unset, which differs
// from kGiven with an empty text: the commit row has no path and goes on to the checkpoint check,
// while the "empty path" row is refused as a path.
enum class Path { kNone, kGiven, kInRoot, kOutside };

// The class and the admission are separate answers. A source edit without a checkpoint is still R
// but not admitted, and with one it is R and admitted, so a row has to state both.
constexpr auto A = ApprovalClass::kAutomatic;
constexpr auto R = ApprovalClass::kReversible;
constexpr auto E = ApprovalClass::kExplicitApproval;
constexpr auto F = ApprovalClass::kForbidden;
constexpr auto kRead = AccessMode::kRead;
constexpr auto kWrite = AccessMode::kWrite;

// Rows are filled by position, so the field order here is part of the table. A field added
// anywhere but at the end shifts the meaning of every existing row.
struct Row {
    const char* label;
    std::string operation;
    // Compared without regard to case or surrounding blanks: " REPOSITORY.Read " is admitted as
    // repository.read. A text of blanks alone is EMPTY_CAPABILITY, which is reported before the
    // grant is looked at.
    std::string capability;
    // Unset lets the operation choose the scope list, and a value overrides that choice. Reading
    // out/a.txt is denied when unset but admitted with kWrite, and apply_patch on docs/readme.md
    // is admitted with kRead although a plain edit there is denied.
    std::optional<AccessMode> access;
    Path path_kind;
    std::string path;  // relative text, or a suffix of the root / outside folder
    // "Main " with its capital and trailing blank still meets the protected branch, so names are
    // compared after trimming and case folding. A branch of blanks alone counts as no branch.
    std::optional<std::string> branch;
    // Decides admission only for class R. Reads are admitted without it, and a restore is held for
    // human approval even when it is present.
    bool checkpoint;
    Grant grant;
    ApprovalClass expected_class;
    bool admitted;
    std::string code;
    std::string reason;  // empty: not checked
    // True when the decision must name the grant and its root. It is false for every answer given
    // before a grant has been accepted: empty, unknown or forbidden operations, a blank
    // capability, and a missing, expired or revoked grant. A capability the grant lacks is judged
    // after that point, so that row has true.
    bool grant_context;
    // A target is expected once the path has been resolved inside the root, even if the request is
    // then refused, as for src2/other.cpp. The protected branch and ungranted capability rows give
    // a path yet expect none, because those checks answer before the path is resolved.
    std::optional<std::string> relative;  // nullopt: no target expected
};

// These strings are built at program start in the order they are defined, and the table copies
// them. They must therefore stay above kRows; below it, the rows would copy strings that are not
// yet constructed.
const std::string kRd = "repository.read";
const std::string kWr = "repository.write";
// The answer for a path that leads outside although its text does not climb above the root: an
// absolute path elsewhere, or link_out/x.txt, where only following the link shows it.
const std::string kEscape = "canonical path escapes the authorized workspace";
// The answer for dot-dot steps that climb above the root. In src/../../x the first step returns to
// the root and the second leaves it. Even "/.." is reported this way, while /etc/passwd, which has
// no such step, gets kEscape.
const std::string kTraversal = "path traversal escapes the available root";
// Expected for a link whose target does not exist and for anything below it. An ordinary missing
// name is different: src/new/deeper.txt is admitted, since a file about to be created has a known
// place. The system text is looked up so that the expectation follows the platform's wording.
const std::string kNoEntry = "cannot canonicalize path: " + system_error_text(ENOENT);
// Used by the row with an embedded NUL. Its path is built with an explicit length of 21, which is
// 12 bytes of src/main.cpp, the NUL, and 8 bytes of /../../x. Without the length the string would
// end at the NUL and the row would test a plain, admitted file.
const std::string kNulRefused = "cannot canonicalize path: " + system_error_text(EINVAL);
const std::string kOutOfScope = "The canonical target is outside the granted access scopes.";

// Rows that break several rules at once fix the order of the checks. The operation comes first
// (force-push has a blank capability too), then the capability text, the presence and validity of
// the grant, the granted capabilities, the branch, the path, and last the checkpoint or human
// approval. A restore of docs/readme.md is thus PATH_SCOPE_DENIED, not HUMAN_APPROVAL_REQUIRED.
// Reordering the evaluator changes these codes even where the request stays refused.
const Row kRows[] = {
    // Readable scope, with every lexical spelling of the same file.
    {"plain read",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "Read-only work is admitted inside the validated workspace boundary.",
     true,
     "src/main.cpp"},
    {"dot and dot-dot",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/./lib/../main.cpp",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/main.cpp"},
    {"leading ./",
     "read",
     kRd,
     {},
     Path::kGiven,
     "./src/main.cpp",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/main.cpp"},
    {"double slash",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src//main.cpp",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/main.cpp"},
    {"trailing slash",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src"},
    {"missing file below a scope",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/new/deeper.txt",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/new/deeper.txt"},
    {"absolute inside root",
     "read",
     kRd,
     {},
     Path::kInRoot,
     "/src/main.cpp",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/main.cpp"},
    {"sibling with common prefix",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src2/other.cpp",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_SCOPE_DENIED",
     kOutOfScope,
     true,
     "src2/other.cpp"},
    {"root itself",
     "read",
     kRd,
     {},
     Path::kGiven,
     ".",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_SCOPE_DENIED",
     "",
     true,
     "."},
    // Leaving the root.
    {"dot-dot past root",
     "read",
     kRd,
     {},
     Path::kGiven,
     "../outside/x.txt",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kTraversal,
     true,
     {}},
    {"dot-dot deep past root",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/../../x",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kTraversal,
     true,
     {}},
    {"slash dot-dot",
     "read",
     kRd,
     {},
     Path::kGiven,
     "/..",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kTraversal,
     true,
     {}},
    {"absolute outside root",
     "read",
     kRd,
     {},
     Path::kOutside,
     "/x.txt",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kEscape,
     true,
     {}},
    {"absolute system path",
     "read",
     kRd,
     {},
     Path::kGiven,
     "/etc/passwd",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kEscape,
     true,
     {}},
    {"link out of the root",
     "read",
     kRd,
     {},
     Path::kGiven,
     "link_out/x.txt",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kEscape,
     true,
     {}},
    {"link out, missing child",
     "read",
     kRd,
     {},
     Path::kGiven,
     "link_out/new.txt",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kEscape,
     true,
     {}},
    {"link into protected folder",
     "read",
     kRd,
     {},
     Path::kGiven,
     "link_protected/key.txt",
     {},
     false,
     Grant::kValid,
     E,
     false,
     "PROTECTED_PATH_APPROVAL_REQUIRED",
     "The canonical target is protected by the workspace grant.",
     true,
     "secrets/key.txt"},
    {"link to parent inside src",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/up/secrets/key.txt",
     {},
     false,
     Grant::kValid,
     E,
     false,
     "PROTECTED_PATH_APPROVAL_REQUIRED",
     "",
     true,
     "secrets/key.txt"},
    {"dangling link",
     "read",
     kRd,
     {},
     Path::kGiven,
     "dangling",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kNoEntry,
     true,
     {}},
    {"below a dangling link",
     "read",
     kRd,
     {},
     Path::kGiven,
     "dangling/child.txt",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kNoEntry,
     true,
     {}},
    {"NUL byte",
     "read",
     kRd,
     {},
     Path::kGiven,
     std::string("src/main.cpp\0/../../x", 21),
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     kNulRefused,
     true,
     {}},
    {"empty path",
     "read",
     kRd,
     {},
     Path::kGiven,
     "",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     "requested path is empty",
     true,
     {}},
    {"blank path",
     "read",
     kRd,
     {},
     Path::kGiven,
     " \t",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_BOUNDARY_DENIED",
     "requested path is empty",
     true,
     {}},
    // A backslash is an ordinary byte of a name: no traversal, one literal name.
    {"backslash dot-dot",
     "read",
     kRd,
     {},
     Path::kGiven,
     "..\\x",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_SCOPE_DENIED",
     kOutOfScope,
     true,
     "..\\x"},
    {"backslash inside scope",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/..\\..\\x",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/..\\..\\x"},
    // Access mode picks the scope list.
    {"read of writable-only file",
     "read",
     kRd,
     {},
     Path::kGiven,
     "out/a.txt",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "PATH_SCOPE_DENIED",
     kOutOfScope,
     true,
     "out/a.txt"},
    {"read with WRITE access",
     "read",
     kRd,
     kWrite,
     Path::kGiven,
     "out/a.txt",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "out/a.txt"},
    {"read with READ access",
     "read",
     kRd,
     kRead,
     Path::kGiven,
     "docs/readme.md",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "docs/readme.md"},
    {"read of protected file",
     "read",
     kRd,
     {},
     Path::kGiven,
     "secrets/key.txt",
     {},
     false,
     Grant::kValid,
     E,
     false,
     "PROTECTED_PATH_APPROVAL_REQUIRED",
     "",
     true,
     "secrets/key.txt"},
    // Reversible operations.
    {"edit without checkpoint",
     "source_edit",
     kWr,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     false,
     Grant::kValid,
     R,
     false,
     "CHECKPOINT_REQUIRED",
     "A verified reversible checkpoint is required before mutation.",
     true,
     "src/main.cpp"},
    {"edit with checkpoint",
     "source_edit",
     kWr,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     true,
     Grant::kValid,
     R,
     true,
     "REVERSIBLE_ADMITTED",
     "Scoped mutation is admitted because a reversible checkpoint is present.",
     true,
     "src/main.cpp"},
    {"create new file",
     "create_file",
     kWr,
     {},
     Path::kGiven,
     "out/new/report.txt",
     {},
     true,
     Grant::kValid,
     R,
     true,
     "REVERSIBLE_ADMITTED",
     "",
     true,
     "out/new/report.txt"},
    {"edit in protected subfolder",
     "source_edit",
     kWr,
     {},
     Path::kGiven,
     "src/secret/token.txt",
     {},
     true,
     Grant::kValid,
     E,
     false,
     "PROTECTED_PATH_APPROVAL_REQUIRED",
     "",
     true,
     "src/secret/token.txt"},
    {"edit read-only scope",
     "source_edit",
     kWr,
     {},
     Path::kGiven,
     "docs/readme.md",
     {},
     true,
     Grant::kValid,
     F,
     false,
     "PATH_SCOPE_DENIED",
     kOutOfScope,
     true,
     "docs/readme.md"},
    {"edit with READ access",
     "apply_patch",
     kWr,
     kRead,
     Path::kGiven,
     "docs/readme.md",
     {},
     true,
     Grant::kValid,
     R,
     true,
     "REVERSIBLE_ADMITTED",
     "",
     true,
     "docs/readme.md"},
    {"commit without path or checkpoint",
     "git_commit",
     kWr,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     R,
     false,
     "CHECKPOINT_REQUIRED",
     "",
     true,
     {}},
    // Explicit approval.
    {"restore in scope",
     "checkpoint_restore",
     kWr,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     true,
     Grant::kValid,
     E,
     false,
     "HUMAN_APPROVAL_REQUIRED",
     "This high-impact operation requires a separate human approval proof.",
     true,
     "src/main.cpp"},
    {"restore out of scope",
     "checkpoint_restore",
     kWr,
     {},
     Path::kGiven,
     "docs/readme.md",
     {},
     true,
     Grant::kValid,
     F,
     false,
     "PATH_SCOPE_DENIED",
     "",
     true,
     "docs/readme.md"},
    {"release with grant, no path",
     "release",
     kWr,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     E,
     false,
     "HUMAN_APPROVAL_REQUIRED",
     "",
     true,
     {}},
    {"release without grant",
     "release",
     kWr,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kNone,
     E,
     false,
     "HUMAN_APPROVAL_REQUIRED",
     "",
     false,
     {}},
    {"release with path, no grant",
     "release",
     kWr,
     {},
     Path::kGiven,
     "",
     {},
     false,
     Grant::kNone,
     F,
     false,
     "WORKSPACE_GRANT_REQUIRED",
     "A path cannot be evaluated without an explicit workspace grant.",
     false,
     {}},
    // Forbidden, unknown and empty operations; normalization of names.
    {"forbidden",
     "force-push",
     "",
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kNone,
     F,
     false,
     "FORBIDDEN_OPERATION",
     "The native policy never exposes this operation to a model or plugin.",
     false,
     {}},
    {"forbidden with grant",
     "GIT hard reset",
     kWr,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     true,
     Grant::kValid,
     F,
     false,
     "FORBIDDEN_OPERATION",
     "",
     false,
     {}},
    {"unknown",
     "deploy",
     kWr,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "UNKNOWN_OPERATION_DENIED",
     "Unknown operations fail closed and cannot be approved dynamically.",
     false,
     {}},
    {"prefix is not a name",
     "read_all",
     kRd,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "UNKNOWN_OPERATION_DENIED",
     "",
     false,
     {}},
    {"empty operation",
     " __ ",
     kRd,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "EMPTY_OPERATION",
     "An operation name is required.",
     false,
     {}},
    {"normalized name",
     " Git--Status ",
     kRd,
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     {}},
    // Capabilities.
    {"blank capability",
     "source_edit",
     " \t ",
     {},
     Path::kNone,
     "",
     {},
     false,
     Grant::kValid,
     R,
     false,
     "EMPTY_CAPABILITY",
     "A typed capability is required.",
     false,
     {}},
    {"capability not granted",
     "read",
     "repository.admin",
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     false,
     Grant::kValid,
     F,
     false,
     "CAPABILITY_NOT_GRANTED",
     "The workspace grant does not admit this typed capability.",
     true,
     {}},
    {"capability case and blanks",
     "read",
     " REPOSITORY.Read ",
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     "src/main.cpp"},
    // Protected branches.
    {"protected branch",
     "git_status",
     kRd,
     {},
     Path::kGiven,
     "src/main.cpp",
     "Main ",
     false,
     Grant::kValid,
     E,
     false,
     "PROTECTED_BRANCH_APPROVAL_REQUIRED",
     "The requested branch is protected by the workspace grant.",
     true,
     {}},
    {"other branch",
     "git_diff",
     kRd,
     {},
     Path::kNone,
     "",
     "feature/x",
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     {}},
    {"blank branch",
     "git_diff",
     kRd,
     {},
     Path::kNone,
     "",
     "  ",
     false,
     Grant::kValid,
     A,
     true,
     "AUTOMATIC_ADMITTED",
     "",
     true,
     {}},
    // Grants.
    {"no grant",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     false,
     Grant::kNone,
     F,
     false,
     "WORKSPACE_GRANT_REQUIRED",
     "Automatic and reversible software work requires an explicit workspace grant.",
     false,
     {}},
    {"expired grant",
     "read",
     kRd,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     false,
     Grant::kExpired,
     F,
     false,
     "INVALID_WORKSPACE_GRANT",
     "workspace grant is expired",
     false,
     {}},
    {"revoked grant",
     "source_edit",
     kWr,
     {},
     Path::kGiven,
     "src/main.cpp",
     {},
     true,
     Grant::kRevoked,
     F,
     false,
     "INVALID_WORKSPACE_GRANT",
     "workspace grant is revoked",
     false,
     {}},
};

// Takes the Env as a parameter so that one set of expectations covers more than one way of looking
// up paths. Failures are reported with EXPECT, so a wrong row does not hide the rows after it.
void expect_decision_table(Env& env) {
    // One folder tree serves all rows, so a row must not depend on an earlier one having changed
    // it.
    GuardFixture fixture;
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.label);
        // Built anew for each row, so that an optional field set by one row cannot carry over into
        // the next.
        GuardEvaluationRequest request;
        request.operation = row.operation;
        request.capability = row.capability;
        request.access = row.access;
        request.branch = row.branch;
        request.checkpointPresent = row.checkpoint;
        switch (row.path_kind) {
            case Path::kNone:
                break;
            case Path::kGiven:
                request.requestedPath = row.path;
                break;
            case Path::kInRoot:
                // The table is built before any fixture exists, so a row can hold only the part
                // after the root. The root is put in front here, and the result must resolve to
                // the same relative target as the plain spelling.
                request.requestedPath = fixture.root() + row.path;
                break;
            case Path::kOutside:
                request.requestedPath = fixture.outside() + row.path;
                break;
        }
        if (row.grant != Grant::kNone) {
            // Works on a row's own grant, so that expiring or revoking it leaves the following
            // rows with a valid one.
            WorkspaceGrant grant = fixture.grant();
            // Expiry equal to the evaluation time already counts as expired; the last valid second
            // is the one before it.
            if (row.grant == Grant::kExpired) grant.expiresUnix = kNow;
            if (row.grant == Grant::kRevoked) grant.revoked = true;
            request.workspace = grant;
        }
        const GuardDecision d = evaluate_guard_request(request, kNow, env);
        EXPECT_EQ(d.approvalClass, row.expected_class) << approval_class_name(d.approvalClass);
        EXPECT_EQ(d.admitted, row.admitted);
        // The reason is printed on a mismatch because it usually tells more than the code: several
        // path failures share PATH_BOUNDARY_DENIED and differ only in their text.
        EXPECT_EQ(d.reasonCode, row.code) << d.reason;
        if (!row.reason.empty()) {
            EXPECT_EQ(d.reason, row.reason);
        }
        EXPECT_EQ(d.policyVersion, 1u);
        // Follows from the class alone, not from whether a checkpoint was given: an admitted edit
        // with its checkpoint still says that it requires one.
        EXPECT_EQ(d.requiresCheckpoint, row.expected_class == R);
        // Also tied to the class, so protected paths and protected branches ask for a human even
        // when the operation is a plain read.
        EXPECT_EQ(d.requiresHumanApproval, row.expected_class == E);
        if (row.grant_context) {
            EXPECT_EQ(d.grantId, std::optional<std::string>("g1"));
            // Compared as text, so the fixture must hand out its root in canonical form. If its
            // temporary folder were reached through a link, this would fail although the decision
            // was right.
            EXPECT_EQ(d.canonicalRoot, std::optional<std::string>(fixture.root()));
        } else {
            EXPECT_FALSE(d.grantId.has_value());
            EXPECT_FALSE(d.canonicalRoot.has_value());
        }
        EXPECT_EQ(d.relativeTarget, row.relative);
        if (row.relative) {
            // The root's own relative name is ".", and its canonical target is the root without a
            // suffix. Joining the two as for other targets would give root/. instead, which is not
            // canonical.
            const std::string expected =
                *row.relative == "." ? fixture.root() : fixture.root() + "/" + *row.relative;
            EXPECT_EQ(d.canonicalTarget, std::optional<std::string>(expected));
        } else {
            EXPECT_FALSE(d.canonicalTarget.has_value());
        }
    }
}

TEST(GuardEvaluation, DecisionTable) {
    expect_decision_table(default_env());
}

TEST(GuardEvaluation, DecisionTableByTheComponentWalkAlone) {
    // Where no single lookup can refuse links, every path takes the walk;
    // the decisions are the same.
    testing::WalkOnlyEnv env;
    expect_decision_table(env);
}

TEST(GuardEvaluation, GrantChecksPrecedeThePath) {
    // An invalid grant wins over a path that would also be refused.
    GuardFixture fixture;
    // The fields are set by position: operation, capability, access, path, branch, checkpoint,
    // grant. The JSON reader's array form uses the same order. Taken alone, the path ../x would
    // give PATH_BOUNDARY_DENIED.
    GuardEvaluationRequest request{"read",         kRd, {}, std::string("../x"), {}, false,
                                   fixture.grant()};
    // The list is replaced, not extended, so repository.read is no longer named in it. The
    // expected answer is still an invalid grant rather than CAPABILITY_NOT_GRANTED: the wildcard
    // is refused while the grant is validated, before the capability is looked for.
    request.workspace->allowedCapabilities = {"*"};
    const auto d = evaluate_guard_request(request, kNow, default_env());
    EXPECT_EQ(d.reasonCode, "INVALID_WORKSPACE_GRANT");
    EXPECT_EQ(d.reason, "wildcard or empty capabilities are not admitted");
}

// A lookup the process had no descriptor for refuses the request, and the
// decision says so, whether it was the grant's root, a scope or the path
// asked for: such a refusal says nothing of the grant or the path. Every
// other failure of the same lookups stays the grant's or the path's.
TEST(GuardEvaluation, ALookupWithoutADescriptorIsMarkedAsTheProcesssOwnFailure) {
    GuardFixture fixture;
    struct Row {
        // "docs" is not on the way to the requested src/lib/util.cpp, yet its failure refuses the
        // request, because the grant's scopes are resolved before the path. "lib" is met only on
        // the requested path, so its failure gives the path's code.
        const char* failing;  // the name whose lookup fails
        // EMFILE means this process has reached its descriptor limit, ENFILE that the whole system
        // has; both set the flag. EACCES is the counterexample: the same names fail with the same
        // reason codes, but the flag stays false.
        int error;
        const char* code;
        bool outOfDescriptors;
    };
    const Row rows[] = {
        {"work", EMFILE, "INVALID_WORKSPACE_GRANT", true},
        {"docs", EMFILE, "INVALID_WORKSPACE_GRANT", true},
        {"docs", ENFILE, "INVALID_WORKSPACE_GRANT", true},
        {"lib", EMFILE, "PATH_BOUNDARY_DENIED", true},
        {"work", EACCES, "INVALID_WORKSPACE_GRANT", false},
        {"docs", EACCES, "INVALID_WORKSPACE_GRANT", false},
        {"lib", EACCES, "PATH_BOUNDARY_DENIED", false},
    };
    const GuardEvaluationRequest request{
        "read", kRd, {}, std::string("src/lib/util.cpp"), {}, false, fixture.grant()};
    for (const Row& row : rows) {
        // Names repeat across the rows, so the error number is part of the trace to tell them
        // apart.
        SCOPED_TRACE(std::string(row.failing) + " " + std::to_string(row.error));
        testing::FailingLookupEnv env(row.failing, row.error);
        const GuardDecision d = evaluate_guard_request(request, kNow, env);
        EXPECT_FALSE(d.admitted);
        EXPECT_EQ(d.reasonCode, row.code) << d.reason;
        EXPECT_EQ(d.outOfDescriptors, row.outOfDescriptors) << d.reason;
    }
    // The same request with working lookups. Its admission shows that the refusals above came from
    // the injected errors and not from the grant or the path.
    const GuardDecision d = evaluate_guard_request(request, kNow, default_env());
    EXPECT_TRUE(d.admitted) << d.reason;
    EXPECT_FALSE(d.outOfDescriptors);
}

TEST(GuardEvaluation, ExpiryIsJudgedAtTheGivenTime) {
    GuardFixture fixture;
    GuardEvaluationRequest request{"read", kRd, {}, std::string("src"), {}, false, fixture.grant()};
    // With expiry at 1,800,000,001 the request is admitted at 1,800,000,000 and refused one second
    // later. Only the time passed in differs between the two calls.
    request.workspace->expiresUnix = kNow + 1;
    EXPECT_TRUE(evaluate_guard_request(request, kNow, default_env()).admitted);
    EXPECT_EQ(evaluate_guard_request(request, kNow + 1, default_env()).reason,
              "workspace grant is expired");
}

TEST(GuardEvaluation, LinkSwappedAfterValidationIsSeenAtTheNextEvaluation) {
    // Every evaluation canonicalizes afresh: a folder replaced by a link
    // that leads out is refused from then on.
    GuardFixture fixture;
    GuardEvaluationRequest request{
        "read", kRd, {}, std::string("docs/readme.md"), {}, false, fixture.grant()};
    // Sets the starting point. If the file were refused already, the refusal after the swap would
    // prove nothing, so the test stops here.
    ASSERT_TRUE(evaluate_guard_request(request, kNow, default_env()).admitted);
    // The folder has to go first, because a link cannot be created under a name that is still
    // taken.
    std::filesystem::remove_all(fixture.root() + "/docs");
    fixture.make_link("docs", fixture.outside());
    // The scope "docs" itself now resolves outside: the grant is refused.
    const auto d = evaluate_guard_request(request, kNow, default_env());
    // The requested docs/readme.md would now lead outside as well, but the grant is validated
    // first, so the answer is INVALID_WORKSPACE_GRANT and not PATH_BOUNDARY_DENIED.
    EXPECT_EQ(d.reasonCode, "INVALID_WORKSPACE_GRANT");
    EXPECT_EQ(d.reason, "canonical path escapes the authorized workspace");
}

// Compares the complete text, so a renamed, added or dropped member shows up here. Unset values
// are written as null rather than left out, which lets a reader count on every key being there.
// The outOfDescriptors flag is not among the keys and so stays within the process.
TEST(GuardEvaluation, DecisionJsonCarriesAllMembersInKeyOrder) {
    const auto d = make_guard_decision(ApprovalClass::kForbidden, false, "EMPTY_OPERATION",
                                       "An operation name is required.");
    EXPECT_EQ(
        dump_compact(guard_decision_to_value(d)),
        "{\"admitted\":false,\"approvalClass\":\"FORBIDDEN\",\"canonicalRoot\":null,"
        "\"canonicalTarget\":null,\"grantId\":null,\"policyVersion\":1,"
        "\"reason\":\"An operation name is required.\",\"reasonCode\":\"EMPTY_OPERATION\","
        "\"relativeTarget\":null,\"requiresCheckpoint\":false,\"requiresHumanApproval\":false}");
}

TEST(GuardEvaluation, PathsBecomeTextOnlyInJson) {
    GuardDecision d =
        make_guard_decision(ApprovalClass::kAutomatic, true, "AUTOMATIC_ADMITTED", "r");
    // The byte 0xFF cannot occur in UTF-8, though a file name may hold it. The literal is split
    // because a hex escape takes in every hex digit that follows, so an adjoining "b" would become
    // part of the number.
    d.canonicalTarget = std::string(
        "/w/a\xff"
        "b");
    d.relativeTarget = std::string(
        "a\xff"
        "b");
    const auto value = guard_decision_to_value(d);
    // The bad byte turns into EF BF BD, the UTF-8 form of the replacement character U+FFFD. The
    // JSON text is therefore not a reliable way back to the file: different names can end up
    // looking the same.
    EXPECT_EQ(value["canonicalTarget"],
              "/w/a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(value["relativeTarget"],
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(*d.canonicalTarget, std::string("/w/a\xff"
                                              "b"));  // memory keeps the bytes
}

TEST(GuardEvaluation, OperationNames) {
    // Letters are lowered, digits are kept, and each run of other bytes becomes one underscore,
    // with none left at either end. " Git Status " thus gives git_status. The work is done on
    // bytes: the two bytes of an accented letter form a single run, so the result is a_b. A name
    // made of separators alone ends up empty, which the evaluator reports as EMPTY_OPERATION.
    const std::pair<const char*, const char*> cases[] = {
        {" Git Status ", "git_status"},
        {"git--status", "git_status"},
        {"GIT_STATUS", "git_status"},
        {"__read__", "read"},
        {"-_. ", ""},
        {"lint.check", "lint_check"},
        {"a\xC3\xA9"
         "b",
         "a_b"},
        {"x1-2", "x1_2"},
        {"\xE2\x80\x83read", "read"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_operation_name(in), out) << in;
}

TEST(GuardEvaluation, PolicyCatalogue) {
    const auto policy = describe_guard_policy();
    // The sizes are fixed on purpose, so adding or moving an operation between classes cannot pass
    // unnoticed. The loops below would accept a name moved to another list as long as the
    // classifier agreed with it.
    EXPECT_EQ(policy.forbiddenOperations.size(), 19u);
    EXPECT_EQ(policy.explicitOperations.size(), 10u);
    EXPECT_EQ(policy.reversibleOperations.size(), 9u);
    EXPECT_EQ(policy.automaticOperations.size(), 11u);
    // The first and last names also pin the order of the lists, which the policy's JSON hands on:
    // its automatic list must start with "read".
    EXPECT_EQ(policy.forbiddenOperations.front(), "format_drive");
    EXPECT_EQ(policy.automaticOperations.back(), "dependency_audit_readonly");
    // Every catalogue name classifies into its own list and no other.
    for (const auto& n : policy.forbiddenOperations)
        EXPECT_EQ(classify_operation(n), OperationKind::kForbidden);
    for (const auto& n : policy.explicitOperations)
        EXPECT_EQ(classify_operation(n), OperationKind::kExplicitApproval);
    for (const auto& n : policy.reversibleOperations)
        EXPECT_EQ(classify_operation(n), OperationKind::kReversible);
    for (const auto& n : policy.automaticOperations)
        EXPECT_EQ(classify_operation(n), OperationKind::kAutomatic);
    const std::string text = dump_compact(guard_policy_to_value(policy));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix. The long remainder of the lists is not compared.
    EXPECT_EQ(text.rfind("{\"approvalClasses\":[\"AUTOMATIC\",\"REVERSIBLE\",\"EXPLICIT_APPROVAL\","
                         "\"FORBIDDEN\"],"
                         "\"automaticOperations\":[\"read\",",
                         0),
              0u);
}

TEST(GuardEvaluationRequestReader, Table) {
    struct Case {
        const char* text;
        std::string error;  // empty: accepted
    };
    // A request may be an object or an array in field order. The first two fields are required and
    // the others may be missing, so ["read","c"] passes, ["read"] has invalid length 1, and eight
    // elements are too many. Access is accepted as a name or as a map with that one name and null.
    // Null stands for "not given" in access, requestedPath, branch and workspace, but is refused
    // for checkpointPresent, which must be a boolean if present. Unknown keys are ignored in
    // objects.
    const Case cases[] = {
        {R"({"operation":"read","capability":"c"})", ""},
        {R"({"operation":"read","capability":"c","access":"WRITE"})", ""},
        {R"({"operation":"read","capability":"c","access":{"WRITE":null}})", ""},
        {R"({"operation":"read","capability":"c","access":null,"requestedPath":null,"branch":null,"workspace":null})",
         ""},
        {R"({"operation":"read","capability":"c","extra":{"deep":[1]}})", ""},
        {R"(["read","c"])", ""},
        {R"(["read","c","READ","p","b",true,null])", ""},
        {R"({"capability":"c"})", "missing field `operation`"},
        {R"({"operation":"read"})", "missing field `capability`"},
        {R"({"operation":1,"capability":"c"})", "invalid type: integer `1`, expected a string"},
        {R"({"operation":"read","capability":"c","access":{}})",
         "invalid value: map, expected map with a single key"},
        {R"({"operation":"read","capability":"c","access":{"READ":null,"WRITE":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"operation":"read","capability":"c","access":{"READ":true}})",
         "invalid type: boolean `true`, expected unit"},
        {R"({"operation":"read","capability":"c","access":{"Read":null}})",
         "unknown variant `Read`, expected one of `READ`, `WRITE`"},
        {R"({"operation":"read","capability":"c","access":"Read"})",
         "unknown variant `Read`, expected one of `READ`, `WRITE`"},
        {R"({"operation":"read","capability":"c","access":1})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"operation":"read","capability":"c","access":["READ"]})",
         "invalid type: sequence, expected string or map"},
        {R"({"operation":"read","capability":"c","checkpointPresent":null})",
         "invalid type: null, expected a boolean"},
        {R"({"operation":"read","capability":"c","requestedPath":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"operation":"read","capability":"c","workspace":"w"})",
         "invalid type: string \"w\", expected struct WorkspaceGrant"},
        {R"(["read"])", "invalid length 1, expected struct GuardEvaluationRequest with 7 elements"},
        {R"(["read","c",null,null,null,false,null,1])",
         "invalid length 8, expected fewer elements in array"},
        {R"("read")", "invalid type: string \"read\", expected struct GuardEvaluationRequest"},
    };
    for (const auto& c : cases) {
        auto value = parse_strict_json(c.text);
        // Every case has to be well-formed JSON, so that the error compared below comes from
        // reading the request and not from parsing the text.
        ASSERT_TRUE(value.has_value()) << c.text;
        auto request = parse_guard_evaluation_request(*value);
        if (c.error.empty()) {
            // The message is evaluated only if the check fails, so error() is not called on a
            // request that was accepted.
            EXPECT_TRUE(request.has_value()) << c.text << ": " << request.error();
        } else {
            // Ends the test if a bad request was accepted, because there would be no error to read
            // on the next line.
            ASSERT_FALSE(request.has_value()) << c.text;
            EXPECT_EQ(request.error(), c.error) << c.text;
        }
    }
    // Repeated keys as the wire reader notes them: one of the seven is
    // refused before anything else; a repeated unknown key is skipped like
    // its value.
    struct Repeat {
        // Repeated names are passed beside the value, since a parsed object holds just one entry
        // per key and can no longer show that a key came twice.
        std::vector<std::string> keys;
        std::string error;
    };
    const Repeat repeats[] = {
        {{"operation"}, "duplicate field `operation`"},
        {{"extra", "workspace"}, "duplicate field `workspace`"},
        {{"checkpointPresent"}, "duplicate field `checkpointPresent`"},
        {{"extra"}, ""},
    };
    // The object contains neither workspace nor checkpointPresent, yet those rows are refused: the
    // list of repeated names alone decides it. The two names in {"extra", "workspace"} show that
    // an unknown one is passed over and the search goes on.
    auto object = parse_strict_json(R"({"operation":"read","capability":"c","extra":1})");
    for (const auto& r : repeats) {
        auto request = parse_guard_evaluation_request(*object, r.keys);
        if (r.error.empty()) {
            EXPECT_TRUE(request.has_value()) << r.keys.front();
        } else {
            ASSERT_FALSE(request.has_value()) << r.error;
            EXPECT_EQ(request.error(), r.error);
        }
    }

    auto value =
        parse_strict_json(R"({"operation":"read","capability":"c","access":{"WRITE":null}})");
    // The table above only proves that the map form is accepted. This checks that its key is
    // really taken as the access mode and not dropped.
    EXPECT_EQ(parse_guard_evaluation_request(*value)->access, std::optional(AccessMode::kWrite));
}

}  // namespace
}  // namespace kelvra
