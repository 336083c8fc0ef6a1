// "guard.evaluate" through a real kelvra-ai-core: requests whose text the
// parsed value alone cannot show (repeated keys), and path resolution
// against a real tree with links, long paths and folders the Core cannot
// search.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/needs_root.h"
#include "e2e/core_fixture_support.h"
#include "protocol/crypto.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends "guard.evaluate" requests to a running Core and checks the decision, the resolved target
// and, for repeated keys, the audit record. The first fixture starts the Core in SetUp and its
// test writes request lines by hand. The second only builds a folder tree with links, because its
// tests still add deep or locked folders before they start the Core. Path cases are rows of
// PathCase that expect_decisions sends one by one through the shared CoreFixture. NobodyCore
// replaces the fixture's own start where the Core must run without root's rights.
class GuardMethodsTest : public CoreMethodTest {
  protected:
    void SetUp() override {
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
        ASSERT_TRUE(core_.start());
    }

    // SetUp creates the root and its src folder before the Core starts, so both scopes exist on
    // disk. The test puts this grant into its requests as text.
    json grant() const {
        return json{{"schemaVersion", 1},
                    {"grantId", "g1"},
                    {"root", workspace_},
                    {"readablePaths", {"src"}},
                    {"writablePaths", {"src"}},
                    {"allowedCapabilities", {"repository.read", "repository.write"}}};
    }
};

TEST_F(GuardMethodsTest, ARepeatedRequestKeyIsRefusedAndRecorded) {
    // The parsed value would hold only the later "read"; the text names a
    // forbidden operation first.
    const std::string workspace = dump_compact(grant());
    struct Case {
        // Kept as raw text because a json object holds one value per key and would lose the repeat
        // before it was sent.
        std::string params;
        std::string error;  // empty: answered with a decision
    };
    // The second case repeats two keys, and the error names requestedPath, whose repeat comes
    // first in the text. The third repeats "note" and still gets a decision, so a repeat of that
    // key does not refuse the request.
    const Case cases[] = {
        {R"({"operation":"force_push","capability":"repository.read","operation":"read",)"
         R"("requestedPath":"src","workspace":)" +
             workspace + "}",
         "duplicate field `operation`"},
        {R"({"operation":"read","capability":"repository.read","requestedPath":"src",)"
         R"("workspace":)" +
             workspace + R"(,"requestedPath":"../..","workspace":null})",
         "duplicate field `requestedPath`"},
        {R"({"operation":"read","capability":"repository.read","note":1,"note":2,)"
         R"("requestedPath":"src","workspace":)" +
             workspace + "}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // The count taken before the request is also the index of the record it adds: with 4
        // records before, the new one is records[4] and the size must be 5.
        const std::size_t before = audit_records().size();
        // The line is joined by hand, with its closing newline, so the repeated keys reach the
        // Core exactly as written.
        const std::string line = R"({"id":"dup","token":")" + core_.token() +
                                 R"(","method":"guard.evaluate","params":)" + c.params + "}\n";
        const CoreResponse response = parse_reply(core_.exchange_raw(line));
        auto records = audit_records();
        ASSERT_EQ(records.size(), before + 1);
        const json& record = records[before];
        EXPECT_EQ(record["eventType"], "GUARD_DECISION");
        if (c.error.empty()) {
            ASSERT_TRUE(response.ok);
            EXPECT_EQ((*response.result)["reasonCode"], "AUTOMATIC_ADMITTED");
            continue;
        }
        // Must stop the test here, since the checks below dereference the error, which a
        // successful reply need not carry.
        ASSERT_FALSE(response.ok) << dump_compact(response.result.value_or(json()));
        EXPECT_EQ(response.error->code, "INVALID_GUARD_REQUEST");
        EXPECT_EQ(response.error->message, c.error);
        EXPECT_EQ(record["decision"], "DENY");
        EXPECT_EQ(record["reasonCode"], "INVALID_GUARD_REQUEST");
        // The record holds a hash of the error message, so changing the wording of the message
        // changes this value too.
        EXPECT_EQ(record["evidenceSha256"], sha256_hex(c.error));
    }
}

// ---- path resolution ----------------------------------------------------------

constexpr uid_t kNobody = 65534;

// One request and the decision expected for it. An empty reason skips that check, but an empty
// relative is itself checked: relativeTarget must then be null.
struct PathCase {
    const char* label;
    std::string operation;
    std::string path;
    std::string code;
    std::string reason;    // empty: not checked
    std::string relative;  // expected relativeTarget; empty: none
};

// Sends each case as "guard.evaluate" with a checkpoint present and checks
// the decision.
void expect_decisions(CoreFixture& core, const nlohmann::json& workspace,
                      const std::vector<PathCase>& cases) {
    // A failed ASSERT returns from this helper only: the remaining cases are skipped, while the
    // calling test carries on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The capability is repository.write for the reads too, so the rows differ only in
        // operation and path.
        const CoreResponse r = core.call("guard.evaluate", {{"operation", c.operation},
                                                            {"capability", "repository.write"},
                                                            {"requestedPath", c.path},
                                                            {"checkpointPresent", true},
                                                            {"workspace", workspace}});
        // A denial is still a successful reply that carries a reasonCode, so a reply that is not
        // ok means the request itself was refused.
        ASSERT_TRUE(r.ok) << (r.error ? r.error->message : "");
        const json& d = *r.result;
        EXPECT_EQ(d["reasonCode"], c.code) << d["reason"];
        if (!c.reason.empty()) {
            EXPECT_EQ(d["reason"], c.reason);
        }
        if (c.relative.empty()) {
            EXPECT_TRUE(d["relativeTarget"].is_null()) << d["relativeTarget"];
        } else {
            EXPECT_EQ(d["relativeTarget"], c.relative);
        }
    }
}

const std::string kEscape = "canonical path escapes the authorized workspace";

class GuardPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Canonical, so a link somewhere above the data folder cannot make the root differ from
        // the resolved paths below it.
        base_ = fs::canonical(core_.localappdata()).string();
        root_ = base_ + "/workspace";
        outside_ = base_ + "/outside";
        fs::create_directories(root_ + "/src/secret");
        fs::create_directories(outside_);
        std::ofstream(outside_ + "/x.txt") << "outside";
        std::ofstream(root_ + "/src/secret/token.txt") << "secret";
        std::ofstream(root_ + "/src/main.cpp") << "main";
        // The three links cover a folder outside the root, a protected folder inside it and a
        // single file outside. Both outside targets exist, so a denial cannot come from a dangling
        // link.
        fs::create_symlink(outside_, root_ + "/src/link_out");
        fs::create_symlink(root_ + "/src/secret", root_ + "/src/link_secret");
        fs::create_symlink(outside_ + "/x.txt", root_ + "/src/link_file_out");
    }

    // src/secret lies inside the writable src scope, so a path that resolves there is covered by
    // both, and the cases expect the protected scope to win.
    json workspace() const {
        return json{{"schemaVersion", 1},
                    {"grantId", "g1"},
                    {"root", root_},
                    {"readablePaths", {"src"}},
                    {"writablePaths", {"src"}},
                    {"protectedPaths", {"src/secret"}},
                    {"allowedCapabilities", {"repository.read", "repository.write"}}};
    }

    CoreFixture core_;
    std::string base_;
    std::string root_;
    std::string outside_;
};

TEST_F(GuardPathTest, LinksAtTheEndAndBeyondThePathLimitAreResolved) {
    // 22 folders of 200 bytes: everything below them lies past the 4096
    // bytes a single system call accepts.
    const std::string deep = "src/" + make_deep_folders(root_ + "/src", std::string(200, 'd'), 22);
    // The 22 names and the 21 slashes between them already make 4421 bytes, before the root is
    // added. The check keeps the test meaningful if the names or their number are changed.
    ASSERT_GT((root_ + "/" + deep).size(), 4096u);
    // The entries are made relative to the open folder, because their full path is too long to
    // pass to the system. A failed ASSERT in the lambda leaves only the lambda.
    at_folder(root_, deep, [&](int fd) {
        ASSERT_EQ(::symlinkat(outside_.c_str(), fd, "link_out"), 0);
        ASSERT_EQ(::symlinkat((root_ + "/src/secret").c_str(), fd, "link_secret"), 0);
        const int file = ::openat(fd, "file.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
    });
    // Started only now, so the whole tree is in place before the Core answers its first request.
    ASSERT_TRUE(core_.start());
    // Longer than the 255 bytes common Linux file systems allow for one name, while the whole path
    // stays short, so this case meets the name limit and not the path limit.
    const std::string long_name(300, 'n');
    expect_decisions(
        core_, workspace(),
        {
            {"link at the end out of the root", "read", "src/link_out", "PATH_BOUNDARY_DENIED",
             kEscape, ""},
            {"link to a file outside", "source_edit", "src/link_file_out", "PATH_BOUNDARY_DENIED",
             kEscape, ""},
            {"new file behind a link out", "create_file", "src/link_out/new.txt",
             "PATH_BOUNDARY_DENIED", kEscape, ""},
            {"link at the end to a protected scope", "source_edit", "src/link_secret",
             "PROTECTED_PATH_APPROVAL_REQUIRED", "", "src/secret"},
            {"long path, existing file", "read", deep + "/file.txt", "AUTOMATIC_ADMITTED", "",
             deep + "/file.txt"},
            {"long path, edit", "source_edit", deep + "/file.txt", "REVERSIBLE_ADMITTED", "",
             deep + "/file.txt"},
            {"long path, new file", "create_file", deep + "/new/deeper.txt", "REVERSIBLE_ADMITTED",
             "", deep + "/new/deeper.txt"},
            {"long path, link out at the end", "read", deep + "/link_out", "PATH_BOUNDARY_DENIED",
             kEscape, ""},
            {"long path, through a link out", "source_edit", deep + "/link_out/x.txt",
             "PATH_BOUNDARY_DENIED", kEscape, ""},
            {"long path, new file through a link out", "create_file", deep + "/link_out/new.txt",
             "PATH_BOUNDARY_DENIED", kEscape, ""},
            {"long path, link to a protected scope", "source_edit", deep + "/link_secret/token.txt",
             "PROTECTED_PATH_APPROVAL_REQUIRED", "", "src/secret/token.txt"},
            {"absolute long path through a link out", "read",
             root_ + "/" + deep + "/link_out/x.txt", "PATH_BOUNDARY_DENIED", kEscape, ""},
            {"name longer than a folder entry may be", "create_file", "src/" + long_name + "/x",
             "PATH_BOUNDARY_DENIED", "cannot canonicalize path: " + system_error_text(ENAMETOOLONG),
             ""},
        });
}

// A Core running as `nobody`, on a data folder handed to that user.
class NobodyCore {
  public:
    // Holds only a reference, so the fixture must outlive this object.
    explicit NobodyCore(CoreFixture& core) : core_(core) {}
    // Ends a Core that a failed assertion left running. The test for a positive pid matters: kill
    // with -1 would signal every process the caller is allowed to signal.
    ~NobodyCore() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    ::testing::AssertionResult start() {
        pid_ = ::fork();
        // Until the exec, the child is a copy of the test process, so it leaves through _exit,
        // which skips the exit handlers and buffered output inherited from the parent.
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The order is fixed: groups and gid go first, because after setuid the process no
            // longer has the right to change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(3);
            }
            ::setenv("LOCALAPPDATA", core_.localappdata().c_str(), 1);
            const std::string binary = core_binary_path();
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(4);
        }
        if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
        // A bound that only a hang reaches.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended.
            // The child is then reaped, so pid_ is cleared to keep the destructor from signalling
            // a number that may be in use again. The status shown is the raw wait status: _exit(3)
            // appears as 768.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return ::testing::AssertionFailure() << "the Core ended with status " << status;
            }
            // Waits for the descriptor file before making a call, and counts the Core as started
            // only once it answers.
            if (core_.read_file("runtime/descriptor.json") && core_.call("core.health").ok) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // pid_ stays set here, so the destructor ends the Core that never began to serve.
        return ::testing::AssertionFailure() << "the Core did not start serving";
    }

    // Returns the exit code, or -1 if the shutdown call was refused or a signal ended the Core.
    // After a refusal pid_ stays set and the destructor cleans up.
    int stop() {
        if (!core_.call("core.shutdown").ok) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    CoreFixture& core_;
    // Positive only while there is a child still to be reaped; -1 before the start, after a failed
    // fork and after the child has been waited for.
    pid_t pid_ = -1;
};

TEST_F(GuardPathTest, AFolderTheCoreCannotSearchHidesNothing) {
    KELVRA_SKIP_UNLESS_ROOT("run the Core as another user");
    // Everything but `locked` belongs to the Core's user; `locked` is
    // root's alone, so the Core can see it but not look inside.
    fs::create_directories(root_ + "/src/locked");
    // Both links are made before the folder is locked. Their targets are outside the root and
    // protected, yet the cases below expect neither to be reported.
    fs::create_symlink(outside_, root_ + "/src/locked/link_out");
    fs::create_symlink(root_ + "/src/secret", root_ + "/src/locked/link_secret");
    // The iterator does not follow links to folders, and lchown changes a link itself and not its
    // target. The outside folder lies under base_ too, so it also goes to the Core's user and
    // `locked` remains the one obstacle.
    for (const auto& entry : fs::recursive_directory_iterator(base_)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    // The iterator yields what is inside base_ but not base_ itself.
    ASSERT_EQ(::lchown(base_.c_str(), kNobody, kNobody), 0);
    // Must come after the loop, which has just given this folder away along with the rest.
    ASSERT_EQ(::lchown((root_ + "/src/locked").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((root_ + "/src/locked").c_str(), 0700), 0);

    // Declared inside the test, so it is destroyed before the fixture whose folder it runs on.
    NobodyCore core(core_);
    ASSERT_TRUE(core.start());
    const std::string denied = "cannot canonicalize path: " + system_error_text(EACCES);
    // Resolving `locked` itself needs search rights only on its parents, so reading it is
    // admitted. Anything below it is denied with the access error, even a plain new file, and not
    // with the escape or protected answer its link would otherwise give.
    expect_decisions(
        core_, workspace(),
        {
            {"read through a link out", "read", "src/locked/link_out/x.txt", "PATH_BOUNDARY_DENIED",
             denied, ""},
            {"edit through a link to a protected scope", "source_edit",
             "src/locked/link_secret/token.txt", "PATH_BOUNDARY_DENIED", denied, ""},
            {"new file through a link out", "create_file", "src/locked/link_out/new.txt",
             "PATH_BOUNDARY_DENIED", denied, ""},
            {"new file in the folder", "create_file", "src/locked/new.txt", "PATH_BOUNDARY_DENIED",
             denied, ""},
            {"the folder itself", "read", "src/locked", "AUTOMATIC_ADMITTED", "", "src/locked"},
            {"a searchable file beside it", "source_edit", "src/main.cpp", "REVERSIBLE_ADMITTED",
             "", "src/main.cpp"},
        });
    // A scope behind it refuses the grant itself.
    json grant = workspace();
    // Only this scope is added to a grant that otherwise matches the one used above, so the
    // refusal comes from the scope that cannot be resolved.
    grant["writablePaths"].push_back("src/locked/link_out");
    const CoreResponse r = core_.call("guard.workspace.validate", {{"grant", grant}});
    // Unlike a denied path in "guard.evaluate", this comes back as an error reply and not as a
    // decision.
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "INVALID_WORKSPACE_GRANT");
    EXPECT_EQ(r.error->message, denied);
    // Stopped explicitly, so that the exit code is checked; the destructor would only kill the
    // process.
    EXPECT_EQ(core.stop(), 0);
}

}  // namespace
}  // namespace kelvra::testing
