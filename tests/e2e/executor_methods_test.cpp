// Executor sessions, the task lifecycle moves and the context reads through a
// real kelvra-ai-core: claim, heartbeat, release, expiry and cancellation;
// file reads, searches and git reads inside a real workspace and repository;
// a hostile repository and a hanging git.

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "common/needs_root.h"
#include "e2e/core_fixture_support.h"
#include "executor/git_reader.h"
#include "protocol/crypto.h"
#include "protocol/text.h"

extern char** environ;

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

void write_script(const std::string& path, const std::string& body) {
    write_bytes(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Runs a command line through /bin/sh in `folder`; fails the test on error.
void sh(const std::string& folder, const std::string& command) {
    const std::string line = "cd '" + folder + "' && ( " + command + " ) >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

std::string git_cmd(const std::string& args) {
    return "git -c user.name=T -c user.email=t@example.invalid -c init.defaultBranch=main "
           "-c commit.gpgSign=false " +
           args;
}

std::size_t lines_in(const std::string& text) {
    if (text.empty()) return 0;
    std::size_t n = 1;
    for (char c : text) n += c == '\n';
    return text.back() == '\n' ? n - 1 : n;
}

class ExecutorMethodsTest : public CoreMethodTest {
  protected:
    void SetUp() override {
        workspace_ = fs::canonical(core_.localappdata()).string() + "/workspace";
        outside_ = fs::canonical(core_.localappdata()).string() + "/outside";
        fs::create_directories(workspace_);
        fs::create_directories(outside_);
    }

    void start() {
        ASSERT_TRUE(core_.start());
        stage_grant();
    }

    // Grant g1 (pending, revision 1): the whole of `root` (the workspace
    // when empty) readable.
    void stage_grant(const std::string& root = "", const json& protected_paths = json::array()) {
        ok("guard.grant.stage", {{"grant",
                                  {{"schemaVersion", 1},
                                   {"grantId", "g1"},
                                   {"root", root.empty() ? workspace_ : root},
                                   {"readablePaths", {"."}},
                                   {"protectedPaths", protected_paths},
                                   {"allowedCapabilities", {"repository.read"}}}}});
    }

    void activate_grant() { approve("GRANT_ACTIVATE", "g1", 1); }

    void create_task(const std::string& id, std::uint64_t grant_revision = 2) {
        ok("task.create", {{"task",
                            {{"taskId", id},
                             {"title", "Read the sources"},
                             {"objective", "Look around"},
                             {"grantId", "g1"},
                             {"grantRevision", grant_revision},
                             {"requestedCapabilities", {"repository.read"}}}}});
    }

    // A READY task at revision 2 (created, then admitted).
    void ready_task(const std::string& id) {
        create_task(id);
        ok("task.lifecycle.ready", {{"taskId", id}, {"expectedRevision", 1}});
    }

    struct Run {
        std::string taskId;
        std::string sessionId;
        std::uint64_t revision = 0;  // the RUNNING revision
    };

    // A READY task, claimed and moved to RUNNING.
    Run running_task(const std::string& id) {
        ready_task(id);
        json claim = ok("executor.session.claim", {{"taskId", id}, {"expectedRevision", 2}});
        const std::string session = claim.value("sessionId", "");
        ok("task.lifecycle.running",
           {{"taskId", id}, {"expectedRevision", 2}, {"sessionId", session}});
        return Run{id, session, 3};
    }

    // Running tasks "t1", "t2", ... for a test that reads many times: a
    // fresh one once the current one is 5 s old, well within the session's
    // 15 s lease.
    TakenByAge<Run> live_runs() {
        return TakenByAge<Run>([this](int n) { return running_task("t" + std::to_string(n)); }, 5s);
    }

    json context(const Run& run, json extra = json::object()) const {
        extra["taskId"] = run.taskId;
        extra["expectedRevision"] = run.revision;
        extra["sessionId"] = run.sessionId;
        return extra;
    }

    // Each read of a repository `owners_repository` made answers as plain
    // git reads it: the changed file, its new line, the commit.
    void expect_reads_as_git(TakenByAge<Run>& live) {
        for (const std::string mode : {"STATUS", "DIFF", "LOG"}) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            ASSERT_TRUE(r.ok) << mode << ": " << r.error->code << " " << r.error->message;
            const std::string output = (*r.result)["output"];
            const std::string expected = mode == "STATUS" ? " M a.txt\n"
                                         : mode == "DIFF" ? "+changed\n"
                                                          : "\tfirst";
            EXPECT_NE(output.find(expected), std::string::npos) << mode << ": " << output;
        }
    }

    // While another user runs `racer(stop)` in `folder` (it ends once the
    // file `stop` exists), the executor reads the log `reads` times: every
    // read is answered, and none shows the other repository.
    void expect_no_log_shows_outside_while(
        const std::string& folder, const std::function<std::string(const std::string&)>& racer,
        int reads);

    // Starts the Core with the test program `stand_in` as the only git on
    // its PATH (as <outside>/bin/git), and activates grant g1.
    ::testing::AssertionResult start_with_git_stand_in(const std::string& stand_in) {
        const std::string folder = outside_ + "/bin";
        fs::create_directories(folder);
        fs::copy_file(std::string(KELVRA_BIN_DIR) + "/" + stand_in, folder + "/git");
        const char* old_path = std::getenv("PATH");
        const std::string saved = old_path ? old_path : "";
        ::setenv("PATH", (folder + ":" + saved).c_str(), 1);
        const auto started = core_.start();
        ::setenv("PATH", saved.c_str(), 1);
        if (!started) return started;
        stage_grant();
        activate_grant();
        core_.set_io_timeout(120s);
        return ::testing::AssertionSuccess();
    }

    // Whether `path` exists, waiting for it with a bound only a hang reaches.
    static bool appears(const std::string& path) {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(path) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        return fs::exists(path);
    }

    std::vector<json> audit_of(const std::string& event_type) const {
        std::vector<json> out;
        for (auto& r : audit_records()) {
            if (r.value("eventType", "") == event_type) out.push_back(r);
        }
        return out;
    }

    std::string outside_;
};

// The git child's read fence as the Core finds it: on (Landlock), or off,
// as in a container whose system-call filter answers EPERM to Landlock.
// Without it the checks before each run are all that hold git to the root,
// so what git reads is run both ways.
enum class ReadFence { kOn, kOff };

const std::string& no_landlock_launcher() {
    static const std::string path = std::string(KELVRA_BIN_DIR) + "/kelvra-test-no-landlock";
    return path;
}

class GitFenceModesTest : public ExecutorMethodsTest,
                          public ::testing::WithParamInterface<ReadFence> {
  protected:
    // Before the Core starts.
    void in_fence_mode(CoreFixture& core) const {
        if (GetParam() == ReadFence::kOff) core.run_through({no_landlock_launcher()});
    }
    void SetUp() override {
        ExecutorMethodsTest::SetUp();
        in_fence_mode(core_);
    }
    // The mode asked for is the one the Core logged, once git ran.
    void expect_fence_as_asked(const CoreFixture& core) const {
        const std::string wanted =
            GetParam() == ReadFence::kOn ? "GIT_READ_FENCE\ton" : "GIT_READ_FENCE\toff";
        std::size_t logged = 0;
        for (const std::string& line : core.log_lines()) {
            if (line.find("GIT_READ_FENCE") == std::string::npos) continue;
            ++logged;
            EXPECT_NE(line.find(wanted), std::string::npos) << line;
        }
        EXPECT_GT(logged, 0u);
    }
    void TearDown() override {
        if (fixtureCoreRuns_) expect_fence_as_asked(core_);
    }
    bool fixtureCoreRuns_ = true;  // else the test starts Cores of its own
};

INSTANTIATE_TEST_SUITE_P(ReadFence, GitFenceModesTest,
                         ::testing::Values(ReadFence::kOn, ReadFence::kOff),
                         [](const ::testing::TestParamInfo<ReadFence>& info) {
                             return info.param == ReadFence::kOn ? std::string("On")
                                                                 : std::string("Off");
                         });

TEST_F(ExecutorMethodsTest, ClaimHeartbeatReleaseAndTheSessionIdentity) {
    start();
    activate_grant();
    create_task("t1");
    EXPECT_EQ(fails("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 1}}).code,
              "EXECUTOR_SESSION_REQUIRES_READY");
    ok("task.lifecycle.ready", {{"taskId", "t1"}, {"expectedRevision", 1}});
    EXPECT_EQ(fails("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 1}}),
              (CoreError{"TASK_REVISION_CONFLICT", "TASK_REVISION_CONFLICT expected=1 actual=2"}));

    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    json claim = ok("executor.session.claim", {{"taskId", " t1 "}, {"expectedRevision", 2}});
    const std::string sid = claim["sessionId"];
    ASSERT_EQ(sid.size(), 36u);
    const json session = claim["session"];
    EXPECT_EQ(session["taskId"], "t1");
    EXPECT_EQ(session["taskRevision"], 2);
    EXPECT_FALSE(session.contains("sessionId"));
    const std::uint64_t acquired = session["acquiredUnix"];
    EXPECT_GE(acquired, before);
    EXPECT_EQ(session["expiresUnix"], acquired + 15);
    EXPECT_EQ(claim["admissionExpiresUnix"], acquired + 10);
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}})["revision"], 2) << "a claim changes no task";
    EXPECT_EQ(fails("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 2}}).code,
              "EXECUTOR_SESSION_OWNED");
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 1);

    // The same identifier in its other forms.
    std::string simple;
    for (char c : sid) {
        if (c != '-') simple.push_back(static_cast<char>(std::toupper(c)));
    }
    json beat = ok("executor.session.heartbeat",
                   {{"taskId", "t1"}, {"taskRevision", 2}, {"sessionId", simple}});
    EXPECT_EQ(beat["taskId"], "t1");
    EXPECT_FALSE(beat.contains("sessionId"));
    ok("executor.session.heartbeat",
       {{"taskId", "t1"}, {"taskRevision", 2}, {"sessionId", "{" + sid + "}"}});
    EXPECT_EQ(fails("executor.session.heartbeat",
                    {{"taskId", "t1"}, {"taskRevision", 2}, {"sessionId", sid.substr(1)}}),
              (CoreError{"INVALID_EXECUTOR_SESSION_ID", "invalid executor session identity"}));
    const std::string foreign = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(fails("executor.session.heartbeat",
                    {{"taskId", "t1"}, {"taskRevision", 2}, {"sessionId", foreign}}),
              (CoreError{"EXECUTOR_SESSION_OWNER_MISMATCH", "EXECUTOR_SESSION_OWNER_MISMATCH"}));
    EXPECT_EQ(
        fails("executor.session.release", {{"taskId", std::string(201, 't')}, {"sessionId", sid}}),
        (CoreError{"EXECUTOR_SESSION_RELEASE_FAILED", "invalid executor session taskId"}));
    json released =
        ok("executor.session.release", {{"taskId", "t1"}, {"sessionId", "urn:uuid:" + sid}});
    EXPECT_EQ(released["released"], true);
    EXPECT_EQ(released["session"]["taskId"], "t1");
    EXPECT_EQ(fails("executor.session.release", {{"taskId", "t1"}, {"sessionId", sid}}).code,
              "EXECUTOR_SESSION_NOT_FOUND");
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 0);
    EXPECT_EQ(ok("executor.session.policy")["policy"]["leaseSeconds"], 15);

    // The bearer credential never reaches the log or the journal.
    for (const std::string& line : core_.log_lines()) {
        EXPECT_EQ(line.find(sid), std::string::npos) << line;
    }
    auto journal = core_.read_file("audit/security-audit.jsonl").value_or("");
    EXPECT_EQ(journal.find(sid), std::string::npos);
}

TEST_F(ExecutorMethodsTest, ParameterErrorsComeFirstInTableOrder) {
    start();
    struct Case {
        const char* method;
        json params;
        CoreError error;
    } cases[] = {
        {"executor.session.claim", nullptr, {"INVALID_TASK_ID", "params.taskId is required"}},
        {"executor.session.claim",
         {{"taskId", "t"}, {"expectedRevision", -1}},
         {"INVALID_TASK_REVISION", "params.expectedRevision is required"}},
        {"executor.session.heartbeat",
         {{"taskId", "t"}, {"expectedRevision", 1}, {"sessionId", "x"}},
         {"INVALID_TASK_REVISION", "params.taskRevision is required"}},
        {"executor.session.release",
         {{"taskId", "t"}, {"sessionId", 5}},
         {"INVALID_EXECUTOR_SESSION_ID", "params.sessionId is required"}},
        {"executor.session.cancel.observe",
         {{"taskId", "missing"}, {"sessionId", "nope"}},
         {"INVALID_EXECUTOR_SESSION_ID", "invalid executor session identity"}},
        {"executor.context.file.read",
         {{"taskId", "t"}, {"expectedRevision", 3}, {"sessionId", "bad"}},
         {"INVALID_EXECUTOR_READ_PATH", "params.path is required"}},
        {"executor.context.search",
         {{"taskId", "t"}, {"expectedRevision", 3}, {"sessionId", "bad"}, {"query", " \t "}},
         {"INVALID_EXECUTOR_SEARCH_QUERY", "search query must contain 1 to 256 bytes"}},
        {"executor.context.search",
         {{"taskId", "t"},
          {"expectedRevision", 3},
          {"sessionId", "bad"},
          {"query", " " + std::string(257, 'q') + " "}},
         {"INVALID_EXECUTOR_SEARCH_QUERY", "search query must contain 1 to 256 bytes"}},
        {"executor.context.search",
         {{"taskId", "t"}, {"expectedRevision", 3}, {"sessionId", "bad"}, {"query", "x"}},
         {"INVALID_EXECUTOR_SESSION_ID", "invalid executor session identity"}},
        {"executor.context.git.read",
         {{"taskId", "t"}, {"expectedRevision", 3}, {"sessionId", "bad"}},
         {"INVALID_EXECUTOR_GIT_MODE", "params.mode is required"}},
        {"executor.context.snapshot",
         {{"taskId", "missing"},
          {"expectedRevision", 3},
          {"sessionId", "00000000000000000000000000000000"}},
         {"TASK_NOT_FOUND", "task was not found"}},
        {"task.lifecycle.running",
         {{"taskId", "t"}, {"expectedRevision", 2}},
         {"INVALID_EXECUTOR_SESSION_ID", "params.sessionId is required"}},
        {"task.lifecycle.ready", {{"taskId", 7}}, {"INVALID_TASK_ID", "params.taskId is required"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fails(c.method, c.params), c.error) << c.method << " " << c.params.dump();
    }
    // A 256-byte query passes the parameter checks (and then meets the task).
    EXPECT_EQ(fails("executor.context.search", {{"taskId", "t"},
                                                {"expectedRevision", 3},
                                                {"sessionId", "00000000000000000000000000000000"},
                                                {"query", std::string(256, 'q')}})
                  .code,
              "TASK_NOT_FOUND");
}

TEST_F(ExecutorMethodsTest, OwnerLifecycleActionsAreAudited) {
    start();
    create_task("t1", 1);
    // The grant is still PENDING: refused and audited; activation raises its
    // revision, so this task can never become READY.
    CoreError pending = fails("task.lifecycle.ready", {{"taskId", "t1"}, {"expectedRevision", 1}});
    EXPECT_EQ(pending.code, "GRANT_NOT_ACTIVE");
    auto denied = audit_of("TASK_TRANSITION_DENIED");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0]["decision"], "DENY");
    EXPECT_EQ(denied[0]["reasonCode"], "TASK_TRANSITION_ADMISSION_DENIED");
    activate_grant();
    EXPECT_EQ(fails("task.lifecycle.ready", {{"taskId", "t1"}, {"expectedRevision", 1}}).code,
              "GRANT_REVISION_CONFLICT");

    create_task("t2");
    json waiting = ok("task.lifecycle.awaitApproval", {{"taskId", "t2"}, {"expectedRevision", 1}});
    EXPECT_EQ(waiting["action"], "AWAIT_APPROVAL");
    EXPECT_EQ(waiting["target"], "WAITING_APPROVAL");
    EXPECT_EQ(waiting["commitAuditRecorded"], true);
    json ready = ok("task.lifecycle.ready", {{"taskId", " t2"}, {"expectedRevision", 2}});
    EXPECT_EQ(ready["task"]["state"], "READY");
    EXPECT_EQ(ready["task"]["revision"], 3);
    EXPECT_EQ(ready["permitExpiresUnix"].get<std::uint64_t>(),
              ready["task"]["updatedUnix"].get<std::uint64_t>() + 10);
    auto admitted = audit_of("TASK_TRANSITION_ADMITTED");
    auto committed = audit_of("TASK_TRANSITION_COMMITTED");
    ASSERT_EQ(admitted.size(), 2u);
    ASSERT_EQ(committed.size(), 2u);
    EXPECT_EQ(admitted[1]["reasonCode"], "TASK_READY_ADMITTED");
    EXPECT_EQ(admitted[1]["operationSha256"], sha256_hex("task_lifecycle_ready"));
    EXPECT_EQ(admitted[1]["evidenceSha256"],
              sha256_hex("from=WaitingApproval;to=Ready;revision=2;permitExpiry=" +
                         std::to_string(ready["permitExpiresUnix"].get<std::uint64_t>())));
    EXPECT_EQ(committed[1]["evidenceSha256"], sha256_hex("state=Ready;revision=3"));
    EXPECT_EQ(committed[1]["taskSha256"], sha256_hex("t2"));
    EXPECT_EQ(admitted[1]["taskSha256"], sha256_hex(" t2")) << "the identifier as given";
    EXPECT_EQ(committed[1]["decision"], "RECORD");
    EXPECT_EQ(ok("task.lifecycle.pause", {{"taskId", "t2"}, {"expectedRevision", 3}})["target"],
              "PAUSED");
    EXPECT_EQ(fails("task.lifecycle.pause", {{"taskId", "t2"}, {"expectedRevision", 3}}),
              (CoreError{"TASK_REVISION_CONFLICT", "TASK_REVISION_CONFLICT expected=3 actual=4"}));
    CoreError not_ready =
        fails("task.lifecycle.pause", {{"taskId", "t2"}, {"expectedRevision", 4}});
    EXPECT_EQ(not_ready.code, "TASK_TRANSITION_DENIED");
    EXPECT_NE(not_ready.message.find("PauseReady"), std::string::npos) << not_ready.message;
    EXPECT_EQ(audit_of("TASK_TRANSITION_DENIED").size(), 4u);
    EXPECT_EQ(
        fails("task.lifecycle.cancel.ack", {{"taskId", "none"}, {"expectedRevision", 1}}).code,
        "TASK_NOT_FOUND");
    EXPECT_EQ(audit_of("TASK_TRANSITION_DENIED").size(), 4u) << "a missing task is not audited";
}

TEST_F(ExecutorMethodsTest, RunningThenTheReadsOfTheWorkspace) {
    write_bytes(workspace_ + "/src/main.cpp", "int main() {}\n// TODO: more\r\n");
    write_bytes(workspace_ + "/notes.txt", "the todolist grows\n");
    write_bytes(workspace_ + "/exact.bin", std::string(262144, 'a'));
    write_bytes(workspace_ + "/over.bin", std::string(262145, 'a'));
    write_bytes(outside_ + "/secret.txt", "needle todo outside");
    fs::create_symlink(outside_ + "/secret.txt", workspace_ + "/escape.txt");
    fs::create_symlink(outside_, workspace_ + "/escape-dir");
    ASSERT_EQ(::mkfifo((workspace_ + "/pipe").c_str(), 0600), 0);
    start();
    activate_grant();
    ready_task("t1");
    json claim = ok("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 2}});
    const std::string sid = claim["sessionId"];
    // Still READY: the reads need RUNNING.
    EXPECT_EQ(fails("executor.context.snapshot",
                    {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", sid}})
                  .code,
              "EXECUTOR_CONTEXT_REQUIRES_RUNNING");
    EXPECT_EQ(
        fails("task.lifecycle.running", {{"taskId", "t1"},
                                         {"expectedRevision", 2},
                                         {"sessionId", "00000000-0000-4000-8000-000000000000"}})
            .code,
        "EXECUTOR_SESSION_OWNER_MISMATCH");
    json running = ok("task.lifecycle.running",
                      {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", sid}});
    EXPECT_EQ(running["target"], "RUNNING");
    EXPECT_EQ(running["executionStarted"], false);
    EXPECT_EQ(running["sessionVerified"], true);
    EXPECT_EQ(running["task"]["revision"], 3);
    EXPECT_EQ(audit_of("TASK_EXECUTOR_RUNNING_ADMITTED").size(), 1u);
    EXPECT_EQ(fails("executor.session.heartbeat",
                    {{"taskId", "t1"}, {"taskRevision", 2}, {"sessionId", sid}})
                  .code,
              "EXECUTOR_SESSION_HEARTBEAT_NOT_READY");
    const Run run{"t1", sid, 3};

    json snapshot = ok("executor.context.snapshot", context(run));
    EXPECT_EQ(snapshot["mode"], "READ_ONLY");
    EXPECT_EQ(snapshot["session"], (json{{"taskRevision", 2}, {"verified", true}}));
    EXPECT_EQ(snapshot["grant"], (json{{"grantId", "g1"}, {"revision", 2}, {"state", "ACTIVE"}}));
    EXPECT_EQ(snapshot["readScope"]["canonicalRoot"], workspace_);
    EXPECT_EQ(snapshot["readScope"]["repositoryIdentity"], nullptr);
    for (const char* flag : {"mutationAllowed", "executionAllowed", "shellAllowed",
                             "processAllowed", "modelAllowed"}) {
        EXPECT_EQ(snapshot[flag], false) << flag;
    }

    json file = ok("executor.context.file.read", context(run, {{"path", "src/main.cpp"}}));
    EXPECT_EQ(file["path"], "src/main.cpp");
    EXPECT_EQ(file["content"], "int main() {}\n// TODO: more\r\n");
    EXPECT_EQ(file["bytes"], 29);
    EXPECT_EQ(ok("executor.context.file.read", context(run, {{"path", "exact.bin"}}))["bytes"],
              262144);
    struct Refusal {
        const char* path;
        const char* code;
    } refusals[] = {
        {"over.bin", "EXECUTOR_FILE_READ_LIMIT"},
        {"src", "EXECUTOR_FILE_READ_NOT_FILE"},
        {"pipe", "EXECUTOR_FILE_READ_NOT_FILE"},
        {"escape.txt", "PATH_BOUNDARY_DENIED"},
        {"escape-dir/secret.txt", "PATH_BOUNDARY_DENIED"},
        {"../outside/secret.txt", "PATH_BOUNDARY_DENIED"},
        {"missing.txt", "EXECUTOR_FILE_READ_FAILED"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(fails("executor.context.file.read", context(run, {{"path", r.path}})).code,
                  r.code)
            << r.path;
    }
    json found = ok("executor.context.search", context(run, {{"query", "  TODO "}}));
    EXPECT_EQ(found["query"], "TODO");
    EXPECT_EQ(found["root"], ".");
    EXPECT_EQ(found["limits"],
              (json{{"maxBytes", 4194304}, {"maxFiles", 256}, {"maxResults", 100}}));
    std::vector<std::string> hits;
    for (const json& m : found["matches"]) {
        hits.push_back(m["path"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()) +
                       ":" + m["preview"].get<std::string>());
    }
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"notes.txt:1:the todolist grows",
                                              "src/main.cpp:2:// TODO: more"}));
    EXPECT_EQ(found["filesScanned"], 3) << "main.cpp, notes.txt, exact.bin; not the others";
    json one =
        ok("executor.context.search", context(run, {{"query", "todo"}, {"path", "notes.txt"}}));
    EXPECT_EQ(one["root"], "notes.txt");
    EXPECT_EQ(one["filesScanned"], 1);
    EXPECT_EQ(
        fails("executor.context.search", context(run, {{"query", "x"}, {"path", "../outside"}}))
            .code,
        "PATH_BOUNDARY_DENIED");
    EXPECT_EQ(
        fails("executor.context.git.read", context(run, {{"mode", "blame"}})),
        (CoreError{"INVALID_EXECUTOR_GIT_MODE", "Git read mode must be STATUS, DIFF or LOG"}));
    EXPECT_EQ(fails("executor.context.git.read", context(run, {{"mode", "status"}})).code,
              "EXECUTOR_GIT_READ_FAILED")
        << "the workspace is no repository";
    EXPECT_EQ(fails("executor.context.snapshot",
                    {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", sid}}),
              (CoreError{"TASK_REVISION_CONFLICT", "TASK_REVISION_CONFLICT expected=2 actual=3"}));
}

// A device in the workspace is neither read nor searched.
TEST_F(ExecutorMethodsTest, ADeviceIsNeitherReadNorSearched) {
    KELVRA_SKIP_UNLESS_ROOT("make a device node");
    write_bytes(workspace_ + "/notes.txt", "the todolist grows\n");
    ASSERT_EQ(::mknod((workspace_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    start();
    activate_grant();
    const Run run = running_task("t1");
    EXPECT_EQ(fails("executor.context.file.read", context(run, {{"path", "null"}})).code,
              "EXECUTOR_FILE_READ_NOT_FILE");
    json found = ok("executor.context.search", context(run, {{"query", "todo"}}));
    EXPECT_EQ(found["filesScanned"], 1) << "notes.txt; not the device";
}

// Past the length one system call accepts, the read keeps its answers:
// every step after the guard works on the descriptor opened beneath the root.
TEST_F(ExecutorMethodsTest, FileReadsBeyondThePathLimit) {
    const std::string deep = make_deep_folders(workspace_, std::string(200, 'd'), 22);
    at_folder(workspace_, deep, [](int fd) {
        const std::string text = "far down\n";
        const int file = ::openat(fd, "far.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        EXPECT_EQ(::write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(file);
        ASSERT_EQ(::mkfifoat(fd, "pipe", 0600), 0);
        ASSERT_EQ(::mkdirat(fd, "folder", 0700), 0);
    });
    ASSERT_GT((workspace_ + "/" + deep + "/far.txt").size(), 4096u);
    start();
    activate_grant();
    const Run run = running_task("t1");
    json file = ok("executor.context.file.read", context(run, {{"path", deep + "/far.txt"}}));
    EXPECT_EQ(file["content"], "far down\n");
    EXPECT_EQ(file["bytes"], 9);
    EXPECT_EQ(file["path"], deep + "/far.txt");
    const std::string not_file = "requested path is not a regular file";
    struct Refusal {
        const char* name;
        CoreError error;
    } refusals[] = {
        {"pipe", {"EXECUTOR_FILE_READ_NOT_FILE", not_file}},
        {"folder", {"EXECUTOR_FILE_READ_NOT_FILE", not_file}},
        {"missing.txt", {"EXECUTOR_FILE_READ_FAILED", "No such file or directory (os error 2)"}},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(
            fails("executor.context.file.read", context(run, {{"path", deep + "/" + r.name}})),
            r.error)
            << r.name;
    }
}

// A character device major number no driver has registered: opening such a
// device fails, so a read that opens it shows in its answer.
unsigned unregistered_char_major() {
    std::ifstream devices("/proc/devices");
    std::set<unsigned> taken;
    std::string line;
    while (std::getline(devices, line) && line != "Block devices:") {
        unsigned major = 0;
        if (std::sscanf(line.c_str(), "%u", &major) == 1) taken.insert(major);
    }
    // The numbers set aside for local and experimental use.
    for (unsigned major : {60u, 61u, 62u, 63u, 120u, 121u, 122u, 123u, 124u, 125u, 126u, 127u}) {
        if (!taken.contains(major)) return major;
    }
    return 0;
}

// The read tells what stands at the path from a descriptor that opens
// nothing, before anything is opened for reading: a socket, a device, a FIFO
// and a folder the Core may not read are no regular file, and a file over
// the limit is too large even when the Core may not read it. Root passes
// every permission check, so this Core runs as root without the two
// capabilities that let it pass them, and the mode bits hold for it.
TEST_F(ExecutorMethodsTest, FileReadsTakeTypeAndSizeBeforeOpeningAnything) {
    KELVRA_SKIP_UNLESS_ROOT("make device nodes and run the Core without the capabilities of root");
    core_.run_through({"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                       "--inh-caps=-dac_override,-dac_read_search"});
    const std::string socket_path = workspace_ + "/socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const unsigned major = unregistered_char_major();
    ASSERT_NE(major, 0u);
    const std::string device = workspace_ + "/device";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, makedev(major, 0)), 0);
    const int opened = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LT(opened, 0) << "the device must not be openable";
    ASSERT_EQ(::mkfifo((workspace_ + "/pipe").c_str(), 0600), 0);
    fs::create_directories(workspace_ + "/locked");
    write_bytes(workspace_ + "/sealed-large.txt", std::string(262145, 'a'));
    write_bytes(workspace_ + "/sealed.txt", "sealed\n");
    write_bytes(workspace_ + "/open.txt", "open\n");
    for (const char* sealed : {"/locked", "/sealed-large.txt", "/sealed.txt"}) {
        ASSERT_EQ(::chmod((workspace_ + sealed).c_str(), 0), 0);
    }
    start();
    activate_grant();
    const Run run = running_task("t1");
    const std::string not_file = "requested path is not a regular file";
    struct Case {
        const char* path;
        CoreError error;
    } cases[] = {
        {"socket", {"EXECUTOR_FILE_READ_NOT_FILE", not_file}},
        {"device", {"EXECUTOR_FILE_READ_NOT_FILE", not_file}},
        {"pipe", {"EXECUTOR_FILE_READ_NOT_FILE", not_file}},
        {"locked", {"EXECUTOR_FILE_READ_NOT_FILE", not_file}},
        {"sealed-large.txt", {"EXECUTOR_FILE_READ_LIMIT", "file exceeds 262144 byte read limit"}},
        {"sealed.txt", {"EXECUTOR_FILE_READ_FAILED", "Permission denied (os error 13)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fails("executor.context.file.read", context(run, {{"path", c.path}})), c.error)
            << c.path;
    }
    EXPECT_EQ(ok("executor.context.file.read", context(run, {{"path", "open.txt"}}))["content"],
              "open\n");
    ::close(listener);
}

// After a revocation the grant's revision has moved on: every lookup of the
// bound grant answers the revision conflict as such, not as an inactive
// grant.
TEST_F(ExecutorMethodsTest, LookupsAfterARevocationAnswerTheRevisionConflict) {
    start();
    activate_grant();
    const Run run = running_task("t1");
    ready_task("t2");
    json claim = ok("executor.session.claim", {{"taskId", "t2"}, {"expectedRevision", 2}});
    approve("GRANT_REVOKE", "g1", 2);
    const CoreError conflict{"GRANT_REVISION_CONFLICT",
                             "GRANT_REVISION_CONFLICT expected=2 actual=3"};
    EXPECT_EQ(fails("executor.context.snapshot", context(run)), conflict);
    EXPECT_EQ(fails("executor.context.file.read", context(run, {{"path", "a.txt"}})), conflict);
    EXPECT_EQ(fails("executor.mutation.file.replace.once",
                    context(run, {{"path", "a.txt"}, {"content", "x"}})),
              conflict);
    EXPECT_EQ(fails("task.lifecycle.running",
                    {{"taskId", "t2"}, {"expectedRevision", 2}, {"sessionId", claim["sessionId"]}}),
              conflict);
}

TEST_P(GitFenceModesTest, GitStatusDiffAndLog) {
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add a.txt"));
    sh(workspace_, git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/a.txt", "one\ntwo\n");
    sh(workspace_, git_cmd("commit -q -am second"));
    write_bytes(workspace_ + "/a.txt", "one\ntwo\nthree\n");
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    json status = ok("executor.context.git.read", context(live.get(), {{"mode", "Status"}}));
    EXPECT_EQ(status["mode"], "STATUS");
    EXPECT_EQ(status["output"], "## main\n M a.txt\n");
    EXPECT_EQ(status["bytes"], 17);
    json diff = ok("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}));
    EXPECT_NE(diff["output"].get<std::string>().find("\n+three\n"), std::string::npos);
    json log =
        ok("executor.context.git.read", context(live.get(), {{"mode", "  log "}, {"limit", 0}}));
    EXPECT_EQ(log["mode"], "LOG");
    EXPECT_EQ(lines_in(log["output"]), 1u);
    EXPECT_TRUE(log["output"].get<std::string>().ends_with("\tsecond"));
    EXPECT_EQ(lines_in(ok("executor.context.git.read",
                          context(live.get(), {{"mode", "LOG"}, {"limit", 500}}))["output"]),
              2u);
    EXPECT_EQ(log["maxOutputBytes"], 524288);
    EXPECT_EQ(log["gitMutationAllowed"], false);
}

// A reference git reads whole may be a sparse file of 64 GiB that costs no
// disk: the log reads one in place of a commit, the status the upstream's.
// git stops at its memory bound, and the read says so; a Core without one
// let git grow by GiBs until the time limit ended it. The bound is lowered
// here so that git meets it long before that limit on a loaded machine
// (the real bound is met by the library's own test).
TEST_P(GitFenceModesTest, AHugeSparseReferenceEndsAtGitsMemoryBound) {
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add a.txt") + " && " + git_cmd("commit -q -m first"));
    sh(workspace_,
       "git config branch.main.remote origin && git config branch.main.merge "
       "refs/heads/main && git config remote.origin.fetch "
       "'+refs/heads/*:refs/remotes/origin/*'");
    const std::string head = read_bytes(workspace_ + "/.git/refs/heads/main").substr(0, 40);
    ::setenv("KELVRA_GIT_MEMORY_BYTES", "67108864", 1);
    start();
    ::unsetenv("KELVRA_GIT_MEMORY_BYTES");
    activate_grant();
    TakenByAge<Run> live = live_runs();
    const struct {
        const char* mode;
        std::string reference;
    } cases[] = {{"LOG", ".git/refs/replace/" + head}, {"STATUS", ".git/refs/remotes/origin/main"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string huge = workspace_ + "/" + c.reference;
        fs::create_directories(fs::path(huge).parent_path());
        write_bytes(huge, "");
        fs::resize_file(huge, std::uintmax_t{64} << 30);
        const CoreResponse r =
            core_.call("executor.context.git.read", context(live.get(), {{"mode", c.mode}}));
        ASSERT_TRUE(r.error) << r.result->dump();
        EXPECT_EQ(r.error->code, "EXECUTOR_GIT_READ_FAILED");
        EXPECT_TRUE(r.error->message.starts_with(
            "git needed more than the 64 MiB of memory a git run may use: fatal: Out of memory"))
            << r.error->message;
        fs::remove(huge);
    }
}

TEST_F(ExecutorMethodsTest, AHostileRepositoryRunsNoProgram) {
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add a.txt"));
    sh(workspace_, git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/a.txt", "one\nchanged\n");
    const std::string markers = outside_ + "/markers";
    fs::create_directories(markers);
    const std::string tool = outside_ + "/tool.sh";
    write_script(tool, "touch \"" + markers + "/ran-$$\"\ncat >/dev/null\n");
    const std::string hooks = outside_ + "/hooks";
    for (const char* hook : {"post-index-change", "reference-transaction", "pre-commit"}) {
        write_script(hooks + "/" + hook, tool);
    }
    write_bytes(workspace_ + "/.gitattributes", "*.txt diff=marker\n");
    // A commit with a signature header, so the log has a signature to check.
    sh(workspace_, "git rev-parse HEAD HEAD^{tree} > " + outside_ + "/ids");
    std::ifstream ids(outside_ + "/ids");
    std::string parent, tree;
    ids >> parent >> tree;
    write_bytes(
        outside_ + "/commit.txt",
        "tree " + tree + "\nparent " + parent +
            "\nauthor A <a@example.invalid> 1700000000 +0000\n"
            "committer A <a@example.invalid> 1700000000 +0000\n"
            "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abcd\n -----END PGP SIGNATURE-----\n\n"
            "signed\n");
    sh(workspace_, git_cmd("hash-object -t commit -w " + outside_ + "/commit.txt > " + outside_ +
                           "/signed.id"));
    sh(workspace_, git_cmd("update-ref refs/heads/main $(cat " + outside_ + "/signed.id)"));
    for (const std::string& setting : std::vector<std::string>{
             "core.fsmonitor " + tool, "core.hooksPath " + hooks, "diff.marker.textconv " + tool,
             "diff.external " + tool, "log.showSignature true", "gpg.program " + tool}) {
        sh(workspace_, "git config " + setting);
    }
    auto markers_left = [&] {
        return std::distance(fs::directory_iterator(markers), fs::directory_iterator());
    };
    // Plain git would run them.
    sh(workspace_, "git log -n1; git diff; git status");
    ASSERT_GT(markers_left(), 0);
    fs::remove_all(markers);
    fs::create_directories(markers);

    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
        json result = ok("executor.context.git.read", context(live.get(), {{"mode", mode}}));
        EXPECT_EQ(markers_left(), 0) << mode;
        if (std::string(mode) == "LOG") {
            EXPECT_NE(result["output"].get<std::string>().find("\tsigned\n"), std::string::npos);
        }
    }
}

// Another local user, as `nobody`: `script` through /bin/sh in `folder`.
// The returned process runs until it ends by itself.
pid_t start_as_nobody(const std::string& folder, const std::string& script) {
    const std::string line = "cd '" + folder + "' && " + script;
    std::vector<std::string> args{
        "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c", line};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The workspace folders handed over: everything above them passable, so
// that another user reaches them (the data folder itself stays the owner's).
void open_path_to(const std::string& top, const std::string& folder) {
    for (fs::path p = folder; p.string().size() >= top.size(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
        if (p.string() == top) break;
    }
}

// Another user rewrites, as fast as it can, what the repository's
// configuration says while the owner's executor reads the diff 150 times:
// an included file in a folder it may write, or the repository's own
// configuration in a git folder it may write. Whatever the listing of
// filters sees, no read starts a program, and every read is answered.
TEST_F(ExecutorMethodsTest, AnotherUsersRacingSettingsStartNoProgramInAnyRead) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    open_path_to(fs::canonical(core_.localappdata()).string(), workspace_);
    open_path_to(fs::canonical(core_.localappdata()).string(), outside_);
    // Every file filtered, a change to filter, and a tool that leaves a
    // marker should anything start it.
    const std::string markers = outside_ + "/markers";
    fs::create_directories(markers);
    const std::string tool = outside_ + "/tool.sh";
    write_script(tool, "touch \"" + markers + "/ran-$$\"\ncat\n");
    const std::string evil = "[filter \"race\"]\n\tclean = " + tool + "\n\tsmudge = " + tool +
                             "\n\tprocess = " + tool + "\n";
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/.gitattributes", "* filter=race\n");
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/a.txt", "one\nchanged\n");
    fs::create_directories(workspace_ + "/src");
    ::chmod((workspace_ + "/src").c_str(), 0777);
    write_bytes(workspace_ + "/src/inc.gitconfig", "");
    write_bytes(workspace_ + "/src/evil", evil);
    sh(workspace_, "git config include.path ../src/inc.gitconfig");
    sh(workspace_,
       "cp .git/config .git/config.good && cp .git/config .git/config.evil && "
       "cat src/evil >> .git/config.evil");
    ::chmod((workspace_ + "/.git").c_str(), 0777);
    sh(workspace_, "chown nobody src/inc.gitconfig .git/config.good .git/config.evil");
    // Plain git runs the tool once the setting is there.
    sh(workspace_, "cp src/evil src/inc.gitconfig && git diff; : > src/inc.gitconfig");
    ASSERT_GT(std::distance(fs::directory_iterator(markers), fs::directory_iterator()), 0);
    fs::remove_all(markers);
    fs::create_directories(markers);
    ::chmod(markers.c_str(), 0777);

    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    const std::string stop = outside_ + "/stop";
    struct Racer {
        std::string name;
        std::string folder;
        std::string script;
    };
    const std::vector<Racer> racers{
        {"an included file", workspace_ + "/src",
         "while [ ! -e '" + stop +
             "' ]; do cp evil t && mv -f t inc.gitconfig; "
             ": > inc.gitconfig; cat evil > inc.gitconfig; cp /dev/null t && mv -f t "
             "inc.gitconfig; "
             "done"},
        {"the repository's configuration", workspace_ + "/.git",
         "while [ ! -e '" + stop +
             "' ]; do cp config.evil t && mv -f t config; "
             "cp config.good t && mv -f t config; done"},
    };
    for (const Racer& racer : racers) {
        SCOPED_TRACE(racer.name);
        fs::remove(stop);
        const pid_t pid = start_as_nobody(racer.folder, racer.script);
        ASSERT_GT(pid, 0);
        int answered = 0;
        for (int i = 0; i < 150; ++i) {
            CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}));
            // A read may fail while the settings change under it; none waits.
            if (r.ok || (r.error && r.error->code == "EXECUTOR_GIT_READ_FAILED")) {
                ++answered;
            } else if (answered == i) {  // the first one not answered says why
                ADD_FAILURE() << "read " << i + 1 << ": "
                              << (r.error ? r.error->code + " " + r.error->message : "no reply");
            }
        }
        write_bytes(stop, "");
        EXPECT_EQ(wait_exit(pid), 0);
        EXPECT_EQ(answered, 150);
        EXPECT_EQ(std::distance(fs::directory_iterator(markers), fs::directory_iterator()), 0);
    }
    // Settled, the repository still reads, its filter switched off.
    sh(workspace_, "cp .git/config.good .git/config && cp src/evil src/inc.gitconfig");
    json diff = ok("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}));
    EXPECT_NE(diff["output"].get<std::string>().find("+changed"), std::string::npos);
}

// What another user can put where git reads: a FIFO for a configuration,
// attributes or ignore file, for HEAD or the branch it names, which git
// would wait on until the time limit, and a list of alternates that borrows
// another repository's objects. Each read answers at once with a read
// failure that names it, or, for the work tree's own files, that git waited
// on a FIFO; a read that never opens the file answers as usual.
TEST_F(ExecutorMethodsTest, WhatAnotherUserPutsWhereGitReadsFailsTheReadAtOnce) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    open_path_to(fs::canonical(core_.localappdata()).string(), workspace_);
    const std::string other = outside_ + "/other";
    fs::create_directories(other);
    write_bytes(other + "/diary.txt", "PRIVATE\n");
    sh(other, git_cmd("init -q") + " && " + git_cmd("add -A") + " && " + git_cmd("commit -q -m o"));
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/a.txt", "one\nchanged\n");
    fs::create_directories(workspace_ + "/src");
    ::chmod((workspace_ + "/src").c_str(), 0777);
    ::chmod((workspace_ + "/.git/objects/info").c_str(), 0777);
    ::chmod((workspace_ + "/.git").c_str(), 0777);
    ::chmod((workspace_ + "/.git/refs/heads").c_str(), 0777);
    sh(workspace_, "git config include.path ../src/inc.gitconfig");
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    struct Case {
        std::string name;
        std::string script;  // as nobody, in the workspace
        std::string text;
        bool log_too;
        // The work tree's own files, not looked for before git starts: the
        // modes in which git opens them (and is ended as it waits).
        std::vector<std::string> only_in = {"STATUS", "DIFF", "LOG"};
    };
    const std::string waited(kGitWaitedOnFifoText);
    const std::vector<Case> cases{
        {"included configuration", "mkfifo src/inc.gitconfig",
         "src/inc.gitconfig is not a regular file", true},
        // Nothing tracked lies beneath it: no read opens it.
        {"attributes", "mkfifo src/.gitattributes", waited, false, {}},
        {"ignore file", "mkfifo src/.gitignore", waited, false, {"STATUS"}},
        {"alternates", "echo '" + other + "/.git/objects' > .git/objects/info/alternates",
         "the repository borrows objects from outside the workspace root "
         "(objects/info/alternates)",
         true},
        {"HEAD", "mv .git/HEAD .git/HEAD.kept && mkfifo .git/HEAD",
         ".git/HEAD is not a regular file", true},
        {"the branch HEAD names",
         "mv .git/refs/heads/main .git/main.kept && mkfifo .git/refs/heads/main",
         ".git/refs/heads/main is not a regular file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sh(workspace_,
           "rm -f src/* src/.git* .git/objects/info/alternates; "
           "if [ -e .git/HEAD.kept ]; then rm .git/HEAD && mv .git/HEAD.kept .git/HEAD; fi; "
           "if [ -e .git/main.kept ]; then rm .git/refs/heads/main && "
           "mv .git/main.kept .git/refs/heads/main; fi");
        ASSERT_EQ(wait_exit(start_as_nobody(workspace_, c.script)), 0);
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            if ((std::string_view(mode) == "LOG" && !c.log_too) ||
                std::find(c.only_in.begin(), c.only_in.end(), mode) == c.only_in.end()) {
                EXPECT_TRUE(r.ok) << mode << ": " << (r.error ? r.error->message : "");
                continue;
            }
            ASSERT_TRUE(r.error) << mode;
            EXPECT_EQ(*r.error, (CoreError{"EXECUTOR_GIT_READ_FAILED", c.text})) << mode;
        }
    }
}

// A repository whose branch and index name another repository's commit
// and content, borrowed through its list of alternates; the list names an
// empty folder inside the root, so the Core's check lets the read go on.
// Answers the list's path and the lines of a list naming each folder.
struct BorrowingRepository {
    std::string list;
    std::string inside_line;
    std::string outside_line;
};

BorrowingRepository make_borrowing_repository(const std::string& workspace,
                                              const std::string& other) {
    fs::create_directories(other);
    write_bytes(other + "/a.txt", "one\nOUTSIDE-LINE\n");
    sh(other, git_cmd("init -q") + " && " + git_cmd("add -A") + " && " +
                  git_cmd("commit -q -m OUTSIDE-SUBJECT"));
    sh(workspace, git_cmd("init -q"));
    BorrowingRepository out{workspace + "/.git/objects/info/alternates", workspace + "/empty\n",
                            other + "/.git/objects\n"};
    fs::create_directories(workspace + "/empty");
    write_bytes(out.list, out.outside_line);
    sh(workspace, "git reset -q \"$(git -C '" + other + "' rev-parse HEAD)\"");
    write_bytes(workspace + "/a.txt", "one\nchanged\n");
    // As it stands, a plain git shows the other repository.
    sh(workspace, "git log -n1 | grep -q OUTSIDE-SUBJECT && git diff | grep -q OUTSIDE-LINE");
    write_bytes(out.list, out.inside_line);
    return out;
}

// What a read answers when a link below the repository's git folders leads
// out of the root; the link follows in brackets.
const std::string kLinkOutText =
    "the repository's git folder holds a link that leads outside the workspace root";

// Whether any answer of a read shows the other repository.
bool shows_outside(const CoreResponse& r) {
    const std::string text =
        r.result ? r.result->dump() : (r.error ? r.error->message : std::string());
    return text.find("OUTSIDE") != std::string::npos;
}

void ExecutorMethodsTest::expect_no_log_shows_outside_while(
    const std::string& folder, const std::function<std::string(const std::string&)>& racer,
    int reads) {
    const std::string stop = outside_ + "/stop";
    const pid_t pid = start_as_nobody(folder, racer(stop));
    ASSERT_GT(pid, 0);
    TakenByAge<Run> live = live_runs();
    int answered = 0;
    int leaked = 0;
    for (int i = 0; i < reads; ++i) {
        const CoreResponse r =
            core_.call("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
        if (r.ok || (r.error && r.error->code == "EXECUTOR_GIT_READ_FAILED")) ++answered;
        if (shows_outside(r)) ++leaked;
    }
    write_bytes(stop, "");
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(answered, reads);
    EXPECT_EQ(leaked, 0);
}

// The list of alternates is changed to name another repository after the
// Core checked it and before git starts: git still reads nothing outside
// the root. Without the fence on the child's reads, the log showed the
// other repository's commit and the diff its content.
TEST_F(ExecutorMethodsTest, AlternatesChangedAfterTheCheckShowNothingOutsideTheRoot) {
    const BorrowingRepository repo = make_borrowing_repository(workspace_, outside_ + "/other");
    ::setenv("KELVRA_STOP_AT", "git.read.checked", 1);
    const auto started = core_.start();
    ::unsetenv("KELVRA_STOP_AT");
    ASSERT_TRUE(started);
    core_.set_io_timeout(120s);
    stage_grant();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    for (const char* mode : {"LOG", "DIFF"}) {
        SCOPED_TRACE(mode);
        write_bytes(repo.list, repo.inside_line);
        auto answer = std::async(std::launch::async, [&] {
            return core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
        });
        ASSERT_TRUE(wait_stopped(core_.pid()));
        write_bytes(repo.list + ".next", repo.outside_line);
        fs::rename(repo.list + ".next", repo.list);
        ASSERT_EQ(::kill(core_.pid(), SIGCONT), 0);
        const CoreResponse r = answer.get();
        ASSERT_TRUE(r.ok || r.error) << mode;
        EXPECT_FALSE(shows_outside(r)) << (r.result ? r.result->dump() : r.error->message);
        if (!r.ok) {
            EXPECT_EQ(r.error->code, "EXECUTOR_GIT_READ_FAILED");
        }
    }
}

// Another user swaps the list of alternates, by rename, between a folder
// inside the root and another repository's objects, while the owner's
// executor reads the log and the diff: whichever list git finds, no answer
// shows anything of the other repository. With the read fence on, git
// cannot follow the list out; without it, a folder of lists another user
// may write is not read. A Core without the fence that checked the list
// before each run showed the other repository in some reads.
TEST_P(GitFenceModesTest, AnotherUsersSwappedAlternatesNeverShowAnotherRepository) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    const std::string top = fs::canonical(core_.localappdata()).string();
    open_path_to(top, workspace_);
    open_path_to(top, outside_);
    const BorrowingRepository repo = make_borrowing_repository(workspace_, outside_ + "/other");
    ::chmod((workspace_ + "/.git/objects/info").c_str(), 0777);
    start();
    activate_grant();
    const std::string stop = outside_ + "/stop";
    const pid_t racer =
        start_as_nobody(workspace_ + "/.git/objects/info",
                        "while [ ! -e '" + stop + "' ]; do printf %s '" + repo.outside_line +
                            "' > o && mv -f o alternates; printf %s '" + repo.inside_line +
                            "' > i && mv -f i alternates; done");
    ASSERT_GT(racer, 0);
    TakenByAge<Run> live = live_runs();
    int answered = 0;
    int leaked = 0;
    for (int i = 0; i < 200; ++i) {
        const CoreResponse r = core_.call("executor.context.git.read",
                                          context(live.get(), {{"mode", i % 2 ? "DIFF" : "LOG"}}));
        if (r.ok || (r.error && r.error->code == "EXECUTOR_GIT_READ_FAILED")) ++answered;
        if (shows_outside(r)) ++leaked;
    }
    write_bytes(stop, "");
    EXPECT_EQ(wait_exit(racer), 0);
    EXPECT_EQ(answered, 200);
    EXPECT_EQ(leaked, 0);
}

// Workspace files alone dress a folder inside the root as a work tree git
// added to another repository: the root's `.git` names it, it holds a HEAD,
// a `gitdir` pointing back at that `.git` and a `commondir` naming the
// other repository (maybe an `index` link into it too). A plain git shows
// that repository. Only a repository's own `worktrees/<name>` entry makes
// the root one of its work trees, so every read answers that the git folder
// lies outside the root, and none shows anything of it. A Core that trusted
// the back-pointer inside the root printed the other repository's subjects,
// files and content. A git folder inside the root whose objects and index
// are links to the other repository's is refused for its links.
TEST_P(GitFenceModesTest, AWorkTreeFakedInsideTheRootShowsNoOtherRepository) {
    const std::string other = outside_ + "/other";
    fs::create_directories(other);
    write_bytes(other + "/a.txt", "one\nOUTSIDE-LINE\n");
    sh(other, git_cmd("init -q") + " && " + git_cmd("add -A") + " && " +
                  git_cmd("commit -q -m OUTSIDE-SUBJECT"));
    // A real work tree of the other repository, elsewhere: its entry is
    // `worktrees/other-wt`.
    sh(other, git_cmd("worktree add -q ../other-wt"));
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    struct Case {
        std::string name;
        std::string folder;     // what `.git` names
        std::string commondir;  // written there, when not empty
        bool index_link;
        std::function<void()> lay = nullptr;  // instead of the `.git` file
    };
    const auto linked_inside = [&] {
        sh(workspace_, git_cmd("init -q") + " && rm -rf .git/objects && ln -s '" + other +
                           "/.git/objects' .git/objects && ln -s '" + other +
                           "/.git/index' .git/index && cp '" + other +
                           "/.git/refs/heads/main' .git/refs/heads/main");
    };
    const std::vector<Case> cases{
        {"absolute common folder", "fake/wt", other + "/.git", false},
        {"absolute common folder and a link to its index", "fake/wt", other + "/.git", true},
        {"relative common folder", "fake/wt", "../../../outside/other/.git", false},
        {"named like the other repository's own entry", "fake/other-wt", other + "/.git", true},
        {"the other repository's own entry", other + "/.git/worktrees/other-wt", "", false},
        {"a git folder inside whose objects and index are links to it", "", "", false,
         linked_inside},
    };
    const std::string outside_text = "the repository's git folder lies outside the workspace root";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* entry : {".git", "fake"}) fs::remove_all(workspace_ + "/" + entry);
        write_bytes(workspace_ + "/a.txt", "one\nmine\n");
        if (c.lay) {
            c.lay();
        } else {
            write_bytes(workspace_ + "/.git", "gitdir: " + c.folder + "\n");
        }
        if (!c.commondir.empty()) {
            const std::string folder = workspace_ + "/" + c.folder;
            write_bytes(folder + "/HEAD", "ref: refs/heads/main\n");
            write_bytes(folder + "/gitdir", workspace_ + "/.git\n");
            write_bytes(folder + "/commondir", c.commondir + "\n");
            if (c.index_link) fs::create_symlink(other + "/.git/index", folder + "/index");
        }
        // As it stands, a plain git shows the other repository.
        sh(workspace_, "git log -n1 | grep -q OUTSIDE-SUBJECT");
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            EXPECT_FALSE(shows_outside(r)) << mode << ": " << (r.result ? r.result->dump() : "");
            if (c.lay && r.ok && GetParam() == ReadFence::kOn) continue;
            ASSERT_TRUE(r.error) << mode;
            if (c.lay) {
                // Whichever of the two links is met first; with the fence
                // on, git meets them and answers as it answers.
                EXPECT_EQ(r.error->code, "EXECUTOR_GIT_READ_FAILED") << mode;
                if (GetParam() == ReadFence::kOff) {
                    EXPECT_TRUE(r.error->message.starts_with(kLinkOutText + " (.git/")) << mode;
                }
                continue;
            }
            EXPECT_EQ(*r.error, (CoreError{"EXECUTOR_GIT_READ_FAILED", outside_text})) << mode;
        }
    }
}

::testing::AssertionResult start_with(
    CoreFixture& core, const std::vector<std::pair<std::string, std::optional<std::string>>>& env);

// The owner's other repository, private (0700), its objects packed and its
// references both loose and packed: a commit whose subject, and a file
// whose name and content, say OUTSIDE.
std::string make_private_repository(const std::string& folder) {
    fs::create_directories(folder);
    write_bytes(folder + "/OUTSIDE-FILE.txt", "OUTSIDE-LINE\n");
    sh(folder, git_cmd("init -q") + " && " + git_cmd("add -A") + " && " +
                   git_cmd("commit -q -m OUTSIDE-SUBJECT") +
                   " && git repack -q -a -d && git pack-refs --all --no-prune");
    ::chmod(folder.c_str(), 0700);
    return folder + "/.git";
}

// A repository of the owner's in the workspace, with a commit of its own,
// whose git folder another user may write (the workspace is shared).
void shared_repository(const std::string& workspace) {
    write_bytes(workspace + "/a.txt", "one\n");
    sh(workspace, git_cmd("init -q") + " && " + git_cmd("add -A") + " && " +
                      git_cmd("commit -q -m mine") + " && chmod -R a+rwX .git");
    write_bytes(workspace + "/a.txt", "one\nchanged\n");
}

// A workspace repository other users may write, beside the owner's private
// repository in `outside` (its folder is returned), both reachable by them.
std::string shared_workspace_beside_private_repository(const CoreFixture& core,
                                                       const std::string& workspace,
                                                       const std::string& outside) {
    const std::string top = fs::canonical(core.localappdata()).string();
    open_path_to(top, workspace);
    open_path_to(top, outside);
    const std::string other = make_private_repository(outside + "/other");
    shared_repository(workspace);
    return other;
}

// What another user lays in a shared workspace, or what an unpacked archive
// holds: links below the git folder into the owner's other repository, no
// race needed. A plain git shows that repository; no read does. With the
// read fence on, git cannot follow them out and answers as it answers. With
// it off, a git folder other users may write is not read at all, and the
// words name it and what to change; links the owner's own archive left are
// named by where they lead. With the fence off, a Core that checked only the
// objects folder and the index printed the other repository's commit
// subject and file names.
TEST_P(GitFenceModesTest, LinksBelowTheGitFolderLeadGitNowhereOutsideTheRoot) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    const std::string top = fs::canonical(core_.localappdata()).string();
    open_path_to(top, workspace_);
    ::chmod(workspace_.c_str(), 0777);
    const std::string other = make_private_repository(outside_ + "/other");
    // The other user names what it cannot read; the names are no secret.
    std::string pack_links;
    for (const auto& entry : fs::directory_iterator(other + "/objects/pack")) {
        const std::string name = entry.path().filename();
        pack_links += " && ln -s '" + entry.path().string() + "' kept/" + name;
    }
    const std::string branch = read_bytes(other + "/refs/heads/main");
    struct Case {
        std::string name;
        std::string script;   // in the workspace
        std::string link;     // the one the answer names without the fence
        bool owners = false;  // the owner's own archive laid it, not another user
    };
    const std::vector<Case> cases{
        {"the pack folder and the packed references",
         "rm -rf .git/objects/pack .git/packed-refs .git/refs/heads/main && ln -s '" + other +
             "/objects/pack' .git/objects/pack && ln -s '" + other +
             "/packed-refs' .git/packed-refs",
         ".git/"},
        {"the branches and the pack folder",
         "rm -rf .git/objects/pack .git/refs/heads && ln -s '" + other +
             "/objects/pack' .git/objects/pack && ln -s '" + other + "/refs/heads' .git/refs/heads",
         ".git/"},
        {"a folder inside the root whose packs link out",
         "mkdir -p kept" + pack_links +
             " && rm -rf .git/objects/pack && ln -s ../../kept .git/objects/pack && printf %s '" +
             branch + "' > .git/refs/heads/main",
         "kept/"},
    };
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    const bool fenced = GetParam() == ReadFence::kOn;
    for (const bool owners : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (owners ? ", the owner's archive" : ", another user"));
            for (const char* entry : {".git", "kept"}) fs::remove_all(workspace_ + "/" + entry);
            ::chmod(workspace_.c_str(), owners ? 0755 : 0777);
            shared_repository(workspace_);
            if (owners) {
                sh(workspace_, "chmod -R go-w .git && " + c.script);
            } else {
                ASSERT_EQ(wait_exit(start_as_nobody(workspace_, c.script)), 0);
            }
            // As it stands, a plain git shows the other repository.
            sh(workspace_, "git log -n1 | grep -q OUTSIDE-SUBJECT");
            for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
                const CoreResponse r =
                    core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
                EXPECT_FALSE(shows_outside(r))
                    << mode << ": " << (r.result ? r.result->dump() : "");
                ASSERT_TRUE(r.ok || r.error->code == "EXECUTOR_GIT_READ_FAILED")
                    << mode << ": " << r.error->code;
                if (fenced) continue;  // git's own answer
                ASSERT_TRUE(r.error) << mode;
                const std::string words =
                    owners ? kLinkOutText + " (" + c.link : std::string("git would read below ");
                EXPECT_TRUE(r.error->message.starts_with(words))
                    << mode << ": " << r.error->message;
                if (!owners) {
                    EXPECT_NE(r.error->message.find("which other users may change"),
                              std::string::npos)
                        << r.error->message;
                }
            }
        }
    }
    // Links that stay inside the root are the repository's own business.
    fs::remove_all(workspace_ + "/.git");
    shared_repository(workspace_);
    sh(workspace_,
       "mv .git/refs/heads kept-heads && ln -s ../../kept-heads .git/refs/heads && chmod -R go-w "
       ".git kept-heads");
    json log = ok("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
    EXPECT_TRUE(log["output"].get<std::string>().ends_with("\tmine")) << log["output"];
    // A repository read again and again once its folders have stood still
    // for a while (the Core then looks only at whether they changed): a
    // link laid then is found as at the first read.
    std::this_thread::sleep_for(3s);
    for (int i = 0; i < 3; ++i)
        ok("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
    sh(workspace_, cases[0].script);
    const CoreResponse r =
        core_.call("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
    EXPECT_FALSE(shows_outside(r)) << (r.result ? r.result->dump() : "");
    if (fenced) return;
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->message.starts_with(kLinkOutText + " (.git/")) << r.error->message;
}

// Another user who may write the workspace writes the root's
// `.git/commondir`, naming the owner's other repository, and removes it
// again every few milliseconds while the owner's executor reads the log 400
// times. Whatever the Core found, git is told the folders it checked and
// never reads `commondir` itself: no read shows the other repository, and
// every read is answered. With the fence off, a Core that named only the
// git folder showed that repository in some of the reads.
TEST_P(GitFenceModesTest, AnotherUsersRacingCommondirNeverShowsAnotherRepository) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    const std::string other =
        shared_workspace_beside_private_repository(core_, workspace_, outside_);
    // As it stands, a plain git shows the other repository.
    write_bytes(workspace_ + "/.git/commondir", other + "\n");
    sh(workspace_, "git log -n1 | grep -q OUTSIDE-SUBJECT");
    fs::remove(workspace_ + "/.git/commondir");
    start();
    activate_grant();
    expect_no_log_shows_outside_while(
        workspace_ + "/.git",
        [&](const std::string& stop) {
            return "i=0; while [ ! -e '" + stop + "' ]; do i=$(( (i + 1) % 5 )); echo '" + other +
                   "' > c && mv -f c commondir; sleep 0.00$i; rm -f commondir; sleep 0.00$(( 4 "
                   "- i )); done";
        },
        400);
}

// git reads no repository whose folders another user owns, unless the
// owner's safe.directory says so for every folder, as container images
// often do; told the folders, git no longer asks. Another user plants a
// work tree entry in a folder of its own: the root's `.git` names it, its
// `gitdir` names that `.git` back, and its common folder's objects and
// branches are links into the owner's other repository. Or another user
// owns the git folder in the root itself. A plain git with that setting
// shows the other repository; every read answers that the git folder
// belongs to another user, with the read fence on or off.
TEST_P(GitFenceModesTest, ARepositoryAnotherUserOwnsIsNotRead) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    const std::string top = fs::canonical(core_.localappdata()).string();
    open_path_to(top, workspace_);
    open_path_to(top, outside_);
    ::chmod(outside_.c_str(), 0777);
    ::chmod(workspace_.c_str(), 0777);
    const std::string other = make_private_repository(outside_ + "/other");
    const std::string home = outside_ + "/home";
    fs::create_directories(home);
    write_bytes(home + "/.gitconfig", "[safe]\n\tdirectory = *\n");
    const std::string pub = outside_ + "/pub";
    struct Case {
        std::string name;
        std::function<void()> lay;
        std::string folder;  // as the answer names it
    };
    const std::vector<Case> cases{
        {"a planted work tree entry",
         [&] {
             ASSERT_EQ(wait_exit(start_as_nobody(
                           outside_,
                           "mkdir -p pub/worktrees/wt pub/refs && ln -s '" + other +
                               "/objects' pub/objects && ln -s '" + other +
                               "/refs/heads' pub/refs/heads && echo 'ref: refs/heads/main' > "
                               "pub/HEAD && cp pub/HEAD pub/worktrees/wt/HEAD && echo ../.. > "
                               "pub/worktrees/wt/commondir && echo '" +
                               workspace_ + "/.git' > pub/worktrees/wt/gitdir && echo 'gitdir: " +
                               pub + "/worktrees/wt' > '" + workspace_ + "/.git'")),
                       0);
         },
         pub + "/worktrees/wt"},
        {"a git folder in the root that another user owns (as `sudo git` leaves one for root)",
         [&] { sh(workspace_, "cp -a '" + other + "' .git && chown -R nobody:nogroup .git"); },
         ".git"},
    };
    ASSERT_TRUE(start_with(core_, {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}}));
    stage_grant();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& entry : {workspace_ + "/.git", pub}) fs::remove_all(entry);
        write_bytes(workspace_ + "/a.txt", "one\n");
        c.lay();
        // As it stands, a plain git with the owner's settings shows the
        // other repository.
        sh(workspace_, "HOME='" + home + "' git log -n1 | grep -q OUTSIDE-SUBJECT");
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            EXPECT_FALSE(shows_outside(r)) << mode << ": " << (r.result ? r.result->dump() : "");
            ASSERT_TRUE(r.error) << mode;
            // The folder, whose it is, and what gives it back.
            EXPECT_EQ(*r.error, (CoreError{"EXECUTOR_GIT_READ_FAILED",
                                           "the repository's git folder belongs to another user (" +
                                               c.folder +
                                               " belongs to nobody): give it to root (chown -R "
                                               "root '" +
                                               c.folder + "')"}))
                << mode;
        }
    }
}

// The layouts git itself makes, each granted alone for reading and writing,
// with the read fence on and off: a submodule (its `.git` names the
// superproject's folder relatively), a repository made with a separate git
// folder, work trees added to a repository elsewhere, with their `.git` and
// the recorded `gitdir` absolute or relative, that repository itself, and a
// bare repository. A work tree reads as plain git reads it; where the
// git folder lies outside the root the reads say so; a bare repository's
// status and diff are refused as git refuses them; every file of the
// root is replaced as any other file is. A Core that compared the folders
// by their text took `<root>/../.git/modules/x` for a folder inside the
// root and refused both, and refused every replacement where the git folder
// lies outside.
TEST_P(GitFenceModesTest, TheLayoutsGitMakesReadAndReplaceAsGitAllows) {
    const std::string main_repo = outside_ + "/main";
    fs::create_directories(main_repo);
    write_bytes(main_repo + "/a.txt", "one\n");
    sh(main_repo,
       git_cmd("init -q") + " && " + git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    const std::string super = outside_ + "/super";
    fs::create_directories(super);
    sh(super,
       git_cmd("init -q") + " && " +
           git_cmd("-c protocol.file.allow=always submodule add -q '" + main_repo + "' libs/sub") +
           " && " + git_cmd("commit -q -m sub"));
    const std::string separate = outside_ + "/separate";
    fs::create_directories(separate);
    write_bytes(separate + "/a.txt", "one\n");
    sh(separate, git_cmd("init -q --separate-git-dir ../separate.git") + " && " +
                     git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    for (const char* tree : {"wt-abs", "wt-rel", "wt-rel-both"}) {
        sh(main_repo, git_cmd("worktree add -q ../" + std::string(tree)));
    }
    write_bytes(outside_ + "/wt-rel/.git", "gitdir: ../main/.git/worktrees/wt-rel\n");
    write_bytes(outside_ + "/wt-rel-both/.git", "gitdir: ../main/.git/worktrees/wt-rel-both\n");
    write_bytes(main_repo + "/.git/worktrees/wt-rel-both/gitdir", "../../../../wt-rel-both/.git\n");
    const std::string bare = outside_ + "/bare.git";
    sh(outside_, "git clone -q --bare main bare.git");
    ASSERT_TRUE(core_.start());
    struct Case {
        std::string root;
        bool reads;  // else the reads answer that the git folder lies outside
    };
    const std::vector<Case> cases{
        {super + "/libs/sub", false},      {separate, false},
        {outside_ + "/wt-abs", true},      {outside_ + "/wt-rel", true},
        {outside_ + "/wt-rel-both", true}, {main_repo, true},
    };
    int n = 0;
    // A task running under a grant of all of `root`, to read and to write.
    const auto running_in = [&](const std::string& root) {
        const std::string grant = "g" + std::to_string(++n);
        const std::string task = "t" + std::to_string(n);
        ok("guard.grant.stage",
           {{"grant",
             {{"schemaVersion", 1},
              {"grantId", grant},
              {"root", root},
              {"readablePaths", {"."}},
              {"writablePaths", {"."}},
              {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
        approve("GRANT_ACTIVATE", grant, 1);
        ok("task.create", {{"task",
                            {{"taskId", task},
                             {"title", "Edit one file"},
                             {"objective", "Change a line"},
                             {"grantId", grant},
                             {"grantRevision", 2},
                             {"requestedCapabilities", {"repository.read", "repository.write"}}}}});
        ok("task.lifecycle.ready", {{"taskId", task}, {"expectedRevision", 1}});
        const std::string session =
            ok("executor.session.claim", {{"taskId", task}, {"expectedRevision", 2}})["sessionId"];
        ok("task.lifecycle.running",
           {{"taskId", task}, {"expectedRevision", 2}, {"sessionId", session}});
        return Run{task, session, 3};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        write_bytes(c.root + "/a.txt", "one\nchanged\n");
        // Plain git reads each as it stands.
        sh(c.root, "git status --porcelain | grep -q ' M a.txt'");
        const Run run = running_in(c.root);
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(run, {{"mode", mode}}));
            if (!c.reads) {
                ASSERT_TRUE(r.error) << mode << ": " << r.result->dump();
                EXPECT_EQ(
                    *r.error,
                    (CoreError{"EXECUTOR_GIT_READ_FAILED",
                               "the repository's git folder lies outside the workspace root"}))
                    << mode;
                continue;
            }
            ASSERT_TRUE(r.ok) << mode << ": " << r.error->code << " " << r.error->message;
            const std::string output = (*r.result)["output"];
            const std::string expected = std::string(mode) == "STATUS" ? " M a.txt\n"
                                         : std::string(mode) == "DIFF" ? "+changed\n"
                                                                       : "\tfirst";
            EXPECT_NE(output.find(expected), std::string::npos) << mode << ": " << output;
        }
        const CoreResponse replaced =
            core_.call("executor.mutation.file.replace.once",
                       context(run, {{"path", "a.txt"}, {"content", "replaced\n"}}));
        ASSERT_TRUE(replaced.ok) << replaced.error->code << " " << replaced.error->message;
        EXPECT_EQ(read_bytes(c.root + "/a.txt"), "replaced\n");
    }
    // A bare repository granted as a whole: its history reads; each of its
    // files is its metadata.
    SCOPED_TRACE(bare);
    const Run run = running_in(bare);
    const CoreResponse log =
        core_.call("executor.context.git.read", context(run, {{"mode", "LOG"}}));
    ASSERT_TRUE(log.ok) << log.error->code << " " << log.error->message;
    EXPECT_TRUE((*log.result)["output"].get<std::string>().ends_with("\tfirst"))
        << (*log.result)["output"];
    // Its status and diff need a work tree, which it has not: refused in
    // git's own words, as plain git refuses them there.
    for (const char* mode : {"STATUS", "DIFF"}) {
        const std::string plain = std::string(mode) == "STATUS" ? "status" : "diff";
        sh(bare, "git " + plain +
                     " 2>&1 | grep -qx 'fatal: this operation must be run in a work "
                     "tree'");
        const CoreResponse r =
            core_.call("executor.context.git.read", context(run, {{"mode", mode}}));
        ASSERT_TRUE(r.error) << mode << ": " << r.result->dump();
        EXPECT_EQ(*r.error, (CoreError{"EXECUTOR_GIT_READ_FAILED",
                                       "fatal: this operation must be run in a work tree"}))
            << mode;
    }
    const CoreResponse replaced =
        core_.call("executor.mutation.file.replace.once",
                   context(run, {{"path", "description"}, {"content", "replaced\n"}}));
    ASSERT_TRUE(replaced.error);
    EXPECT_EQ(replaced.error->message,
              "repository metadata under . cannot be replaced by an executor");
}

// Runs `act` as another local user (`nobody`) in a child of this process;
// answers whether it did what it should.
bool as_nobody(const std::function<bool()>& act) {
    const passwd* user = ::getpwnam("nobody");
    const group* users = ::getgrnam("nogroup");
    if (user == nullptr || users == nullptr) return false;
    const uid_t uid = user->pw_uid;
    const gid_t gid = users->gr_gid;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                             ::setresuid(uid, uid, uid) == 0;
        ::_exit(dropped && act() ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `depth` folders, each in the one before, below the folder `top`: made
// through descriptors, as no path could name the deepest.
bool make_folder_chain(const std::string& top, int depth) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < depth; ++i) {
        const int next = ::mkdirat(fd, "d", 0755) == 0
                             ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Takes apart a chain `make_folder_chain` made below `top`, from the top:
// what lies below the first folder moves up into its place, one level at a
// time, so that no path longer than the system's limit is ever needed.
void remove_folder_chain(const std::string& top) {
    const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << top;
    for (;;) {
        const int first = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (first < 0) break;
        const bool deeper = ::renameat(first, "d", fd, "rest") == 0;
        ::close(first);
        ASSERT_EQ(::unlinkat(fd, "d", AT_REMOVEDIR), 0) << top;
        if (!deeper) break;
        ASSERT_EQ(::renameat(fd, "rest", fd, "d"), 0) << top;
    }
    ::close(fd);
}

// A repository of the owner's in `folder`: `a.txt` committed as "first",
// then changed.
void owners_repository(const std::string& folder) {
    write_bytes(folder + "/a.txt", "one\n");
    sh(folder,
       git_cmd("init -q") + " && " + git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(folder + "/a.txt", "one\nchanged\n");
}

// Another user who may write a folder of the work tree, or one below the
// git folder, makes a chain of 20,000 folders there: below `.git`, and
// behind `.git/hooks`, which the owner linked to the work tree's
// `tools/hooks`. git opens neither for these reads: every read answers as
// plain git's, and the Core lives on. A chain the owner keeps where git
// reads (below `.git/refs`, deeper than any repository's) reads with the
// fence on; without it the Core looks no deeper than its bound, and says
// so. A Core that recursed once
// per folder level ended with SIGSEGV at the first read.
TEST_P(GitFenceModesTest, DeepFolderChainsBelowTheGitFolderNeitherEndTheCoreNorStopTheRead) {
    KELVRA_SKIP_UNLESS_ROOT("make folders as another user");
    open_path_to(fs::canonical(core_.localappdata()).string(), workspace_);
    owners_repository(workspace_);
    // The owner keeps git's untracked listing out of `tools`, or git's own
    // walk of the chain would take as long as the machine makes it.
    write_bytes(workspace_ + "/.git/info/exclude", "/tools/\n");
    fs::create_directories(workspace_ + "/tools/hooks");
    fs::create_directories(workspace_ + "/.git/deep");
    sh(workspace_,
       "rm -rf .git/hooks && ln -s ../tools/hooks .git/hooks && chown nobody tools tools/hooks "
       ".git/deep");
    ASSERT_TRUE(as_nobody([&] {
        return make_folder_chain(workspace_ + "/.git/deep", 20000) &&
               make_folder_chain(workspace_ + "/tools/hooks", 20000);
    }));
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    expect_reads_as_git(live);
    EXPECT_TRUE(still_running(core_.pid()));
    fs::create_directories(workspace_ + "/.git/refs/deep");
    ASSERT_TRUE(make_folder_chain(workspace_ + "/.git/refs/deep", 200));
    if (GetParam() == ReadFence::kOn) {
        expect_reads_as_git(live);
    } else {
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            ASSERT_TRUE(r.error) << mode;
            EXPECT_EQ(r.error->code, "EXECUTOR_GIT_READ_FAILED");
            EXPECT_TRUE(r.error->message.starts_with(
                "the repository's git folder holds folders more than 64 levels deep where git "
                "reads (.git/refs/deep/d/d/"))
                << r.error->message;
            EXPECT_TRUE(
                r.error->message.ends_with("); without the read fence the Core looks no "
                                           "deeper"))
                << r.error->message;
        }
    }
    EXPECT_TRUE(still_running(core_.pid()));
    for (const char* chain : {"/.git/deep", "/.git/refs/deep", "/tools/hooks"}) {
        remove_folder_chain(workspace_ + chain);
    }
}

// What git leaves alone for these reads may be anything, with the read
// fence on or off: a hooks folder shared among repositories, one hook
// linked out or to nothing, the lock link an editor leaves beside the
// commit message, the large-file store on another disk, a rerere cache
// shared among clones. Plain git reads each; so does every read. A Core
// that walked all of the git folder refused them all as links out of the
// root.
TEST_P(GitFenceModesTest, WhatGitLeavesAloneBelowTheGitFolderReadsAsPlainGit) {
    const std::string shared = outside_ + "/shared";
    for (const char* folder : {"/hooks", "/lfs", "/rr-cache"}) {
        fs::create_directories(shared + folder);
    }
    owners_repository(workspace_);
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    struct Case {
        std::string name;
        std::string script;  // in the workspace, on top of those before
    };
    const std::vector<Case> cases{
        {"one hook linked out", "ln -s '" + shared + "/hooks/pre-commit' .git/hooks/pre-commit"},
        {"one hook linked to nothing", "ln -s /nowhere/post-commit .git/hooks/post-commit"},
        {"a shared hooks folder", "rm -rf .git/hooks && ln -s '" + shared + "/hooks' .git/hooks"},
        {"an editor's lock link beside the commit message",
         "echo draft > .git/COMMIT_EDITMSG && ln -s 'owner@host.4242:1700000000' "
         ".git/.#COMMIT_EDITMSG"},
        {"the large-file store elsewhere", "ln -s '" + shared + "/lfs' .git/lfs"},
        {"a shared rerere cache", "ln -s '" + shared + "/rr-cache' .git/rr-cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sh(workspace_, c.script);
        // Plain git reads it as it stands.
        sh(workspace_, "git status --porcelain | grep -q ' M a.txt'");
        expect_reads_as_git(live);
    }
}

// A work tree the owner added to a repository another account shares with
// a group: git reads it, as the work tree and its own entry are the
// owner's. With the read fence on, so does every read; without it the
// common folder is another user's to change, and the answer names it and
// what to change. A Core that asked the common folder to be the owner's
// refused it with the fence on too.
TEST_P(GitFenceModesTest, AWorkTreeOfARepositoryAnotherAccountSharesReadsInsideTheFence) {
    KELVRA_SKIP_UNLESS_ROOT("make a repository as another user");
    open_path_to(fs::canonical(core_.localappdata()).string(), outside_);
    const std::string shared = outside_ + "/shared";
    const std::string tree = outside_ + "/wt";
    fs::create_directories(shared);
    sh(outside_, "chown nobody:nogroup shared");
    ASSERT_EQ(wait_exit(start_as_nobody(shared, "export HOME='" + shared +
                                                    "' && git init -q --shared=group && " +
                                                    "echo one > a.txt && " + git_cmd("add a.txt") +
                                                    " && " + git_cmd("commit -q -m first"))),
              0);
    sh(shared, git_cmd("-c safe.directory='*' worktree add -q ../wt"));
    write_bytes(tree + "/a.txt", "one\nchanged\n");
    // Plain git reads it as it stands, with no safe.directory of its own.
    sh(tree, "git status --porcelain | grep -q ' M a.txt'");
    ASSERT_TRUE(core_.start());
    stage_grant(tree);
    activate_grant();
    TakenByAge<Run> live = live_runs();
    if (GetParam() == ReadFence::kOn) {
        expect_reads_as_git(live);
        return;
    }
    const std::string common = shared + "/.git";
    for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
        const CoreResponse r =
            core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
        ASSERT_TRUE(r.error) << mode;
        EXPECT_EQ(*r.error,
                  (CoreError{"EXECUTOR_GIT_READ_FAILED",
                             "the repository's git folder belongs to another user (" + common +
                                 " belongs to nobody): give it to root (chown "
                                 "-R root '" +
                                 common + "')"}))
            << mode;
    }
}

// A work tree whose repository lies outside the root, where links in that
// repository's folders lead to a third repository (an unpacked archive's,
// say). Plain git shows the third repository; no read does. With the fence
// on the kernel keeps git out; without it the links there are judged as
// those below the root's own git folder, and named. A Core that looked only
// below the root showed the third repository without the fence.
TEST_P(GitFenceModesTest, LinksInTheRepositoryOfAWorkTreeElsewhereLeadGitNowhere) {
    const std::string other = make_private_repository(outside_ + "/other");
    const std::string main_repo = outside_ + "/main";
    fs::create_directories(main_repo);
    owners_repository(main_repo);
    sh(main_repo, git_cmd("worktree add -q --detach ../wt") +
                      " && rm -rf .git/objects/pack .git/refs/heads && ln -s '" + other +
                      "/objects/pack' .git/objects/pack && ln -s '" + other +
                      "/refs/heads' .git/refs/heads && echo 'ref: refs/heads/main' > "
                      ".git/worktrees/wt/HEAD");
    const std::string tree = outside_ + "/wt";
    // As it stands, a plain git shows the third repository.
    sh(tree, "git log -n1 | grep -q OUTSIDE-SUBJECT");
    ASSERT_TRUE(core_.start());
    stage_grant(tree);
    activate_grant();
    TakenByAge<Run> live = live_runs();
    for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
        const CoreResponse r =
            core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
        EXPECT_FALSE(shows_outside(r)) << mode << ": " << (r.result ? r.result->dump() : "");
        if (GetParam() == ReadFence::kOn) continue;  // git's own answer
        ASSERT_TRUE(r.error) << mode;
        EXPECT_TRUE(r.error->message.starts_with(kLinkOutText + " (" + main_repo + "/.git/"))
            << mode << ": " << r.error->message;
    }
}

// The workspace's configuration includes a file outside the root: by an
// absolute path, from the home folder, or when a condition holds. Each is
// refused as every file that configuration names outside the root is, with
// the read fence on or off, and the answer names it. A Core that followed
// such an include read the file, and without the fence git applied it.
TEST_P(GitFenceModesTest, IncludesTheWorkspaceNamesOutsideTheRootAreRefused) {
    const std::string home = outside_ + "/home";
    fs::create_directories(home);
    for (const std::string& folder : {outside_, home}) {
        write_bytes(folder + "/settings.inc", "[core]\n\tabbrev = 12\n");
    }
    ASSERT_TRUE(start_with(core_, {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}}));
    stage_grant();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    struct Case {
        std::string key;    // as git writes it
        std::string value;  // as the configuration names it
        std::string named;  // as the answer names it
    };
    const std::vector<Case> cases{
        {"include.path", outside_ + "/settings.inc", "include.path " + outside_ + "/settings.inc"},
        {"include.path", "~/settings.inc", "include.path " + home + "/settings.inc"},
        {"includeIf.gitdir:" + workspace_ + "/.path", outside_ + "/settings.inc",
         "includeif.gitdir:" + workspace_ + "/.path " + outside_ + "/settings.inc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.value);
        fs::remove_all(workspace_ + "/.git");
        owners_repository(workspace_);
        sh(workspace_, "git config '" + c.key + "' '" + c.value + "'");
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            ASSERT_TRUE(r.error) << mode;
            EXPECT_EQ(*r.error, (CoreError{"EXECUTOR_GIT_READ_FAILED",
                                           "the repository's configuration names a file outside "
                                           "the workspace root: " +
                                               c.named}))
                << mode << ": " << r.error->message;
        }
    }
    // One that stays inside the root is the repository's own.
    fs::remove_all(workspace_ + "/.git");
    owners_repository(workspace_);
    write_bytes(workspace_ + "/settings.inc", "[core]\n\tabbrev = 12\n");
    sh(workspace_, "git config include.path ../settings.inc");
    expect_reads_as_git(live);
}

// Another user who may write the root's git folder swaps links into it as
// fast as it can, leading its branches and packs to the owner's other
// repository and back, while the owner's executor reads the log 150 times.
// With the fence on git cannot follow them; without it a git folder other
// users may write is not read. Every read is answered; none shows the other
// repository. A Core without the fence that walked the git folder before
// each run showed it in some reads.
TEST_P(GitFenceModesTest, AnotherUsersSwappedLinksBelowTheGitFolderNeverShowAnotherRepository) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    const std::string other =
        shared_workspace_beside_private_repository(core_, workspace_, outside_);
    start();
    activate_grant();
    expect_no_log_shows_outside_while(
        workspace_ + "/.git",
        [&](const std::string& stop) {
            return "i=0; while [ ! -e '" + stop +
                   "' ]; do i=$(( (i + 1) % 5 )); mv refs/heads h "
                   "&& ln -s '" +
                   other + "/refs/heads' refs/heads && mv objects/pack p && ln -s '" + other +
                   "/objects/pack' objects/pack; sleep 0.00$i; rm -f refs/heads "
                   "objects/pack; mv h refs/heads; mv p objects/pack; sleep 0.00$(( 4 - i )); done";
        },
        150);
}

// Another user swaps a FIFO in and out where git reads an included
// configuration while the owner's executor reads the log. A git that meets
// the FIFO after the Core's checks is ended as soon as it waits on it, and
// its read answers at once; the owner's other calls answer throughout. A
// Core that let git wait answered such a read only when git's time was up.
TEST_F(ExecutorMethodsTest, AGitMeetingAnotherUsersFifoEndsItsReadAtOnce) {
    KELVRA_SKIP_UNLESS_ROOT("run another user's programs in the workspace");
    open_path_to(fs::canonical(core_.localappdata()).string(), workspace_);
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    fs::create_directories(workspace_ + "/src");
    ::chmod((workspace_ + "/src").c_str(), 0777);
    write_bytes(workspace_ + "/src/inc.gitconfig", "");
    sh(workspace_, "git config include.path ../src/inc.gitconfig");
    start();
    activate_grant();
    core_.set_io_timeout(120s);
    const std::string stop = outside_ + "/stop";
    const pid_t racer =
        start_as_nobody(workspace_ + "/src", "while [ ! -e '" + stop +
                                                 "' ]; do mkfifo f && mv -f f inc.gitconfig; "
                                                 ": > r && mv -f r inc.gitconfig; done");
    ASSERT_GT(racer, 0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> ended_on_fifo{0};
    std::atomic<int> unanswered{0};
    auto reader = std::async(std::launch::async, [&] {
        TakenByAge<Run> live = live_runs();
        while (!done) {
            const CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
            ++reads;
            if (!r.ok && !r.error) ++unanswered;
            if (r.error && r.error->message == kGitWaitedOnFifoText) ++ended_on_fifo;
        }
    });
    // Owner calls until several reads met the FIFO after the checks (a
    // bound only a broken Core reaches).
    int calls = 0;
    const auto give_up = std::chrono::steady_clock::now() + 150s;
    while (ended_on_fifo < 5 && std::chrono::steady_clock::now() < give_up) {
        for (const char* method : {"core.health", "config.get", "task.list"}) {
            const CoreResponse r = core_.call(method);
            ++calls;
            EXPECT_TRUE(r.ok) << method << ": " << (r.error ? r.error->message : "");
        }
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    write_bytes(stop, "");
    EXPECT_EQ(wait_exit(racer), 0);
    // Let a git that still waits go on.
    std::thread([path = workspace_ + "/src/inc.gitconfig"] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }).join();
    reader.get();
    EXPECT_EQ(unanswered, 0);
    EXPECT_GE(ended_on_fifo, 5) << calls << " owner calls beside " << reads << " reads";
    RecordProperty("owner_calls", calls);
    RecordProperty("git_reads", reads);
}

// The Core's own GIT_ variables name another repository, work tree and a
// filter; the repository includes a file that defines filters; a protected
// scope holds uncommitted changes. The reads show the root's repository
// without the protected scope and start nothing.
TEST_F(ExecutorMethodsTest, GitReadsIgnoreTheCoresGitVariablesAndLeaveOutProtectedScopes) {
    const std::string other = outside_ + "/other";
    fs::create_directories(other);
    write_bytes(other + "/diary.txt", "PRIVATE\n");
    sh(other, git_cmd("init -q") + " && " + git_cmd("add -A") + " && " + git_cmd("commit -q -m o"));
    write_bytes(other + "/diary.txt", "PRIVATE changed\n");
    const std::string markers = outside_ + "/markers";
    fs::create_directories(markers);
    const std::string tool = outside_ + "/tool.sh";
    write_script(tool, "touch \"" + markers + "/ran-$$\"\ncat\n");

    sh(workspace_, git_cmd("init -q"));
    for (const char* name : {"a.txt", "b.md", "secret/s.txt"}) {
        write_bytes(workspace_ + "/" + name, "one\n");
    }
    sh(workspace_, git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(
        workspace_ + "/src/shared.gitconfig",
        "[filter \"inc\"]\n\tclean = " + tool + "\n\tprocess = " + tool + "\n\trequired = true\n");
    sh(workspace_, "git config include.path ../src/shared.gitconfig");
    write_bytes(workspace_ + "/.gitattributes", "*.md filter=inc\n* filter=env\n");
    write_bytes(workspace_ + "/a.txt", "uno\n");
    write_bytes(workspace_ + "/b.md", "uno\n");
    write_bytes(workspace_ + "/secret/s.txt", "HIDDEN\n");
    write_bytes(workspace_ + "/secret/new.txt", "HIDDEN\n");

    const std::vector<std::pair<std::string, std::string>> variables{
        {"GIT_DIR", other + "/.git"},
        {"GIT_WORK_TREE", other},
        {"GIT_CONFIG_PARAMETERS", "'filter.env.clean'='" + tool + "'"},
        {"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.fsmonitor"},
        {"GIT_CONFIG_VALUE_0", tool}};
    for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
    const auto started = core_.start();
    for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
    ASSERT_TRUE(started);
    stage_grant("", json::array({"secret"}));
    activate_grant();
    TakenByAge<Run> live = live_runs();
    json status = ok("executor.context.git.read", context(live.get(), {{"mode", "STATUS"}}));
    EXPECT_EQ(status["output"], "## main\n M a.txt\n M b.md\n?? .gitattributes\n?? src/\n");
    json diff = ok("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}));
    const std::string diff_text = diff["output"];
    EXPECT_NE(diff_text.find("+uno\n"), std::string::npos) << diff_text;
    json log = ok("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
    EXPECT_TRUE(log["output"].get<std::string>().ends_with("\tfirst")) << log["output"];
    for (const std::string& text : {status["output"].get<std::string>(), diff_text}) {
        for (const char* forbidden : {"diary", "PRIVATE", "secret", "HIDDEN"}) {
            EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden << " in " << text;
        }
    }
    EXPECT_TRUE(fs::is_empty(markers)) << "no filter, monitor or other program ran";
}

// A grant whose root is a folder inside a repository, not its top: git
// finds no repository there and shows nothing of the rest.
TEST_F(ExecutorMethodsTest, AGrantRootBelowTheRepositorysTopReadsNoRepository) {
    write_bytes(workspace_ + "/private/diary.txt", "PRIVATE\n");
    write_bytes(workspace_ + "/work/w.txt", "one\n");
    sh(workspace_,
       git_cmd("init -q") + " && " + git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/private/diary.txt", "PRIVATE changed\n");
    write_bytes(workspace_ + "/work/w.txt", "one\nchanged\n");
    ASSERT_TRUE(core_.start());
    stage_grant(workspace_ + "/work");
    activate_grant();
    TakenByAge<Run> live = live_runs();
    for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
        CoreError e = fails("executor.context.git.read", context(live.get(), {{"mode", mode}}));
        EXPECT_EQ(e.code, "EXECUTOR_GIT_READ_FAILED") << mode;
        EXPECT_NE(e.message.find("not a git repository"), std::string::npos) << e.message;
        EXPECT_EQ(e.message.find("diary"), std::string::npos) << e.message;
    }
}

TEST_F(ExecutorMethodsTest, CancellationWhileTheSessionLives) {
    start();
    activate_grant();
    ready_task("t1");
    json claim = ok("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 2}});
    const std::string sid = claim["sessionId"];
    json observed = ok("executor.session.cancel.observe", {{"taskId", "t1"}, {"sessionId", sid}});
    EXPECT_EQ(observed, (json{{"cancelRequested", false},
                              {"cancelRequestedUnix", nullptr},
                              {"durableTaskRevision", 2},
                              {"sessionTaskRevision", 2},
                              {"taskId", "t1"}}));
    EXPECT_EQ(
        fails("executor.session.cancel.ack",
              {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", sid}}),
        (CoreError{"EXECUTOR_CANCEL_ACK_REQUIRES_REQUEST",
                   "executor cancellation acknowledgement requires durable CANCEL_REQUESTED"}));
    ok("task.cancel.request", {{"taskId", "t1"}, {"expectedRevision", 2}});
    observed = ok("executor.session.cancel.observe", {{"taskId", "t1"}, {"sessionId", sid}});
    EXPECT_EQ(observed["cancelRequested"], true);
    EXPECT_EQ(observed["durableTaskRevision"], 3);
    json ack = ok("executor.session.cancel.ack",
                  {{"taskId", "t1"}, {"expectedRevision", 3}, {"sessionId", sid}});
    EXPECT_EQ(ack["task"]["state"], "CANCELED");
    EXPECT_EQ(ack["sessionReleased"], true);
    EXPECT_EQ(ack["processKilled"], false);
    EXPECT_EQ(ack["releasedSession"]["taskRevision"], 2);
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 0);
    EXPECT_EQ(fails("executor.session.cancel.observe", {{"taskId", "t1"}, {"sessionId", sid}}).code,
              "EXECUTOR_SESSION_NOT_FOUND");
}

TEST_F(ExecutorMethodsTest, TheLeaseRunsOutFifteenSecondsAfterTheLastHeartbeat) {
    start();
    activate_grant();
    ready_task("t1");
    json claim = ok("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 2}});
    const std::string sid = claim["sessionId"];
    json beat = ok("executor.session.heartbeat",
                   {{"taskId", "t1"}, {"taskRevision", 2}, {"sessionId", sid}});
    const auto expires = beat["expiresUnix"].get<std::int64_t>();
    EXPECT_EQ(expires, beat["lastHeartbeatUnix"].get<std::int64_t>() + 15);
    ok("task.lifecycle.running", {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", sid}});
    const Run run{"t1", sid, 3};
    ok("executor.context.snapshot", context(run));
    // A running executor has what is left of its last lease; wait for its end.
    while (std::time(nullptr) < expires) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 1)
        << "expired but not yet pruned: still counted";
    EXPECT_EQ(fails("executor.context.snapshot", context(run)).code, "EXECUTOR_SESSION_NOT_FOUND");
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 0);
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}})["state"], "RUNNING") << "expiry changes no task";
}

TEST_F(ExecutorMethodsTest, AHangingGitIsKilledWhileHealthStillAnswers) {
    sh(workspace_, git_cmd("init -q"));
    const std::string started = outside_ + "/git-started";
    const std::string fds = outside_ + "/git-fds";
    ASSERT_TRUE(start_with_git_stand_in("kelvra-test-hanging-git"));
    const Run run = running_task("t1");
    auto git_call = std::async(std::launch::async, [&] {
        return core_.call("executor.context.git.read", context(run, {{"mode", "STATUS"}}));
    });
    ASSERT_TRUE(appears(started));
    // No descriptor of the Core (listener, connections, journal, log) was inherited.
    std::ifstream fd_list(fds);
    const std::string inherited((std::istreambuf_iterator<char>(fd_list)),
                                std::istreambuf_iterator<char>());
    EXPECT_NE(inherited.find("/dev/null"), std::string::npos) << "input is /dev/null";
    EXPECT_EQ(inherited.find("socket:"), std::string::npos) << inherited;
    EXPECT_EQ(inherited.find("/Kelvra-AI/"), std::string::npos) << inherited;
    // The git read runs git without the state lock: a lock-free method and
    // locked ones answer while git hangs. A Core that kept the lock while
    // git ran answered the locked calls only once it had killed git.
    const pid_t hanging = std::stoi(read_bytes(started));
    EXPECT_TRUE(core_.call("core.health").ok);
    EXPECT_TRUE(core_.call("task.get", {{"taskId", "t1"}}).ok);
    EXPECT_TRUE(core_.call("config.get").ok);
    EXPECT_TRUE(still_running(hanging)) << "the locked calls waited for the git read";
    CoreResponse git = git_call.get();
    ASSERT_FALSE(git.ok);
    EXPECT_EQ(*git.error,
              (CoreError{"EXECUTOR_GIT_UNAVAILABLE", "git did not finish within 15 seconds"}));
    EXPECT_FALSE(still_running(hanging));
}

// A read whose git is still running when the owner revokes the grant or
// cancels the task answers what the same read started afterwards answers,
// not the output git gives once it ends. A Core that checked only before
// the run answered it `ok` with git's listing.
TEST_F(ExecutorMethodsTest, AReadRunningAcrossARevocationOrCancelAnswersItsCode) {
    sh(workspace_, git_cmd("init -q"));
    const std::string started = outside_ + "/git-started";
    const std::string go = outside_ + "/git-go";
    ASSERT_TRUE(start_with_git_stand_in("kelvra-test-gated-git"));
    struct Case {
        const char* name;
        std::function<void(const Run&)> act;
    };
    const std::vector<Case> cases{
        {"task canceled",
         [&](const Run& run) {
             ok("task.cancel.request",
                {{"taskId", run.taskId}, {"expectedRevision", run.revision}});
         }},
        {"grant revoked", [&](const Run&) { approve("GRANT_REVOKE", "g1", 2); }},
    };
    int task = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Run run = running_task("t" + std::to_string(++task));
        auto read = std::async(std::launch::async, [&] {
            return core_.call("executor.context.git.read", context(run, {{"mode", "STATUS"}}));
        });
        ASSERT_TRUE(appears(started));
        c.act(run);
        const CoreError before =
            fails("executor.context.git.read", context(run, {{"mode", "LOG"}}));
        write_bytes(go, "");
        const CoreResponse r = read.get();
        fs::remove(started);
        fs::remove(go);
        ASSERT_FALSE(r.ok) << r.result->dump();
        EXPECT_EQ(*r.error, before);
    }
}

// The Core's own streams are files here, so a name that leads to a
// process's own stream through /proc or /dev looks like a regular file to
// the Core, while git opening it gets its own pipe and waits on it. Each
// read is refused at once, by what the name leads to.
TEST_F(ExecutorMethodsTest, ConfigurationThatLeadsGitToItsOwnStreamsFailsTheReadAtOnce) {
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    sh(workspace_, git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/a.txt", "one\nchanged\n");
    fs::create_directories(workspace_ + "/src");
    fs::create_symlink("/dev/stdout", workspace_ + "/src/out.gitconfig");
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    struct Case {
        std::string setting;
        std::string value;
        std::string text;
    };
    const std::vector<Case> cases{
        {"include.path", "/proc/self/fd/1", "/proc/self/fd/1 is not a regular file"},
        {"include.path", "/dev/stdout", "/dev/stdout is not a regular file"},
        {"include.path", "/dev/fd/2", "/dev/fd/2 is not a regular file"},
        {"include.path", "../src/out.gitconfig", "src/out.gitconfig is not a regular file"},
        {"core.attributesFile", "/dev/stdout", "/dev/stdout is not a regular file"},
        {"diff.orderFile", "/proc/self/fd/1", "/proc/self/fd/1 is not a regular file"},
        {"mailmap.file", "/dev/fd/1", "/dev/fd/1 is not a regular file"},
    };
    core_.set_io_timeout(120s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting + "=" + c.value);
        sh(workspace_, "git config " + c.setting + " " + c.value);
        for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
            CoreResponse r =
                core_.call("executor.context.git.read", context(live.get(), {{"mode", mode}}));
            ASSERT_TRUE(r.error) << mode;
            EXPECT_EQ(*r.error, (CoreError{"EXECUTOR_GIT_READ_FAILED", c.text})) << mode;
        }
        sh(workspace_, "git config --unset " + c.setting);
    }
    EXPECT_TRUE(ok("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}))["output"]
                    .get<std::string>()
                    .find("+changed") != std::string::npos);
}

// A configuration naming more files than the Core lists (each costs a git
// run) fails every read with words that state the limit, before git reads
// the work tree; one of a hundred includes is read.
TEST_F(ExecutorMethodsTest, AConfigurationOfTooManyFilesFailsTheReadWithItsLimit) {
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    const std::string config = read_bytes(workspace_ + "/.git/config");
    const auto including = [&](int count) {
        std::string text = config;
        for (int i = 0; i < count; ++i) {
            const std::string name = "inc/" + std::to_string(i) + ".gitconfig";
            write_bytes(workspace_ + "/" + name, "[core]\n\tabbrev = 12\n");
            text += "[include]\n\tpath = ../" + name + "\n";
        }
        return text;
    };
    start();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    core_.set_io_timeout(120s);
    write_bytes(workspace_ + "/.git/config", including(2000));
    for (const char* mode : {"STATUS", "DIFF", "LOG"}) {
        EXPECT_EQ(fails("executor.context.git.read", context(live.get(), {{"mode", mode}})),
                  (CoreError{"EXECUTOR_GIT_READ_FAILED",
                             "repository configuration includes more than 256 files"}))
            << mode;
    }
    write_bytes(workspace_ + "/.git/config", including(100));
    EXPECT_NE(ok("executor.context.git.read", context(live.get(), {{"mode", "STATUS"}}))["output"]
                  .get<std::string>()
                  .find("?? a.txt"),
              std::string::npos);
}

// Starts the Core with the environment variables `set` (a value) and `unset`
// (none) in place of this process's.
::testing::AssertionResult start_with(
    CoreFixture& core, const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    auto started = core.start();
    for (const auto& [name, value] : saved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    return started;
}

// Starts a Core whose PATH starts with `bin`, grants it all of `root` to
// read and makes task t1 run there; answers the executor's session.
std::string running_with_git_in(CoreFixture& core, const std::string& bin,
                                const std::string& root) {
    const char* path = std::getenv("PATH");
    if (!start_with(core, {{"PATH", bin + ":" + (path ? path : "")}})) return "";
    core.ok("guard.grant.stage", {{"grant",
                                   {{"schemaVersion", 1},
                                    {"grantId", "g1"},
                                    {"root", root},
                                    {"readablePaths", {"."}},
                                    {"allowedCapabilities", {"repository.read"}}}}});
    core.approve("GRANT_ACTIVATE", "g1", 1);
    core.ok("task.create", {{"task",
                             {{"taskId", "t1"},
                              {"title", "Read"},
                              {"objective", "Look around"},
                              {"grantId", "g1"},
                              {"grantRevision", 2},
                              {"requestedCapabilities", {"repository.read"}}}}});
    core.ok("task.lifecycle.ready", {{"taskId", "t1"}, {"expectedRevision", 1}});
    const std::string session =
        core.ok("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 2}})
            .value("sessionId", "");
    core.ok("task.lifecycle.running",
            {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", session}});
    return session;
}

CoreResponse git_status_of(CoreFixture& core, const std::string& session) {
    return core.call(
        "executor.context.git.read",
        {{"taskId", "t1"}, {"expectedRevision", 3}, {"sessionId", session}, {"mode", "STATUS"}});
}

// A STATUS read by a Core whose PATH starts with `bin`.
CoreResponse status_with_git_in(CoreFixture& core, const std::string& bin,
                                const std::string& root) {
    const std::string session = running_with_git_in(core, bin, root);
    if (session.empty()) return CoreResponse{};
    return git_status_of(core, session);
}

// Whether a process of group `group` has not ended.
bool group_running(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        long process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != "Z") return true;
    }
    return false;
}

// The git child dies with the Core, however the Core ends: a stop ends what
// it forked too.
TEST_F(ExecutorMethodsTest, AGitChildNeverOutlivesTheCore) {
    const std::string fake_dir = outside_ + "/bin";
    fs::create_directories(fake_dir);
    fs::copy_file(std::string(KELVRA_BIN_DIR) + "/kelvra-test-hanging-git", fake_dir + "/git");
    const std::string started = outside_ + "/git-started";
    struct Case {
        std::string name;
        bool kill;
    };
    for (const Case& c : {Case{"stop", false}, Case{"kill", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(started);
        CoreFixture core;
        const std::string root = fs::canonical(core.localappdata()).string() + "/ws";
        fs::create_directories(root);
        sh(root, git_cmd("init -q"));
        const std::string session = running_with_git_in(core, fake_dir, root);
        ASSERT_FALSE(session.empty());
        core.set_io_timeout(120s);
        auto git_call =
            std::async(std::launch::async, [&] { return git_status_of(core, session); });
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(fs::exists(started));
        const pid_t git = std::stoi(read_bytes(started));
        if (c.kill) {
            core.kill_hard();
        } else {
            ASSERT_TRUE(core.stop());
        }
        (void)git_call.get();
        const auto bound = std::chrono::steady_clock::now() + 60s;
        while (still_running(git) && std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_FALSE(still_running(git)) << "git outlived the Core";
        if (!c.kill) {
            EXPECT_FALSE(group_running(git)) << "what git forked outlived the Core's stop";
        }
        // What git forked after a kill: a real git's forks can start
        // nothing and end with it; this one waits for ever.
        ::kill(-git, SIGKILL);
    }
}

// Every file or folder the owner's own configuration names is the owner's
// choice, and git reads it; what the workspace's configuration names
// outside the root stays out of reach.
TEST_P(GitFenceModesTest, WhatTheOwnersConfigurationNamesIsReadable) {
    const std::string home = outside_ + "/home";
    fs::create_directories(home);
    write_bytes(home + "/order.txt", "b.txt\na.txt\n");
    write_bytes(home + "/mailmap", "Owner <owner@example.invalid> <t@example.invalid>\n");
    write_bytes(home + "/.gitconfig", "[diff]\n\torderFile = ~/order.txt\n[mailmap]\n\tfile = " +
                                          home + "/mailmap\n[log]\n\tmailmap = true\n");
    write_bytes(outside_ + "/other-order.txt", "a.txt\n");
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/a.txt", "one\n");
    write_bytes(workspace_ + "/b.txt", "one\n");
    sh(workspace_, git_cmd("add -A") + " && " + git_cmd("commit -q -m first"));
    write_bytes(workspace_ + "/a.txt", "one\nA\n");
    write_bytes(workspace_ + "/b.txt", "one\nB\n");
    ASSERT_TRUE(start_with(core_, {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}}));
    stage_grant();
    activate_grant();
    TakenByAge<Run> live = live_runs();
    json status = ok("executor.context.git.read", context(live.get(), {{"mode", "STATUS"}}));
    EXPECT_EQ(status["output"], "## main\n M a.txt\n M b.txt\n");
    const std::string diff =
        ok("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}))["output"];
    ASSERT_NE(diff.find("+A\n"), std::string::npos) << diff;
    EXPECT_LT(diff.find("+B\n"), diff.find("+A\n")) << "the owner's order file was read";
    json log = ok("executor.context.git.read", context(live.get(), {{"mode", "LOG"}}));
    EXPECT_TRUE(log["output"].get<std::string>().ends_with("\tfirst")) << log["output"];
    // The workspace's own setting naming a file outside the root.
    sh(workspace_, "git config diff.orderFile '" + outside_ + "/other-order.txt'");
    CoreResponse refused =
        core_.call("executor.context.git.read", context(live.get(), {{"mode", "DIFF"}}));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "EXECUTOR_GIT_READ_FAILED");
    EXPECT_NE(refused.error->message.find("other-order.txt"), std::string::npos)
        << refused.error->message;
}

// A temporary folder of this test's own, with a short path (an ELF
// interpreter's name may be no longer than the one it replaces); removed
// with all it holds.
struct ShortTempFolder {
    std::string path;
    ShortTempFolder() {
        char pattern[] = "/tmp/kgXXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~ShortTempFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// Copies the program `from` to `to` with its ELF interpreter renamed
// `interpreter` (no longer than the old name); false when it cannot.
bool copy_with_interpreter(const std::string& from, const std::string& to,
                           const std::string& interpreter) {
    std::string bytes = read_bytes(from);
    if (bytes.size() < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const std::size_t at = header.e_phoff + i * sizeof segment;
        if (at + sizeof segment > bytes.size()) return false;
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        if (segment.p_type != PT_INTERP) continue;
        if (interpreter.size() + 1 > segment.p_filesz) return false;
        std::memset(bytes.data() + segment.p_offset, 0, segment.p_filesz);
        std::memcpy(bytes.data() + segment.p_offset, interpreter.data(), interpreter.size());
        write_bytes(to, bytes);
        return ::chmod(to.c_str(), 0755) == 0;
    }
    return false;
}

// A git installed under a prefix of its own, whose loader lies there too,
// reads; a git on PATH that is a script is named as what cannot run.
TEST_P(GitFenceModesTest, AGitOutsideTheSystemFoldersRunsAndAScriptIsNamed) {
    fixtureCoreRuns_ = false;
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/src/a.txt", "one\n");
    ShortTempFolder prefix;
    ASSERT_FALSE(prefix.path.empty());
    const std::string system_git = fs::canonical("/usr/bin/git").string();
    fs::create_directories(prefix.path + "/opt/bin");
    fs::create_directories(prefix.path + "/opt/lib");
    fs::copy_file(fs::canonical("/lib64/ld-linux-x86-64.so.2"), prefix.path + "/opt/lib/ld.so");
    ASSERT_TRUE(copy_with_interpreter(system_git, prefix.path + "/opt/bin/git",
                                      prefix.path + "/opt/lib/ld.so"));
    {
        CoreFixture core;
        in_fence_mode(core);
        CoreResponse r = status_with_git_in(core, prefix.path + "/opt/bin", workspace_);
        ASSERT_TRUE(r.ok) << (r.error ? r.error->message : "");
        EXPECT_EQ((*r.result)["output"], "## No commits yet on main\n?? src/\n");
        expect_fence_as_asked(core);
    }
    fs::create_directories(prefix.path + "/wrapped");
    write_script(prefix.path + "/wrapped/git", "exec " + system_git + " \"$@\"");
    {
        CoreFixture core;
        in_fence_mode(core);
        CoreResponse r = status_with_git_in(core, prefix.path + "/wrapped", workspace_);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(*r.error,
                  (CoreError{"EXECUTOR_GIT_UNAVAILABLE",
                             "git at " + prefix.path +
                                 "/wrapped/git is a script (it starts with #!), which cannot run "
                                 "where git may start no other program; put a compiled git first "
                                 "on the Core's PATH"}));
    }
}

// Whether the read fence is on is in the Core's log; where the kernel
// refuses Landlock to the Core (EPERM, as a container's older system-call
// filter answers), git still reads, held by the checks before each run.
TEST_F(ExecutorMethodsTest, TheReadFenceIsLoggedAndARefusedLandlockStillReads) {
    sh(workspace_, git_cmd("init -q"));
    write_bytes(workspace_ + "/src/a.txt", "one\n");
    struct Case {
        std::string name;
        std::vector<std::string> launcher;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"Landlock", {}, "GIT_READ_FENCE\ton (Landlock ABI "},
        {"Landlock refused",
         {std::string(KELVRA_BIN_DIR) + "/kelvra-test-no-landlock"},
         "GIT_READ_FENCE\toff: Landlock is not available to the Core: Operation not permitted "
         "(os error 1); "
         "git reads are held to the workspace root by the checks before each run alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreFixture core;
        if (!c.launcher.empty()) core.run_through(c.launcher);
        CoreResponse r = status_with_git_in(core, "/usr/bin", workspace_);
        ASSERT_TRUE(r.ok) << (r.error ? r.error->message : "");
        EXPECT_EQ((*r.result)["output"], "## No commits yet on main\n?? src/\n");
        std::size_t found = 0;
        for (const std::string& line : core.log_lines()) {
            found += line.find(c.logged) != std::string::npos;
        }
        EXPECT_EQ(found, 1u);
        for (const std::string& line : core.log_lines()) {
            if (line.find("GIT_READ_FENCE") != std::string::npos) {
                EXPECT_NE(line.find(c.logged), std::string::npos) << line;
            }
        }
    }
}

}  // namespace
}  // namespace kelvra::testing
