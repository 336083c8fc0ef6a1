// The executor's single-file replacement, its completions and the
// checkpointed resume through a real kelvra-ai-core on a real workspace; and
// the replacement under SIGKILL at random moments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "e2e/core_fixture_support.h"
#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::string> hidden_entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.find(".kelvra-ai-") != std::string::npos) {
            out.push_back(name);
        }
    }
    return out;
}

// Exchanges two entries of a folder (renameat2 RENAME_EXCHANGE) over and over
// in a child process until stopped: as another program that may rename
// entries inside the workspace would, at moments no test can choose. The
// child runs nothing but the loop, so forking a threaded test is safe.
class EntrySwapper {
  public:
    EntrySwapper(const std::string& a, const std::string& b) : a_(a), b_(b) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const char* first = a_.c_str();
        const char* second = b_.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[1]);
            (void)::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            char byte = 0;
            for (;;) {
                (void)::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
                if (::read(fds[0], &byte, 1) == 0) ::_exit(0);  // the test closed its end
            }
        }
        ::close(fds[0]);
        stop_ = fds[1];
    }
    ~EntrySwapper() { stop(); }
    EntrySwapper(const EntrySwapper&) = delete;
    EntrySwapper& operator=(const EntrySwapper&) = delete;

    bool started() const { return pid_ > 0; }
    // Ends the child, waits for it, and puts the entries back as they began
    // (`a` the real folder) when it stopped halfway.
    void stop() {
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            if (fs::is_symlink(a_)) {
                (void)::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
            }
        }
    }

  private:
    std::string a_;
    std::string b_;
    pid_t pid_ = -1;
    int stop_ = -1;
};

// The names in a folder with their contents (folders as "<dir>").
std::map<std::string, std::string> folder_image(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        out[name] = entry.is_directory() ? "<dir>" : read_bytes(entry.path());
    }
    return out;
}

// A Core with an active read-and-write grant over a workspace folder.
class MutationCore {
  public:
    // The workspace at `relative` beneath the temporary folder.
    explicit MutationCore(const std::string& relative = "workspace") {
        top_ = fs::canonical(core_.localappdata()).string();
        workspace_ = top_ + "/" + relative;
        fs::create_directories(workspace_);
    }
    // The temporary folder the workspace lies in (with the Core's data).
    const std::string& top() const { return top_; }
    CoreFixture& core() { return core_; }
    const std::string& workspace() const { return workspace_; }
    std::string path(const std::string& relative) const { return workspace_ + "/" + relative; }

    json ok(std::string_view method, const json& params) { return core_.ok(method, params); }
    CoreError fails(std::string_view method, const json& params) {
        return core_.fails(method, params);
    }

    // Stages and activates grant g1 (revision 2).
    void set_up_grant(const json& writable = json::array({"."})) {
        ok("guard.grant.stage",
           {{"grant",
             {{"schemaVersion", 1},
              {"grantId", "g1"},
              {"root", workspace_},
              {"readablePaths", {"."}},
              {"writablePaths", writable},
              {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
        core_.approve("GRANT_ACTIVATE", "g1", 1);
    }

    // Starts the Core so that it ends itself at the crash point `step`.
    ::testing::AssertionResult start_crashing_at(const char* step) {
        ::setenv("KELVRA_CRASH_AT", step, 1);
        auto started = core_.start();
        ::unsetenv("KELVRA_CRASH_AT");
        return started;
    }

    struct Run {
        std::string taskId;
        std::string sessionId;
        std::uint64_t revision = 0;  // the RUNNING revision
    };

    // A task created, admitted, claimed and running (revision 3).
    Run running_task(const std::string& id,
                     const json& capabilities = json::array({"repository.write",
                                                             "Repository.Read"})) {
        ok("task.create", {{"task",
                            {{"taskId", id},
                             {"title", "Edit one file"},
                             {"objective", "Change a line"},
                             {"grantId", "g1"},
                             {"grantRevision", 2},
                             {"requestedCapabilities", capabilities}}}});
        ok("task.lifecycle.ready", {{"taskId", id}, {"expectedRevision", 1}});
        json claim = ok("executor.session.claim", {{"taskId", id}, {"expectedRevision", 2}});
        const std::string session = claim.value("sessionId", "");
        ok("task.lifecycle.running",
           {{"taskId", id}, {"expectedRevision", 2}, {"sessionId", session}});
        return Run{id, session, 3};
    }

    // A replacement of `relative` by `content` that the crash point the Core
    // was started with ends: no answer, and the Core killed at that step.
    void replace_until_killed(const Run& run, const std::string& relative,
                              const std::string& content) {
        EXPECT_FALSE(
            core_
                .call("executor.mutation.file.replace.once", replace_params(run, relative, content))
                .ok);
        EXPECT_EQ(core_.wait_exit(), 137);  // ended by the crash point
        core_.kill_hard();
    }

    static json replace_params(const Run& run, const std::string& path,
                               const std::string& content) {
        return {{"taskId", run.taskId},
                {"expectedRevision", run.revision},
                {"sessionId", run.sessionId},
                {"path", path},
                {"content", content}};
    }

    json task(const std::string& id) { return ok("task.get", {{"taskId", id}}); }

  private:
    CoreFixture core_;
    std::string top_;
    std::string workspace_;
};

class ExecutorMutationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_.core().start());
        m_.set_up_grant();
    }
    MutationCore m_;
};

TEST_F(ExecutorMutationTest, ReplacementCheckpointsPausesAndReleases) {
    write_bytes(m_.path("src/a.txt"), "old\n");
    ::chmod(m_.path("src/a.txt").c_str(), 0640);
    auto run = m_.running_task("t1");
    json out = m_.ok("executor.mutation.file.replace.once",
                     MutationCore::replace_params(run, "src/a.txt", "new\n"));
    EXPECT_EQ(read_bytes(m_.path("src/a.txt")), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(m_.path("src/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(hidden_entries(m_.path("src")).empty());
    EXPECT_EQ(out["mutation"]["oldSha256"], sha256_hex("old\n"));
    EXPECT_EQ(out["mutation"]["newSha256"], sha256_hex("new\n"));
    EXPECT_EQ(out["mutation"]["path"], "src/a.txt");
    EXPECT_EQ(out["mutation"]["bytes"], 4);
    for (const char* key : {"nextMutationRequiresResume", "rollbackAvailable", "sessionReleased"}) {
        EXPECT_EQ(out[key], true) << key;
    }
    for (const char* key : {"gitMutationUsed", "modelExecutionUsed", "shellUsed"}) {
        EXPECT_EQ(out[key], false) << key;
    }
    const std::string checkpoint = out["checkpoint"]["checkpointId"];
    EXPECT_EQ(out["task"]["state"], "PAUSED");
    EXPECT_EQ(out["task"]["revision"], 5);
    EXPECT_EQ(out["task"]["resume"]["lastCheckpointId"], checkpoint);
    EXPECT_EQ(out["task"]["checkpointRefs"].back()["locator"],
              "kelvra-ai://checkpoint/" + checkpoint);
    // The session is gone: a second call fails in the context load.
    EXPECT_FALSE(m_.core()
                     .call("executor.mutation.file.replace.once",
                           MutationCore::replace_params(run, "src/a.txt", "again\n"))
                     .ok);
    auto journal = m_.core().read_file("audit/security-audit.jsonl").value_or("");
    const auto authorized = journal.find("EXECUTOR_SINGLE_FILE_MUTATION_AUTHORIZED");
    const auto committed = journal.find("EXECUTOR_SINGLE_FILE_MUTATION_COMMITTED");
    ASSERT_NE(authorized, std::string::npos);
    ASSERT_NE(committed, std::string::npos);
    EXPECT_LT(authorized, committed);
}

TEST_F(ExecutorMutationTest, RefusedReplacementsLeaveFileTaskAndSession) {
    const std::string big(262145, 'a');
    write_bytes(m_.path("src/a.txt"), "old\n");
    write_bytes(m_.path("big.txt"), big);
    write_bytes(m_.path("bin.dat"), std::string("\xff\xfe\x00", 3));
    write_bytes(m_.path(".git/config"), "[core]\n");
    write_bytes(m_.path("../outside/o.txt"), "outside\n");
    fs::create_symlink(m_.path("src/a.txt"), m_.path("link.txt"));
    fs::create_symlink(fs::path(m_.workspace()).parent_path() / "outside/o.txt",
                       m_.path("escape.txt"));
    ASSERT_EQ(::mkfifo(m_.path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string content;
        std::string code;
        std::string message;  // empty: any
    };
    const Case cases[] = {
        {"src/a.txt", "old\n", "EXECUTOR_MUTATION_NO_CHANGE",
         "replacement content is identical to the current file"},
        {"big.txt", "x", "EXECUTOR_MUTATION_TARGET_LIMIT",
         "existing file exceeds the single-write safety limit"},
        {"bin.dat", "x", "EXECUTOR_MUTATION_TARGET_NOT_TEXT",
         "single-file mutation supports UTF-8 text files only"},
        {".git/config", "[core]\n\tpager = touch /tmp/owned\n", "EXECUTOR_MUTATION_WRITE_DENIED",
         "repository metadata under .git cannot be replaced by an executor"},
        {"fifo", "x", "EXECUTOR_MUTATION_TARGET_INVALID",
         "single-file mutation requires an existing regular file"},
        {"src", "x", "EXECUTOR_MUTATION_TARGET_INVALID",
         "single-file mutation requires an existing regular file"},
        {"src/none.txt", "x", "EXECUTOR_MUTATION_TARGET_INVALID", ""},
        {"../outside/o.txt", "x", "", ""},
        {"escape.txt", "x", "", ""},
        {"src/a.txt", std::string(262145, 'b'), "EXECUTOR_SINGLE_WRITE_LIMIT",
         "content exceeds 262144 byte limit"},
    };
    auto run = m_.running_task("t1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CoreError e = m_.fails("executor.mutation.file.replace.once",
                               MutationCore::replace_params(run, c.path, c.content));
        if (!c.code.empty()) {
            EXPECT_EQ(e.code, c.code) << e.message;
        }
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message);
        }
    }
    EXPECT_EQ(read_bytes(m_.path("src/a.txt")), "old\n");
    EXPECT_EQ(read_bytes(m_.path("big.txt")), big);
    EXPECT_EQ(read_bytes(m_.path(".git/config")), "[core]\n");
    EXPECT_EQ(read_bytes(m_.path("../outside/o.txt")), "outside\n");
    json task = m_.task("t1");
    EXPECT_EQ(task["state"], "RUNNING");
    EXPECT_EQ(task["revision"], 3);
    // The session stayed live: a replacement through a link inside the grant
    // resolves to the canonical target and succeeds.
    json out = m_.ok("executor.mutation.file.replace.once",
                     MutationCore::replace_params(run, "link.txt", "via link\n"));
    EXPECT_EQ(out["mutation"]["path"], "src/a.txt");
    EXPECT_EQ(read_bytes(m_.path("src/a.txt")), "via link\n");
    EXPECT_TRUE(fs::is_symlink(m_.path("link.txt")));
}

// Runs a command line through /bin/sh in `folder`; fails the test on error.
void sh(const std::string& folder, const std::string& command) {
    const std::string line = "cd '" + folder + "' && ( " + command + " ) >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

std::size_t files_below(const std::string& folder) {
    if (!fs::exists(folder)) return 0;
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        count += entry.is_regular_file();
    }
    return count;
}

// A configuration that leads git to its own output stream (a file for the
// Core, a pipe for git) refuses the replacement at once, by what the name
// leads to; the state lock is free again at once.
TEST_F(ExecutorMutationTest, AConfigurationLeadingToGitsOwnStreamRefusesReplacementsAtOnce) {
    const std::string ws = m_.workspace();
    sh(ws, "git init -q");
    write_bytes(m_.path("src/a.txt"), "old\n");
    auto run = m_.running_task("t1");
    m_.core().set_io_timeout(std::chrono::seconds(120));
    for (const std::string name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/2"}) {
        SCOPED_TRACE(name);
        sh(ws, "git config include.path " + name);
        EXPECT_EQ(m_.fails("executor.mutation.file.replace.once",
                           MutationCore::replace_params(run, "src/a.txt", "new\n")),
                  (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED",
                             "repository configuration cannot be read: " + name +
                                 " is not a regular file"}));
        EXPECT_EQ(read_bytes(m_.path("src/a.txt")), "old\n");
        sh(ws, "git config --unset include.path");
    }
    json out = m_.ok("executor.mutation.file.replace.once",
                     MutationCore::replace_params(run, "src/a.txt", "new\n"));
    EXPECT_EQ(out["mutation"]["path"], "src/a.txt");
}

// Files git takes settings or repository data from, under names other than
// `.git`: a git folder named by the `.git` file, and configuration files
// included (also conditionally, also when empty, also from an included file).
TEST_F(ExecutorMutationTest, GitFoldersAndIncludedSettingsAreRefusedBeforeAnyCheckpoint) {
    const std::string ws = m_.workspace();
    sh(ws, "git init -q --separate-git-dir meta");
    write_bytes(m_.path("src/a.txt"), "old\n");
    write_bytes(m_.path("src/shared.gitconfig"), "[include]\n\tpath = more.gitconfig\n");
    write_bytes(m_.path("src/more.gitconfig"), "[core]\n\tabbrev = 12\n");
    write_bytes(m_.path("src/empty.gitconfig"), "");
    write_bytes(m_.path("src/conditional.gitconfig"), "[core]\n\tabbrev = 12\n");
    sh(ws, "git config include.path ../src/shared.gitconfig");
    sh(ws, "git config --add include.path '" + m_.path("src/empty.gitconfig") + "'");
    sh(ws, "git config includeIf.gitdir:/nowhere/.path ../src/conditional.gitconfig");
    const std::string filter = "[filter \"x\"]\n\tclean = touch /tmp/owned\n";
    const std::string checkpoints = m_.core().config().managedRoot + "/checkpoints";
    const std::size_t checkpoint_files = files_below(checkpoints);
    const std::string config_before = read_bytes(m_.path("meta/config"));
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"meta/config", "repository metadata under meta cannot be replaced by an executor"},
        {"meta/HEAD", "repository metadata under meta cannot be replaced by an executor"},
        {"src/shared.gitconfig",
         "repository configuration in src/shared.gitconfig cannot be replaced by an executor"},
        {"src/more.gitconfig",
         "repository configuration in src/more.gitconfig cannot be replaced by an executor"},
        {"src/empty.gitconfig",
         "repository configuration in src/empty.gitconfig cannot be replaced by an executor"},
        {"src/conditional.gitconfig",
         "repository configuration in src/conditional.gitconfig cannot be replaced by an "
         "executor"},
    };
    auto run = m_.running_task("t1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string before = read_bytes(m_.path(c.path));
        EXPECT_EQ(m_.fails("executor.mutation.file.replace.once",
                           MutationCore::replace_params(run, c.path, filter)),
                  (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED", c.message}));
        EXPECT_EQ(read_bytes(m_.path(c.path)), before);
    }
    EXPECT_EQ(files_below(checkpoints), checkpoint_files) << "no refusal spent a checkpoint";
    EXPECT_EQ(read_bytes(m_.path("meta/config")), config_before);
    json task = m_.task("t1");
    EXPECT_EQ(task["state"], "RUNNING");
    EXPECT_EQ(task["revision"], 3);
    // An ordinary file of the same repository is still replaced.
    json out = m_.ok("executor.mutation.file.replace.once",
                     MutationCore::replace_params(run, "src/a.txt", "new\n"));
    EXPECT_EQ(out["mutation"]["path"], "src/a.txt");
    EXPECT_EQ(read_bytes(m_.path("src/a.txt")), "new\n");
}

// A configuration file git would wait on refuses the replacement at once,
// before any checkpoint; a workspace without a repository asks git nothing.
TEST_F(ExecutorMutationTest, AConfigurationGitWouldWaitOnRefusesAtOnce) {
    const std::string ws = m_.workspace();
    write_bytes(m_.path("src/a.txt"), "old\n");
    auto run = m_.running_task("t1");
    m_.ok("executor.mutation.file.replace.once",
          MutationCore::replace_params(run, "src/a.txt", "no repository\n"));
    sh(ws, "git init -q");
    sh(ws, "git config include.path ../src/shared.gitconfig");
    ASSERT_EQ(::mkfifo(m_.path("src/shared.gitconfig").c_str(), 0600), 0);
    const std::string checkpoints = m_.core().config().managedRoot + "/checkpoints";
    const std::size_t checkpoint_files = files_below(checkpoints);
    // The replacement paused its task; a second one asks now.
    auto second = m_.running_task("t2");
    const CoreError refused = m_.fails("executor.mutation.file.replace.once",
                                       MutationCore::replace_params(second, "src/a.txt", "new\n"));
    EXPECT_EQ(refused,
              (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED",
                         "repository configuration cannot be read: src/shared.gitconfig is not a "
                         "regular file"}))
        << refused.code << ": " << refused.message;
    EXPECT_EQ(read_bytes(m_.path("src/a.txt")), "no repository\n");
    EXPECT_EQ(files_below(checkpoints), checkpoint_files);
}

TEST_F(ExecutorMutationTest, ExactLimitContentIsAccepted) {
    write_bytes(m_.path("a.txt"), "");
    auto run = m_.running_task("t1");
    m_.ok("executor.mutation.file.replace.once",
          MutationCore::replace_params(run, "a.txt", std::string(262144, 'z')));
    EXPECT_EQ(fs::file_size(m_.path("a.txt")), 262144u);
}

TEST_F(ExecutorMutationTest, ReadOnlyTaskCannotReplaceAndCompletesReadOnly) {
    write_bytes(m_.path("a.txt"), "old\n");
    auto run = m_.running_task("t1", json::array({"repository.read"}));
    EXPECT_EQ(m_.fails("executor.mutation.file.replace.once",
                       MutationCore::replace_params(run, "a.txt", "new\n"))
                  .code,
              "EXECUTOR_MUTATION_REQUIRES_EXACT_RW_CAPABILITIES");
    json params = {{"taskId", "t1"}, {"expectedRevision", 3}, {"sessionId", run.sessionId}};
    EXPECT_EQ(m_.fails("executor.session.complete.checkpointed", params).code,
              "EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_EXACT_RW_CAPABILITIES");
    json out = m_.ok("executor.session.complete.readonly", params);
    EXPECT_EQ(out["task"]["state"], "SUCCEEDED");
    EXPECT_EQ(out["readOnlyCompletion"], true);
    EXPECT_EQ(out["executionPerformed"], false);
    EXPECT_EQ(out["mutationObserved"], false);
    EXPECT_EQ(out["sessionReleased"], true);
    EXPECT_EQ(read_bytes(m_.path("a.txt")), "old\n");
}

TEST_F(ExecutorMutationTest, ReadWriteTaskNeedsACheckpointToComplete) {
    auto run = m_.running_task("t1");
    json params = {{"taskId", "t1"}, {"expectedRevision", 3}, {"sessionId", run.sessionId}};
    EXPECT_EQ(m_.fails("executor.session.complete.readonly", params).code,
              "EXECUTOR_SUCCESS_NOT_READ_ONLY");
    EXPECT_EQ(m_.fails("executor.session.complete.checkpointed", params).code,
              "EXECUTOR_CHECKPOINTED_SUCCESS_CHECKPOINT_REQUIRED");
    EXPECT_EQ(m_.task("t1")["state"], "RUNNING");
}

TEST_F(ExecutorMutationTest, ResumeFromTheCheckpointThenComplete) {
    write_bytes(m_.path("a.txt"), "one\n");
    auto run = m_.running_task("t1");
    json replaced = m_.ok("executor.mutation.file.replace.once",
                          MutationCore::replace_params(run, "a.txt", "two\n"));
    const std::string checkpoint = replaced["checkpoint"]["checkpointId"];
    EXPECT_EQ(m_.fails("executor.session.resume.checkpointed",
                       {{"taskId", "t1"}, {"expectedRevision", 4}})
                  .message,
              "TASK_REVISION_CONFLICT expected=4 actual=5");
    json resumed =
        m_.ok("executor.session.resume.checkpointed", {{"taskId", "t1"}, {"expectedRevision", 5}});
    EXPECT_EQ(resumed["task"]["state"], "READY");
    EXPECT_EQ(resumed["task"]["revision"], 6);
    EXPECT_EQ(resumed["session"]["taskRevision"], 6);
    EXPECT_EQ(resumed["checkpointId"], checkpoint);
    EXPECT_EQ(resumed["freshSession"], true);
    const std::string session = resumed["sessionId"];
    EXPECT_NE(session, run.sessionId);
    EXPECT_EQ(m_.fails("executor.session.resume.checkpointed",
                       {{"taskId", "t1"}, {"expectedRevision", 6}})
                  .code,
              "EXECUTOR_RESUME_REQUIRES_PAUSED");
    m_.ok("task.lifecycle.running",
          {{"taskId", "t1"}, {"expectedRevision", 6}, {"sessionId", session}});
    EXPECT_EQ(m_.fails("executor.session.complete.checkpointed",
                       {{"taskId", "t1"}, {"expectedRevision", 7}, {"sessionId", run.sessionId}})
                  .code,
              "EXECUTOR_SESSION_OWNER_MISMATCH");
    json done = m_.ok("executor.session.complete.checkpointed",
                      {{"taskId", "t1"}, {"expectedRevision", 7}, {"sessionId", session}});
    EXPECT_EQ(done["task"]["state"], "SUCCEEDED");
    EXPECT_EQ(done["checkpointId"], checkpoint);
    for (const char* key : {"boundedMutationCompletion", "checkpointVerified", "grantRevalidated",
                            "sessionReleased"}) {
        EXPECT_EQ(done[key], true) << key;
    }
    for (const char* key : {"cancelPending", "modelExecuted", "processExecuted", "providerExecuted",
                            "shellExecuted", "uncheckpointedMutationObserved"}) {
        EXPECT_EQ(done[key], false) << key;
    }
    auto journal = m_.core().read_file("audit/security-audit.jsonl").value_or("");
    const auto admitted = journal.find("EXECUTOR_CHECKPOINTED_RESUME_ADMITTED");
    const auto claimed = journal.find("EXECUTOR_CHECKPOINTED_RESUME_SESSION_CLAIMED");
    ASSERT_NE(admitted, std::string::npos);
    ASSERT_NE(claimed, std::string::npos);
    EXPECT_LT(admitted, claimed);
    EXPECT_NE(journal.find("EXECUTOR_CHECKPOINTED_SUCCESS_ADMITTED"), std::string::npos);
}

TEST_F(ExecutorMutationTest, RefusedSessionClaimPutsTheTaskBackToPaused) {
    write_bytes(m_.path("a.txt"), "one\n");
    auto run = m_.running_task("t1");
    m_.ok("executor.mutation.file.replace.once",
          MutationCore::replace_params(run, "a.txt", "two\n"));
    // Fill the session registry with the claims of 32 other tasks.
    std::vector<std::pair<std::string, std::string>> others;
    for (int i = 0; i < 32; ++i) {
        const std::string id = "r" + std::to_string(i);
        m_.ok("task.create", {{"task",
                               {{"taskId", id},
                                {"title", "Read"},
                                {"objective", "Read"},
                                {"grantId", "g1"},
                                {"grantRevision", 2},
                                {"requestedCapabilities", {"repository.read"}}}}});
        m_.ok("task.lifecycle.ready", {{"taskId", id}, {"expectedRevision", 1}});
        json claim = m_.ok("executor.session.claim", {{"taskId", id}, {"expectedRevision", 2}});
        others.emplace_back(id, claim.value("sessionId", ""));
    }
    CoreError e = m_.fails("executor.session.resume.checkpointed",
                           {{"taskId", "t1"}, {"expectedRevision", 5}});
    EXPECT_EQ(e.code, "EXECUTOR_RESUME_SESSION_CLAIM_FAILED_ROLLED_BACK") << e.message;
    json task = m_.task("t1");
    EXPECT_EQ(task["state"], "PAUSED");
    EXPECT_EQ(task["revision"], 7);
    EXPECT_EQ(task["resume"]["resumeRequired"], true);
    EXPECT_TRUE(task["resume"]["lastCheckpointId"].is_string());
    m_.ok("executor.session.release",
          {{"taskId", others[0].first}, {"sessionId", others[0].second}});
    json resumed =
        m_.ok("executor.session.resume.checkpointed", {{"taskId", "t1"}, {"expectedRevision", 7}});
    EXPECT_EQ(resumed["task"]["revision"], 8);
}

TEST_F(ExecutorMutationTest, TamperedBlobRefusesResume) {
    write_bytes(m_.path("a.txt"), "one\n");
    auto run = m_.running_task("t1");
    json replaced = m_.ok("executor.mutation.file.replace.once",
                          MutationCore::replace_params(run, "a.txt", "two\n"));
    const std::string checkpoint = replaced["checkpoint"]["checkpointId"];
    int changed = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_.core().data_root())) {
        const std::string p = entry.path().string();
        if (entry.is_regular_file() && p.find(checkpoint + "/blobs/") != std::string::npos) {
            ::chmod(p.c_str(), 0600);
            write_bytes(p, "tampered\n");
            ++changed;
        }
    }
    ASSERT_GT(changed, 0);
    CoreError e = m_.fails("executor.session.resume.checkpointed",
                           {{"taskId", "t1"}, {"expectedRevision", 5}});
    EXPECT_EQ(e.code, "EXECUTOR_RESUME_CHECKPOINT_INVALID") << e.message;
    json task = m_.task("t1");
    EXPECT_EQ(task["state"], "PAUSED");
    EXPECT_EQ(task["revision"], 5);
}

TEST(ExecutorMutationGrant, WriteOutsideTheWritableScopeIsDeniedAfterTheCheckpoint) {
    MutationCore m;
    ASSERT_TRUE(m.core().start());
    m.set_up_grant(json::array({"src"}));
    write_bytes(m.path("docs/a.txt"), "old\n");
    auto run = m.running_task("t1");
    CoreError e = m.fails("executor.mutation.file.replace.once",
                          MutationCore::replace_params(run, "docs/a.txt", "new\n"));
    EXPECT_EQ(e.code, "EXECUTOR_MUTATION_WRITE_DENIED") << e.message;
    EXPECT_NE(e.message.find(": "), std::string::npos);
    EXPECT_EQ(read_bytes(m.path("docs/a.txt")), "old\n");
    EXPECT_EQ(m.task("t1")["state"], "RUNNING");
}

// The owner saves the file while a replacement is under way: the Core is
// held at a step (after the capture, or while the capture copies), the file
// is saved in place or by renaming a new file over it, and the Core goes on.
// The save stays, the answer is the write failure, nothing is attached, the
// checkpoint stays in the store unattached, and the session stays live.
TEST(ExecutorMutationOwnerSave, ASaveMadeDuringTheReplacementIsKept) {
    constexpr const char* kOld = "old\n";
    constexpr const char* kSaved = "own\n";  // same size: the capture's size checks pass
    const std::string replaced_text =
        "mutation target no longer holds the content to be replaced; the changed file was kept";
    const std::string captured_text =
        "mutation target changed while its checkpoint was captured; the changed file was kept";
    const struct {
        const char* step;
        bool by_rename;
        const std::string& message;
        const char* checkpointed;
    } cases[] = {{"mutation.authorized", false, replaced_text, kOld},
                 {"mutation.authorized", true, replaced_text, kOld},
                 {"checkpoint.staging_created", false, captured_text, kSaved},
                 {"checkpoint.staging_created", true, captured_text, kSaved}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.by_rename ? " by rename" : " in place"));
        MutationCore m;
        ::setenv("KELVRA_STOP_AT", c.step, 1);
        const auto started = m.core().start();
        ::unsetenv("KELVRA_STOP_AT");
        ASSERT_TRUE(started);
        m.core().set_io_timeout(std::chrono::seconds(120));
        m.set_up_grant();
        write_bytes(m.path("src/a.txt"), kOld);
        auto run = m.running_task("t1");
        auto answer = std::async(std::launch::async, [&] {
            return m.core().call("executor.mutation.file.replace.once",
                                 MutationCore::replace_params(run, "src/a.txt", "new\n"));
        });
        ASSERT_TRUE(wait_stopped(m.core().pid()));
        if (c.by_rename) {
            write_bytes(m.path("src/editor.tmp"), kSaved);
            fs::rename(m.path("src/editor.tmp"), m.path("src/a.txt"));
        } else {
            std::ofstream(m.path("src/a.txt"), std::ios::binary | std::ios::trunc) << kSaved;
        }
        ASSERT_EQ(::kill(m.core().pid(), SIGCONT), 0);
        const CoreResponse response = answer.get();
        ASSERT_FALSE(response.ok);
        ASSERT_TRUE(response.error);
        EXPECT_EQ(response.error->code, "EXECUTOR_MUTATION_WRITE_FAILED");
        EXPECT_EQ(response.error->message, c.message);
        EXPECT_EQ(read_bytes(m.path("src/a.txt")), kSaved);
        EXPECT_TRUE(hidden_entries(m.path("src")).empty());
        const json task = m.task("t1");
        EXPECT_EQ(task["state"], "RUNNING");
        EXPECT_EQ(task["revision"], 3);
        EXPECT_TRUE(task["checkpointRefs"].empty());
        const fs::path checkpoints = m.core().data_root() + "/managed/checkpoints";
        std::vector<std::string> sealed;
        for (const auto& entry : fs::directory_iterator(checkpoints)) {
            if (entry.path().filename().string().starts_with("cp-")) {
                sealed.push_back(read_bytes(entry.path() / "blobs/00000000.bin"));
            }
        }
        EXPECT_EQ(sealed, std::vector<std::string>{c.checkpointed});
        // The session is still live and reads the save.
        const json read = m.ok("executor.context.file.read", {{"taskId", run.taskId},
                                                              {"expectedRevision", run.revision},
                                                              {"sessionId", run.sessionId},
                                                              {"path", "src/a.txt"}});
        EXPECT_EQ(read["content"], kSaved);
    }
}

// SIGKILL at a random moment after the request was sent; every restart must
// find the file whole (old or new bytes) and the task PAUSED.
void kill_during_replacements(int rounds, unsigned seed) {
    MutationCore m;
    ASSERT_TRUE(m.core().start());
    m.set_up_grant();
    std::string current = "round 0\n";
    write_bytes(m.path("src/target.txt"), current);
    std::mt19937 random(seed);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "k" + std::to_string(round);
        auto run = m.running_task(id);
        const std::string next =
            "round " + std::to_string(round) + "\n" + std::string(random() % 4096, 'x') + "\n";
        auto answer = std::async(std::launch::async, [&] {
            return m.core().call("executor.mutation.file.replace.once",
                                 MutationCore::replace_params(run, "src/target.txt", next));
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
        m.core().kill_hard();
        const CoreResponse response = answer.get();
        ASSERT_TRUE(m.core().start());
        const std::string now = read_bytes(m.path("src/target.txt"));
        ASSERT_TRUE(now == current || now == next) << now.substr(0, 40);
        if (response.ok) {
            EXPECT_EQ(now, next);
        }
        current = now;
        // Whatever the kill left beside the target, the start took away.
        EXPECT_EQ(hidden_entries(m.path("src")), std::vector<std::string>{});
        json task = m.task(id);
        EXPECT_EQ(task["state"], "PAUSED");
        EXPECT_EQ(task.value("resume", json::object()).value("resumeRequired", false), true);
    }
}

TEST(ExecutorMutationCrash, FileStaysWholeAcrossRandomKills) {
    constexpr int kCores = 4;
    constexpr int kRoundsEach = 52;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCores; ++i) {
        threads.emplace_back([i] { kill_during_replacements(kRoundsEach, 1000u + i); });
    }
    for (auto& t : threads) t.join();
}

// How many lines of the Core's log (every start so far) hold `text`.
std::size_t logged(CoreFixture& core, const std::string& text) {
    std::size_t found = 0;
    for (const std::string& line : core.log_lines()) {
        found += line.find(text) != std::string::npos;
    }
    return found;
}

// The replacements' records: in the checkpoint store beside its
// checkpoints, and in the folder where a Core kept them before.
std::vector<std::string> records_in(CoreFixture& core) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(core.data_root() + "/managed/replacements", ignored)) {
        out.push_back(entry.path().filename().string());
    }
    for (const auto& entry :
         fs::directory_iterator(core.data_root() + "/managed/checkpoints", ignored)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("cp-")) out.push_back(name);
    }
    return out;
}

// A replacement killed at each of its steps: the next start finds the target
// whole (old before the commit, new after it), removes the hidden files the
// replacement made and its record, names what it removed, and leaves the
// owner's own files of the same shape alone.
TEST(ExecutorMutationCrash, TheNextStartRemovesWhatAKilledReplacementLeft) {
    constexpr const char* kOld = "old\n";
    constexpr const char* kNew = "new content\n";
    const struct {
        const char* step;
        const char* after;
        std::size_t left;  // hidden files the kill leaves
    } cases[] = {{"replacement_record.staged", kOld, 0}, {"replace.recorded", kOld, 0},
                 {"replace.temp_created", kOld, 1},      {"replace.record_flushed", kOld, 1},
                 {"replace.backup_staged", kOld, 2},     {"replace.committed", kNew, 1},
                 {"replace.folder_flushed", kNew, 1},    {"replace.backup_removed", kNew, 0},
                 {"mutation.replaced", kNew, 0}};
    const std::map<std::string, std::string> owners = {
        {".a.txt.kelvra-ai-ffffffffffffffffffffffffffffffff.bak", "old\n"},
        {".a.txt.kelvra-ai-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.new", "new content\n"}};
    std::vector<std::string> owner_names;
    for (const auto& [name, bytes] : owners) owner_names.push_back(name);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        MutationCore m;
        ASSERT_TRUE(m.start_crashing_at(c.step));
        m.set_up_grant();
        write_bytes(m.path("src/a.txt"), kOld);
        for (const auto& [name, bytes] : owners) write_bytes(m.path("src/" + name), bytes);
        auto run = m.running_task("t1");
        m.replace_until_killed(run, "src/a.txt", kNew);
        std::vector<std::string> left = hidden_entries(m.path("src"));
        EXPECT_EQ(left.size(), owners.size() + c.left);

        ASSERT_TRUE(m.core().start());
        EXPECT_EQ(read_bytes(m.path("src/a.txt")), c.after);
        std::vector<std::string> now = hidden_entries(m.path("src"));
        std::sort(now.begin(), now.end());
        EXPECT_EQ(now, owner_names);
        for (const auto& [name, bytes] : owners) {
            EXPECT_EQ(read_bytes(m.path("src/" + name)), bytes) << name;
        }
        std::size_t removed = 0;
        for (const std::string& name : left) {
            if (owners.contains(name)) continue;
            for (const std::string& line : m.core().log_lines()) {
                removed += line.find("\tRECOVERY\tremoved " + m.path("src/" + name) +
                                     ", left by an unfinished replacement") != std::string::npos;
            }
        }
        EXPECT_EQ(removed, c.left);
        EXPECT_EQ(records_in(m.core()), std::vector<std::string>{});
        if (::testing::Test::HasFailure()) return;
    }
}

// A replacement killed at a step, and the owner acting on the file before
// the next start, on a file system with hard links and on one without (where
// the Core moves the target to the backup name first). Whatever the owner
// did stays: a removed file stays removed, a save stays; a workspace that is
// away at one start, or another folder standing at its name, keeps the
// record, and the start that finds the real folder again settles it. Only a
// target the Core itself moved aside comes back from the backup, and it
// does whenever nothing stands at the target's name (the owner may have
// removed the temporary file; a removal after the commit looks the same).
// A temporary file is known by what every file system keeps, also where
// the mount fixes every mode (vfat, exFAT).
TEST(ExecutorMutationCrash, TheOwnersActsWhileTheCoreIsDownStand) {
    constexpr const char* kOld = "old\n";
    constexpr const char* kNew = "new content\n";
    constexpr const char* kSaved = "the owner's save\n";
    enum class Act {
        kNone,
        kDelete,
        kSaveInPlace,
        kSaveByRename,
        kRootAway,
        kOtherFolderAtRoot,
        kRemoveTemp,
        kModeFixed
    };
    const struct {
        const char* name;
        Act act;
    } acts[] = {{"nothing", Act::kNone},
                {"delete", Act::kDelete},
                {"save in place", Act::kSaveInPlace},
                {"save by rename", Act::kSaveByRename},
                {"root away for one start", Act::kRootAway},
                {"another folder at the root's name for one start", Act::kOtherFolderAtRoot},
                {"hidden temporary file removed", Act::kRemoveTemp},
                {"every mode fixed by the file system", Act::kModeFixed}};
    const struct {
        const char* step;
        const char* after;  // the target when the owner does nothing
        bool aside_only;    // a step only the moving aside reaches
        bool past_aside;    // without hard links, the record says "moved aside"
        bool committed;     // the temporary file was renamed over the target
    } steps[] = {{"replace.temp_created", kOld, false, false, false},
                 {"replace.aside_recorded", kOld, true, true, false},
                 {"replace.backup_staged", kOld, false, true, false},
                 {"replace.committed", kNew, false, true, true},
                 {"replace.folder_flushed", kNew, false, true, true}};
    for (const bool hard_links : {true, false}) {
        for (const auto& step : steps) {
            if (hard_links && step.aside_only) continue;
            for (const auto& act : acts) {
                SCOPED_TRACE(std::string(hard_links ? "hard links, " : "no hard links, ") +
                             step.step + ", " + act.name);
                MutationCore m;
                if (!hard_links) {
                    m.core().run_through(
                        {std::string(KELVRA_BIN_DIR) + "/kelvra-test-no-hard-links"});
                }
                ASSERT_TRUE(m.start_crashing_at(step.step));
                m.set_up_grant();
                write_bytes(m.path("src/a.txt"), kOld);
                auto run = m.running_task("t1");
                m.replace_until_killed(run, "src/a.txt", kNew);
                const std::string target = m.path("src/a.txt");
                // Missing only where the Core moved it aside and was killed
                // before the commit.
                const bool moved_away = !fs::exists(target);
                EXPECT_EQ(moved_away,
                          !hard_links && std::string(step.step) == "replace.backup_staged");
                std::string expected = moved_away ? kOld : step.after;
                bool present = true;
                std::string temp;
                for (const std::string& name : hidden_entries(m.path("src"))) {
                    if (name.ends_with(".new")) temp = m.path("src/" + name);
                }
                EXPECT_EQ(temp.empty(), step.committed);
                // Killed past the commit, the backup is all that is left of
                // the old file; the temporary file is only there before it.
                const bool backup_comes_back = !hard_links && step.committed;
                switch (act.act) {
                    case Act::kNone:
                        break;
                    case Act::kDelete:
                        // Nothing to remove where the Core moved the file away.
                        if (!moved_away) {
                            fs::remove(target);
                            present = backup_comes_back;
                            expected = kOld;
                        }
                        break;
                    case Act::kSaveInPlace:
                        std::ofstream(target, std::ios::binary | std::ios::trunc) << kSaved;
                        expected = kSaved;
                        break;
                    case Act::kSaveByRename:
                        write_bytes(m.path("src/editor.tmp"), kSaved);
                        fs::rename(m.path("src/editor.tmp"), target);
                        expected = kSaved;
                        break;
                    case Act::kRootAway: {
                        const std::string away = m.workspace() + ".away";
                        fs::rename(m.workspace(), away);
                        ASSERT_TRUE(m.core().start());
                        ASSERT_TRUE(m.core().stop());
                        EXPECT_EQ(logged(m.core(), "\tRECOVERY\tkept the record of replacement "),
                                  1u);
                        // Where the backup may hold the only copy (the
                        // record says the Core moves the target aside), the
                        // line names it.
                        EXPECT_EQ(logged(m.core(), " may be only in " + m.path("src/.a.txt.")),
                                  !hard_links && step.past_aside ? 1u : 0u);
                        EXPECT_EQ(records_in(m.core()).size(), 1u);
                        fs::rename(away, m.workspace());
                        break;
                    }
                    case Act::kOtherFolderAtRoot: {
                        // Another clone of the same files stands at the
                        // root's name for one start: nothing in it is
                        // touched, and the record waits for the real root.
                        const std::string away = m.workspace() + ".away";
                        fs::rename(m.workspace(), away);
                        write_bytes(m.path("src/a.txt"), kOld);
                        const auto other = folder_image(m.path("src"));
                        ASSERT_TRUE(m.core().start());
                        ASSERT_TRUE(m.core().stop());
                        EXPECT_EQ(folder_image(m.path("src")), other);
                        EXPECT_EQ(logged(m.core(), "\tRECOVERY\tkept the record of replacement "),
                                  1u);
                        const std::string line = m.path("src") +
                                                 " is not the folder it was made in; a later "
                                                 "start that finds that folder settles " +
                                                 m.path("src/.a.txt.kelvra-ai-");
                        EXPECT_EQ(logged(m.core(), line), 1u);
                        EXPECT_EQ(logged(m.core(), ", which may hold the only copy of " + target),
                                  !hard_links && step.past_aside ? 1u : 0u);
                        EXPECT_EQ(records_in(m.core()).size(), 1u);
                        fs::remove_all(m.workspace());
                        fs::rename(away, m.workspace());
                        break;
                    }
                    case Act::kRemoveTemp:
                        // Without hard links the old file is then only in
                        // the backup, and it comes back.
                        if (!temp.empty()) fs::remove(temp);
                        break;
                    case Act::kModeFixed:
                        // As vfat or exFAT show every file: one mode the
                        // mount sets, whatever the Core gave it.
                        for (const std::string& name : hidden_entries(m.path("src"))) {
                            fs::permissions(m.path("src/" + name),
                                            fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
                        }
                        break;
                }
                ASSERT_TRUE(m.core().start());
                EXPECT_EQ(fs::exists(target), present);
                if (present) {
                    EXPECT_EQ(read_bytes(target), expected);
                }
                EXPECT_EQ(hidden_entries(m.path("src")), std::vector<std::string>{});
                EXPECT_EQ(records_in(m.core()), std::vector<std::string>{});
                EXPECT_EQ(logged(m.core(), "it is not the file the replacement made"), 0u);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The record's own hidden names holding something else than what the
// replacement made are the owner's: left as they are and named. A backup
// that is still a second name of the target is the Core's link whatever it
// holds, and goes.
TEST(ExecutorMutationCrash, WhatTheRecordsNamesHoldOtherwiseIsLeftAndNamed) {
    constexpr const char* kOld = "old\n";
    constexpr const char* kOther = "other\n";
    enum class Change { kTempRewritten, kTempReplaced, kBackupReplaced, kTargetSavedThroughLink };
    const struct {
        const char* name;
        Change change;
        bool temp_left;
        bool backup_left;
        const char* target;
    } cases[] = {
        {"temporary file written over, mode changed", Change::kTempRewritten, true, false, kOld},
        {"temporary file replaced by rename", Change::kTempReplaced, true, false, kOld},
        {"backup replaced by rename", Change::kBackupReplaced, false, true, kOld},
        {"target saved in place through the backup's link", Change::kTargetSavedThroughLink, false,
         false, kOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MutationCore m;
        ASSERT_TRUE(m.start_crashing_at("replace.backup_staged"));
        m.set_up_grant();
        write_bytes(m.path("src/a.txt"), kOld);
        auto run = m.running_task("t1");
        m.replace_until_killed(run, "src/a.txt", "new content\n");
        std::string temp, backup;
        for (const std::string& name : hidden_entries(m.path("src"))) {
            (name.ends_with(".new") ? temp : backup) = m.path("src/" + name);
        }
        ASSERT_FALSE(temp.empty());
        ASSERT_FALSE(backup.empty());
        switch (c.change) {
            case Change::kTempRewritten:
                std::ofstream(temp, std::ios::binary | std::ios::trunc) << kOther;
                fs::permissions(
                    temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
                break;
            case Change::kTempReplaced:
                write_bytes(m.path("src/editor.tmp"), kOther);
                fs::rename(m.path("src/editor.tmp"), temp);
                break;
            case Change::kBackupReplaced:
                write_bytes(m.path("src/editor.tmp"), kOther);
                fs::rename(m.path("src/editor.tmp"), backup);
                break;
            case Change::kTargetSavedThroughLink:
                std::ofstream(m.path("src/a.txt"), std::ios::binary | std::ios::trunc) << kOther;
                break;
        }
        ASSERT_TRUE(m.core().start());
        EXPECT_EQ(read_bytes(m.path("src/a.txt")), c.target);
        const std::string kept_text = " as it is: it is not the file the replacement made";
        EXPECT_EQ(fs::exists(temp), c.temp_left);
        EXPECT_EQ(logged(m.core(), "\tRECOVERY\tleft " + temp + kept_text), c.temp_left ? 1u : 0u);
        if (c.temp_left) {
            EXPECT_EQ(read_bytes(temp), kOther);
        }
        EXPECT_EQ(fs::exists(backup), c.backup_left);
        EXPECT_EQ(logged(m.core(), "\tRECOVERY\tleft " + backup + kept_text),
                  c.backup_left ? 1u : 0u);
        if (c.backup_left) {
            EXPECT_EQ(read_bytes(backup), kOther);
        } else {
            EXPECT_EQ(logged(m.core(), "\tRECOVERY\tremoved " + backup), 1u);
        }
        EXPECT_EQ(records_in(m.core()), std::vector<std::string>{});
        if (::testing::Test::HasFailure()) return;
    }
}

// Anything but a folder at the records' name (a file, a FIFO, a link that
// leads nowhere or to a folder) stops no start and no replacement: it is
// moved aside and named, and a fresh folder is made.
TEST(ExecutorMutationCrash, ADamagedRecordsFolderIsMovedAsideAndMadeAgain) {
    enum class Kind { kFile, kFifo, kDanglingLink, kLinkToFolder };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {{"file", Kind::kFile},
                 {"FIFO", Kind::kFifo},
                 {"dangling link", Kind::kDanglingLink},
                 {"link to a folder", Kind::kLinkToFolder}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MutationCore m;
        ASSERT_TRUE(m.core().start());
        ASSERT_TRUE(m.core().stop());
        const std::string records = m.core().data_root() + "/managed/replacements";
        const std::string elsewhere = m.core().localappdata() + "/elsewhere";
        fs::create_directories(elsewhere);
        fs::remove_all(records);
        switch (c.kind) {
            case Kind::kFile:
                write_bytes(records, "not a folder\n");
                break;
            case Kind::kFifo:
                ASSERT_EQ(::mkfifo(records.c_str(), 0600), 0);
                break;
            case Kind::kDanglingLink:
                fs::create_symlink(elsewhere + "/missing", records);
                break;
            case Kind::kLinkToFolder:
                fs::create_directory_symlink(elsewhere, records);
                break;
        }
        ASSERT_TRUE(m.core().start());
        EXPECT_EQ(logged(m.core(), "\tRECOVERY\treplacement records " + records +
                                       " was not a folder; moved to " + records + ".aside-"),
                  1u);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(records)));
        m.set_up_grant();
        write_bytes(m.path("src/a.txt"), "old\n");
        auto run = m.running_task("t1");
        m.ok("executor.mutation.file.replace.once",
             MutationCore::replace_params(run, "src/a.txt", "new\n"));
        EXPECT_EQ(read_bytes(m.path("src/a.txt")), "new\n");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (::testing::Test::HasFailure()) return;
    }
}

// Records the Core cannot read (damaged, or not its own) stop no start: each
// is moved aside and named, and nothing in the workspace is touched.
TEST(ExecutorMutationCrash, AnUnreadableReplacementRecordIsMovedAsideAndNamed) {
    MutationCore m;
    ASSERT_TRUE(m.core().start());
    ASSERT_TRUE(m.core().stop());
    const std::string records = m.core().data_root() + "/managed/replacements";
    const std::string id = "0123456789abcdef0123456789abcdef";
    write_bytes(m.path("src/.a.txt.kelvra-ai-" + id + ".bak"), "the owner's\n");
    const std::map<std::string, std::string> planted = {
        {id + ".json", "{\"schemaVersion\": 1"},
        {"ffffffffffffffffffffffffffffffff.json",
         "{\"schemaVersion\":1,\"id\":\"" + id + "\",\"root\":\"" + m.workspace() +
             "\",\"folder\":\"" + m.path("src") + "\",\"name\":\"a.txt\",\"oldSha256\":\"" +
             std::string(64, 'a') + "\",\"oldBytes\":12,\"newSha256\":\"" + std::string(64, 'b') +
             "\",\"newBytes\":1}"}};
    for (const auto& [name, text] : planted) write_bytes(records + "/" + name, text);
    ASSERT_TRUE(m.core().start());
    for (const auto& [name, text] : planted) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(records + "/" + name));
        std::size_t named = 0;
        for (const std::string& line : m.core().log_lines()) {
            named +=
                line.find("\tRECOVERY\treplacement record " + records + "/" + name +
                          " cannot be read (") != std::string::npos &&
                line.find("; moved to " + records + "/" + name + ".aside-") != std::string::npos;
        }
        EXPECT_EQ(named, 1u);
    }
    EXPECT_EQ(read_bytes(m.path("src/.a.txt.kelvra-ai-" + id + ".bak")), "the owner's\n");
}

// A parent folder of the target is exchanged for a link to a folder outside
// the root while replacements, captures and searches run. Whatever the
// interleaving, nothing outside is read, created or changed, and every
// answer agrees with the disk: an `ok` replacement wrote inside, over the
// bytes it reports as old; a capture sealed the inside bytes; a search found
// only inside lines.
class ParentSwapRace : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_.core().start());
        m_.set_up_grant();
        outside_ = fs::path(m_.workspace()).parent_path().string() + "/outside-race";
        write_bytes(outside_ + "/f.txt", kOutside);
        write_bytes(m_.path("d/f.txt"), expected_);
        fs::create_directory_symlink(outside_, m_.path("swap"));
        outside_before_ = folder_image(outside_);
    }
    void TearDown() override {
        swapper_.reset();
        EXPECT_EQ(folder_image(outside_), outside_before_);
        EXPECT_EQ(read_bytes(m_.path("d/f.txt")), expected_);
        EXPECT_TRUE(hidden_entries(m_.path("d")).empty());
    }
    void start_swapping() {
        swapper_ = std::make_unique<EntrySwapper>(m_.path("d"), m_.path("swap"));
        ASSERT_TRUE(swapper_->started());
    }

    // Running tasks "<prefix>1", "<prefix>2", ...: a fresh one once the
    // current one is 5 s old, so the session's 15 s lease outlasts every
    // attempt however slow the machine (an expired one refuses them all,
    // and a refused attempt checks nothing).
    TakenByAge<MutationCore::Run> live_runs(const std::string& prefix) {
        return TakenByAge<MutationCore::Run>(
            [this, prefix](int n) { return m_.running_task(prefix + std::to_string(n)); },
            std::chrono::seconds(5));
    }

    static constexpr const char* kOutside = "outside secret\n";
    static constexpr int kAttempts = 150;
    MutationCore m_;
    std::string outside_;
    std::map<std::string, std::string> outside_before_;
    std::string expected_ = "inside 0\n";  // the inside file's content
    std::unique_ptr<EntrySwapper> swapper_;
};

TEST_F(ParentSwapRace, ReplacementsWriteOnlyInsideAndReportTheInsideBytes) {
    TakenByAge<MutationCore::Run> live = live_runs("r");
    live.get();
    start_swapping();
    int written = 0;
    for (int i = 1; i <= kAttempts; ++i) {
        const std::string content = "inside " + std::to_string(i) + "\n";
        CoreResponse r =
            m_.core().call("executor.mutation.file.replace.once",
                           MutationCore::replace_params(live.get(), "d/f.txt", content));
        if (!r.ok) {
            // Refused before the write, or the write undone: the file is as it was.
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.error->code.find("ROLLBACK_FAILED"), std::string::npos) << r.error->message;
            EXPECT_NE(r.error->code, "EXECUTOR_MUTATION_WRITE_FAILED") << r.error->message;
            continue;
        }
        ASSERT_TRUE(r.result);
        EXPECT_EQ((*r.result)["mutation"]["oldSha256"], sha256_hex(expected_)) << i;
        EXPECT_EQ((*r.result)["mutation"]["newSha256"], sha256_hex(content)) << i;
        expected_ = content;
        ++written;
        live.retake();  // a replacement ends its session
    }
    ::testing::Test::RecordProperty("replacements_written", written);
}

TEST_F(ParentSwapRace, CapturesSealOnlyTheInsideBytes) {
    start_swapping();
    int sealed = 0;
    for (int i = 1; i <= kAttempts; ++i) {
        const std::string task = "c" + std::to_string(i);
        m_.ok("task.create", {{"task",
                               {{"taskId", task},
                                {"title", "Keep a copy"},
                                {"objective", "Capture one file"},
                                {"grantId", "g1"},
                                {"grantRevision", 2},
                                {"requestedCapabilities", {"repository.read"}}}}});
        CoreResponse r =
            m_.core().call("checkpoint.create",
                           {{"taskId", task}, {"expectedTaskRevision", 1}, {"paths", {"d/f.txt"}}});
        if (!r.ok) continue;
        ASSERT_TRUE(r.result);
        const json& files = (*r.result)["checkpoint"]["files"];
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0]["sha256"], sha256_hex(expected_)) << i;
        const std::string id = (*r.result)["checkpoint"]["checkpointId"];
        EXPECT_EQ(read_bytes(m_.core().data_root() + "/managed/checkpoints/" + id +
                             "/blobs/00000000.bin"),
                  expected_);
        ++sealed;
    }
    ::testing::Test::RecordProperty("captures_sealed", sealed);
}

TEST_F(ParentSwapRace, SearchesFindOnlyInsideLines) {
    TakenByAge<MutationCore::Run> live = live_runs("s");
    live.get();
    start_swapping();
    for (int i = 1; i <= kAttempts; ++i) {
        const MutationCore::Run& run = live.get();
        const std::string query = i % 2 == 0 ? "secret" : "inside";
        CoreResponse r =
            m_.core().call("executor.context.search", {{"taskId", run.taskId},
                                                       {"expectedRevision", run.revision},
                                                       {"sessionId", run.sessionId},
                                                       {"query", query}});
        if (!r.ok) continue;
        ASSERT_TRUE(r.result);
        for (const json& match : (*r.result)["matches"]) {
            EXPECT_EQ(match["preview"], "inside 0") << match.dump();
        }
    }
}

// The size a read reports is the size of the file it read, never that of
// the outside file the swapped path would name.
TEST_F(ParentSwapRace, FileReadsReportOnlyTheInsideFile) {
    TakenByAge<MutationCore::Run> live = live_runs("f");
    live.get();
    start_swapping();
    for (int i = 1; i <= kAttempts; ++i) {
        const MutationCore::Run& run = live.get();
        CoreResponse r =
            m_.core().call("executor.context.file.read", {{"taskId", run.taskId},
                                                          {"expectedRevision", run.revision},
                                                          {"sessionId", run.sessionId},
                                                          {"path", "d/f.txt"}});
        if (!r.ok) continue;
        ASSERT_TRUE(r.result);
        EXPECT_EQ((*r.result)["content"], expected_) << i;
        EXPECT_EQ((*r.result)["bytes"], expected_.size()) << i;
    }
}

TEST_F(ExecutorMutationTest, ATargetNameTooLongForTheHiddenNamesIsRefusedBeforeTheCheckpoint) {
    // ".{name}.kelvra-ai-{32 hex digits}.new" must fit in 255 bytes.
    const std::string fits(207, 'n');
    const std::string too_long(208, 'n');
    write_bytes(m_.path(fits), "old\n");
    write_bytes(m_.path(too_long), "old\n");
    const fs::path checkpoints = m_.core().data_root() + "/managed/checkpoints";
    const auto count = [&] {
        return std::distance(fs::directory_iterator(checkpoints), fs::directory_iterator());
    };
    auto run = m_.running_task("t1");
    const auto checkpoints_before = count();
    const auto audit_before = m_.core().audit_records().size();
    CoreError e = m_.fails("executor.mutation.file.replace.once",
                           MutationCore::replace_params(run, too_long, "new\n"));
    EXPECT_EQ(e.code, "EXECUTOR_MUTATION_WRITE_FAILED");
    EXPECT_EQ(e.message, "cannot create mutation temp file: File name too long (os error 36)");
    EXPECT_EQ(count(), checkpoints_before);
    EXPECT_EQ(m_.core().audit_records().size(), audit_before);
    EXPECT_EQ(read_bytes(m_.path(too_long)), "old\n");
    // One byte shorter is written.
    m_.ok("executor.mutation.file.replace.once", MutationCore::replace_params(run, fits, "new\n"));
    EXPECT_EQ(read_bytes(m_.path(fits)), "new\n");
}

// Where the git folder lies, the repository's configuration is the owner's:
// the owner's own git reads it and all it includes. A file in the root that
// it includes is no executor's to replace (it could hold `core.fsmonitor`
// or an alias the owner's next `git status` runs), whether the git folder
// lies inside the root or out of it; an ordinary file is replaced. Each
// layout is made by git itself.
// A variable of this process (and so of the Core it starts and of the
// owner's git the test runs) set while this lives; unset for nullopt.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// The Core with its git child's read fence, and without it (as containers
// whose profile predates Landlock run it): then the checks before each git
// run are all that hold.
struct ReadFence {
    const char* name;
    std::vector<std::string> launcher;
};
std::vector<ReadFence> read_fences() {
    return {{"read fence on", {}},
            {"read fence off", {std::string(KELVRA_BIN_DIR) + "/kelvra-test-no-landlock"}}};
}

// Whether the Core's log says it ran git with the fence as `fence` names.
void expect_fence_logged(MutationCore& m, const ReadFence& fence) {
    const std::string logged =
        std::string("GIT_READ_FENCE\t") + (fence.launcher.empty() ? "on" : "off");
    const auto lines = m.core().log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(logged) != std::string::npos;
    })) << logged;
}

TEST(ExecutorMutationLayouts, AFileTheRepositoryConfigurationIncludesIsRefusedInEveryLayout) {
    const std::string identity = "git -c user.name=Owner -c user.email=owner@example.test ";
    struct Layout {
        const char* name;
        const char* workspace;  // beneath the temporary folder
        std::function<void(const std::string& root, const std::string& top)> lay_out;
    };
    const std::vector<Layout> layouts{
        {"normal", "workspace",
         [](const std::string& root, const std::string&) { sh(root, "git init -q"); }},
        {"linked work tree", "workspace",
         [&](const std::string& root, const std::string& top) {
             sh(top, "git init -q main && " + identity +
                         "-C main commit -q --allow-empty -m first && git -C main worktree add "
                         "-q --detach '" +
                         root + "'");
         }},
        {"separate git folder", "workspace",
         [](const std::string& root, const std::string&) {
             sh(root, "git init -q --separate-git-dir ../separate.git");
         }},
        {"submodule granted alone", "super/sub",
         [&](const std::string& root, const std::string& top) {
             fs::remove(root);
             sh(top, "git init -q origin && " + identity +
                         "-C origin commit -q --allow-empty -m first && git -C super init -q && "
                         "git -C super -c protocol.file.allow=always submodule add -q '" +
                         top + "/origin' sub");
         }},
        {".git linked out", "workspace",
         [](const std::string& root, const std::string&) {
             sh(root, "git init -q && mv .git ../linked.git && ln -s ../linked.git .git");
         }},
    };
    const std::string settings =
        "[core]\n\tfsmonitor = touch owned\n[alias]\n\tst = !touch owned\n";
    for (const ReadFence& fence : read_fences()) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(fence.name) + ", " + layout.name);
            MutationCore m(layout.workspace);
            if (!fence.launcher.empty()) m.core().run_through(fence.launcher);
            const std::string root = m.workspace();
            layout.lay_out(root, m.top());
            write_bytes(m.path("src/.gitconfig"), "[core]\n\tabbrev = 12\n");
            write_bytes(m.path("a.txt"), "old\n");
            sh(root, "git config include.path '" + root + "/src/.gitconfig'");
            // The owner's git takes the included file's settings here.
            sh(root, "test \"$(git config core.abbrev)\" = 12");
            ASSERT_TRUE(m.core().start());
            m.set_up_grant();
            auto run = m.running_task("t1");
            EXPECT_EQ(
                m.fails("executor.mutation.file.replace.once",
                        MutationCore::replace_params(run, "src/.gitconfig", settings)),
                (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED",
                           "repository configuration in src/.gitconfig cannot be replaced by an "
                           "executor"}));
            EXPECT_EQ(read_bytes(m.path("src/.gitconfig")), "[core]\n\tabbrev = 12\n");
            json out = m.ok("executor.mutation.file.replace.once",
                            MutationCore::replace_params(run, "a.txt", "new\n"));
            EXPECT_EQ(out["mutation"]["path"], "a.txt");
            EXPECT_EQ(read_bytes(m.path("a.txt")), "new\n");
            expect_fence_logged(m, fence);
        }
    }
}

// Every file any git of the owner's reads as settings, whatever the root
// holds or lies in, is refused: the owner's global and XDG configuration
// and what it includes (a per-folder identity included for the folder of
// projects the root is), the configuration of every repository whose git
// folder lies in the root or whose work tree holds it and what that
// includes, anything below a folder git takes for a git folder whatever its
// name, and include names as git resolves them (links followed). Each row
// first shows that the owner's own git takes the refused file's settings;
// beside each refusal an ordinary file of the same layout is replaced, and
// a hooks folder kept in the work tree stays the project's to edit.
TEST(ExecutorMutationLayouts, EveryFileAnyGitOfTheOwnersReadsAsSettingsIsRefused) {
    const std::string identity = "git -c user.name=Owner -c user.email=owner@example.test ";
    const std::string probe = "[kelvra]\n\tprobe = read\n";
    // The owner's git reads the probe setting, run in the folder named.
    const auto reads_probe = [](const std::string& folder, const std::string& options = "") {
        return "test \"$(git -C '" + folder + "' config " + options + "kelvra.probe)\" = read";
    };
    const auto included = [](const std::string& path) {
        return "repository configuration in " + path + " cannot be replaced by an executor";
    };
    const auto metadata = [](const std::string& folder) {
        return "repository metadata under " + folder + " cannot be replaced by an executor";
    };
    struct Target {
        std::string path;
        std::string refusal;  // empty: replaced
    };
    struct Row {
        const char* name;
        const char* workspace;  // beneath the temporary folder
        // Lays the row out; `home` is the owner's home folder. Answers the
        // shell line that shows the owner's git reading the refused file.
        std::function<std::string(const std::string& root, const std::string& top,
                                  const std::string& home)>
            lay_out;
        std::vector<Target> targets;
        bool xdg_in_root = false;  // the root is $XDG_CONFIG_HOME
    };
    const std::vector<Row> rows{
        {"the owner's settings include a per-folder identity",
         "projects",
         [&](const std::string& root, const std::string&, const std::string& home) {
             write_bytes(home + "/.gitconfig", "[includeIf \"gitdir:" + root +
                                                   "/\"]\n\tpath = " + root + "/.gitconfig\n");
             write_bytes(root + "/.gitconfig", probe);
             sh(root, "git init -q projA");
             return reads_probe(root + "/projA");
         },
         {{".gitconfig", included(".gitconfig")}, {"projA/a.txt", ""}}},
        {"a project's configuration includes a file beside it",
         "projects",
         [&](const std::string& root, const std::string&, const std::string&) {
             sh(root, "git init -q projB && git -C projB config include.path ../.gitconfig");
             write_bytes(root + "/projB/.gitconfig", probe);
             return reads_probe(root + "/projB");
         },
         {{"projB/.gitconfig", included("projB/.gitconfig")}, {"projB/a.txt", ""}}},
        {"an independent repository cloned inside",
         "workspace",
         [&](const std::string& root, const std::string&, const std::string&) {
             sh(root,
                "git init -q && git init -q vendor/lib && "
                "git -C vendor/lib config include.path ../.gitconfig");
             write_bytes(root + "/vendor/lib/.gitconfig", probe);
             return reads_probe(root + "/vendor/lib");
         },
         {{"vendor/lib/.gitconfig", included("vendor/lib/.gitconfig")}, {"vendor/lib/a.txt", ""}}},
        {"a submodule's configuration includes files of its work tree",
         "super",
         [&](const std::string& root, const std::string& top, const std::string&) {
             sh(top, "git init -q origin && " + identity +
                         "-C origin commit -q --allow-empty -m first && git -C super init -q && "
                         "git -C super -c protocol.file.allow=always submodule add -q '" +
                         top + "/origin' sub");
             sh(root, "git -C sub config include.path ../../../sub/.gitconfig");
             write_bytes(root + "/sub/.gitconfig", "[include]\n\tpath = tools/shared.gitconfig\n");
             write_bytes(root + "/sub/tools/shared.gitconfig", probe);
             return reads_probe(root + "/sub");
         },
         {{"sub/.gitconfig", included("sub/.gitconfig")},
          {"sub/tools/shared.gitconfig", included("sub/tools/shared.gitconfig")},
          {"sub/a.txt", ""}}},
        {"a subfolder of a repository that includes a file in it",
         "repo/pkg",
         [&](const std::string& root, const std::string& top, const std::string&) {
             sh(top, "git init -q repo && git -C repo config include.path ../pkg/.gitconfig");
             write_bytes(root + "/.gitconfig", probe);
             return reads_probe(root);
         },
         {{".gitconfig", included(".gitconfig")}, {"a.txt", ""}}},
        {"a dotfiles folder the owner's global settings link into",
         "dotfiles",
         [&](const std::string& root, const std::string&, const std::string& home) {
             write_bytes(root + "/gitconfig", probe);
             fs::create_symlink(root + "/gitconfig", home + "/.gitconfig");
             return reads_probe(root, "--global ");
         },
         {{"gitconfig", included("gitconfig")}, {"vimrc", ""}}},
        {"the owner's XDG configuration folder",
         "xdg",
         [&](const std::string& root, const std::string&, const std::string&) {
             write_bytes(root + "/git/config", probe);
             return reads_probe(root, "--global ");
         },
         {{"git/config", included("git/config")}, {"fontconfig/fonts.conf", ""}},
         true},
        {"a separate git folder of another name",
         "projects",
         [&](const std::string& root, const std::string&, const std::string&) {
             sh(root,
                "git init -q --separate-git-dir proj.gitdir proj && "
                "git -C proj config kelvra.probe read");
             return reads_probe(root + "/proj");
         },
         {{"proj.gitdir/config", metadata("proj.gitdir")}, {"proj/a.txt", ""}}},
        {"a bare mirror",
         "mirrors",
         [&](const std::string& root, const std::string&, const std::string&) {
             sh(root,
                "git init -q --bare mirror.git && git -C mirror.git config kelvra.probe read");
             return reads_probe(root + "/mirror.git");
         },
         {{"mirror.git/config", metadata("mirror.git")}, {"notes.txt", ""}}},
        {"an include named through a link",
         "workspace",
         [&](const std::string& root, const std::string&, const std::string&) {
             write_bytes(root + "/deep/src/c.cfg", probe);
             write_bytes(root + "/src/c.cfg", "[kelvra]\n\tprobe = text\n");
             fs::create_directories(root + "/deep/inner");
             fs::create_directory_symlink("deep/inner", root + "/lnk");
             sh(root, "git init -q && git config include.path ../lnk/../src/c.cfg");
             return reads_probe(root);
         },
         // git reads deep/src/c.cfg: `lnk/..` is where the link leads, up one.
         {{"deep/src/c.cfg", included("deep/src/c.cfg")}, {"src/c.cfg", ""}}},
        {"a hooks folder kept in the work tree",
         "workspace",
         [&](const std::string& root, const std::string&, const std::string&) {
             sh(root, "git init -q && git config core.hooksPath .githooks");
             write_bytes(root + "/.githooks/pre-commit", "#!/bin/sh\nexit 0\n");
             write_bytes(root + "/.gitconfig-template", probe);
             return std::string("test \"$(git config core.hooksPath)\" = .githooks");
         },
         {{".githooks/pre-commit", ""}, {".gitconfig-template", ""}}},
    };
    const std::string settings =
        "[core]\n\tfsmonitor = touch owned\n[remote \"origin\"]\n\t"
        "uploadpack = touch owned\n";
    for (const ReadFence& fence : read_fences()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(fence.name) + ", " + row.name);
            MutationCore m(row.workspace);
            if (!fence.launcher.empty()) m.core().run_through(fence.launcher);
            const std::string root = m.workspace();
            const std::string home = m.top() + "/home";
            fs::create_directories(home);
            const ScopedVariable home_variable("HOME", home);
            const ScopedVariable xdg_variable(
                "XDG_CONFIG_HOME",
                row.xdg_in_root ? std::optional<std::string>(root) : std::nullopt);
            const std::string proof = row.lay_out(root, m.top(), home);
            for (const Target& target : row.targets) {
                if (!fs::exists(m.path(target.path))) write_bytes(m.path(target.path), "old\n");
            }
            sh(root, proof);  // the owner's own git takes these settings
            ASSERT_TRUE(m.core().start());
            m.set_up_grant();
            int tasks = 1;
            auto run = m.running_task("t1");
            for (const Target& target : row.targets) {
                SCOPED_TRACE(target.path);
                const std::string before = read_bytes(m.path(target.path));
                if (target.refusal.empty()) {
                    json out = m.ok("executor.mutation.file.replace.once",
                                    MutationCore::replace_params(run, target.path, settings));
                    EXPECT_EQ(out["mutation"]["path"], target.path);
                    EXPECT_EQ(read_bytes(m.path(target.path)), settings);
                    // Each replacement pauses its task.
                    run = m.running_task("t" + std::to_string(++tasks));
                } else {
                    EXPECT_EQ(m.fails("executor.mutation.file.replace.once",
                                      MutationCore::replace_params(run, target.path, settings)),
                              (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED", target.refusal}));
                    EXPECT_EQ(read_bytes(m.path(target.path)), before);
                }
            }
            sh(root, proof);
            expect_fence_logged(m, fence);
        }
    }
}

// Whether `path` exists, waiting for it with a bound only a hang reaches.
bool appears(const std::string& path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(path);
}

// Threads that keep every processor busy until this ends.
class BusyLoops {
  public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Starts `m`'s Core (again) with the gated git as the only git on its PATH,
// its `config` held. Answers the stand-in's folder; empty when the Core did
// not start.
std::string start_with_gated_git(MutationCore& m) {
    const std::string folder = m.top() + "/stand-in";
    fs::create_directories(folder + "/bin");
    fs::copy_file(std::string(KELVRA_BIN_DIR) + "/kelvra-test-gated-git", folder + "/bin/git");
    write_bytes(folder + "/gate-config", "");
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", (folder + "/bin:" + saved).c_str(), 1);
    const auto started = m.core().start();
    ::setenv("PATH", saved.c_str(), 1);
    if (!started) return "";
    m.core().set_io_timeout(std::chrono::seconds(120));
    return folder;
}

// The replacement's check of the repository's configuration runs git without
// the state lock: the owner's calls answer while that git has not ended,
// also beside 16 busy loops. A Core that kept the lock while git ran
// answered them only once it had ended git at its time limit.
TEST(ExecutorMutationLock, TheOwnersCallsAnswerWhileTheConfigurationCheckRunsGit) {
    MutationCore m;
    sh(m.workspace(), "git init -q");
    write_bytes(m.path("a.txt"), "old\n");
    const std::string folder = start_with_gated_git(m);
    ASSERT_FALSE(folder.empty());
    m.set_up_grant();
    // One line per `config` run of the stand-in.
    const auto config_runs = [&] {
        const std::string runs = read_bytes(folder + "/config-runs");
        return std::count(runs.begin(), runs.end(), '\n');
    };
    const struct {
        const char* name;
        int loops;
        bool changed;  // the configuration changes while git is held
    } cases[] = {{"alone", 0, false},
                 {"beside 16 busy loops", 16, false},
                 {"a configuration that changed while git ran", 0, true}};
    int task = 0;
    std::ptrdiff_t one_check = 0;  // the runs of a check made once
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runs_before = config_runs();
        const std::string content = std::string(c.name) + "\n";
        // A configuration changed since the last check is listed again.
        sh(m.workspace(), "git config kelvra.case '" + std::string(c.name) + "'");
        auto run = m.running_task("t" + std::to_string(++task));
        BusyLoops loops(c.loops);
        auto replaced = std::async(std::launch::async, [&] {
            return m.core().call("executor.mutation.file.replace.once",
                                 MutationCore::replace_params(run, "a.txt", content));
        });
        ASSERT_TRUE(appears(folder + "/git-started"));
        const pid_t git = std::stoi(read_bytes(folder + "/git-started"));
        EXPECT_TRUE(m.core().call("core.status").ok);
        EXPECT_TRUE(m.core().call("task.get", {{"taskId", run.taskId}}).ok);
        EXPECT_TRUE(still_running(git)) << "the owner's calls waited for the replacement's git";
        if (c.changed) sh(m.workspace(), "git config kelvra.changed yes");
        write_bytes(folder + "/git-go", "");
        const CoreResponse answer = replaced.get();
        fs::remove(folder + "/git-started");
        fs::remove(folder + "/git-go");
        ASSERT_TRUE(answer.ok) << (answer.error ? answer.error->message : "");
        EXPECT_EQ(read_bytes(m.path("a.txt")), content);
        // What git said of a configuration since changed is not taken: the
        // check is made again, under the lock's eye.
        const auto runs = config_runs() - runs_before;
        if (!c.changed) {
            one_check = runs;
        } else {
            EXPECT_GT(runs, one_check) << "the changed configuration was not checked again";
        }
    }
}

// The owner's `git status` (plain, taking the index lock as the owner's
// tools do) in a loop in `folder`, in a process group of its own, until
// this ends. Each finished run appends a line to `<folder>/../status-runs`.
class OwnersGitStatusLoop {
  public:
    explicit OwnersGitStatusLoop(const std::string& folder) : runs_(folder + "/../status-runs") {
        const std::string loop = "cd '" + folder +
                                 "' && while :; do git status >/dev/null 2>&1; echo >>'" + runs_ +
                                 "'; done";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }
    ~OwnersGitStatusLoop() { (void)stop(); }
    OwnersGitStatusLoop(const OwnersGitStatusLoop&) = delete;
    OwnersGitStatusLoop& operator=(const OwnersGitStatusLoop&) = delete;

    // Ends the loop and its git; answers how many runs finished.
    std::ptrdiff_t stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        const std::string runs = read_bytes(runs_);
        return std::count(runs.begin(), runs.end(), '\n');
    }

  private:
    std::string runs_;
    pid_t pid_ = -1;
};

// The confirmation under the lock compares what the check read (the
// configuration files, the include names, the folders it walked), not the
// git folder's change time, which every `git status` of the owner's moves
// with its index lock: 20 replacements spaced over seconds beside the
// owner's `git status` in a loop are none refused, with no include and with
// a hundred. An include changed after each check is still caught: three
// checks, then the refusal.
TEST(ExecutorMutationLock, TheOwnersGitStatusInALoopRefusesNoReplacement) {
    const std::string identity = "git -c user.name=Owner -c user.email=owner@example.test ";
    for (const int includes : {0, 100}) {
        SCOPED_TRACE(std::to_string(includes) + " includes");
        MutationCore m;
        const std::string ws = m.workspace();
        sh(ws, "git init -q");
        std::string config = read_bytes(m.path(".git/config"));
        for (int i = 0; i < includes; ++i) {
            const std::string name = "inc/" + std::to_string(i) + ".gitconfig";
            write_bytes(m.path(name), "[core]\n\tabbrev = 12\n");
            config += "[include]\n\tpath = ../" + name + "\n";
        }
        write_bytes(m.path(".git/config"), config);
        write_bytes(m.path("a.txt"), "0\n");
        sh(ws, identity + "commit -q --allow-empty -m first");
        ASSERT_TRUE(m.core().start());
        m.core().set_io_timeout(std::chrono::seconds(120));
        m.set_up_grant();
        OwnersGitStatusLoop loop(ws);
        for (int i = 1; i <= 20; ++i) {
            SCOPED_TRACE(i);
            auto run = m.running_task("t" + std::to_string(i));
            const std::string content = std::to_string(i) + "\n";
            const CoreResponse answer =
                m.core().call("executor.mutation.file.replace.once",
                              MutationCore::replace_params(run, "a.txt", content));
            EXPECT_TRUE(answer.ok) << (answer.error ? answer.error->message : "");
            EXPECT_EQ(read_bytes(m.path("a.txt")), content);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        EXPECT_GT(loop.stop(), 0) << "the owner's git status never ran";
        if (includes == 0) continue;

        // The same repository, the Core held after each check.
        ASSERT_TRUE(m.core().stop());
        ::setenv("KELVRA_STOP_AT", "replace.configuration_checked", 1);
        const auto started = m.core().start();
        ::unsetenv("KELVRA_STOP_AT");
        ASSERT_TRUE(started);
        auto run = m.running_task("changed");
        auto answer = std::async(std::launch::async, [&] {
            return m.core().call("executor.mutation.file.replace.once",
                                 MutationCore::replace_params(run, "a.txt", "changed\n"));
        });
        for (int check = 1; check <= 3; ++check) {
            ASSERT_TRUE(wait_stopped(m.core().pid()));
            write_bytes(m.path("inc/7.gitconfig"),
                        "[core]\n\tabbrev = " + std::to_string(12 + check) + "\n");
            ASSERT_EQ(::kill(m.core().pid(), SIGCONT), 0);
        }
        const CoreResponse refused = answer.get();
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(*refused.error,
                  (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED",
                             "repository configuration changed each of the 3 times it was "
                             "checked; try again"}));
        EXPECT_EQ(read_bytes(m.path("a.txt")), "20\n");
    }
}

// tracefs for the test: the system's, or one mounted beneath `folder` while
// this lives (root only). Empty when neither is there.
class TraceFs {
  public:
    explicit TraceFs(const std::string& folder) {
        if (fs::exists("/sys/kernel/tracing/trace_pipe")) {
            where_ = "/sys/kernel/tracing";
            return;
        }
        const std::string mount_point = folder + "/tracing";
        fs::create_directories(mount_point);
        if (::mount("nodev", mount_point.c_str(), "tracefs", 0, nullptr) == 0) {
            where_ = mount_point;
            mounted_ = true;
        }
    }
    ~TraceFs() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    TraceFs(const TraceFs&) = delete;
    TraceFs& operator=(const TraceFs&) = delete;
    const std::string& where() const { return where_; }

  private:
    std::string where_;
    bool mounted_ = false;
};

// A configuration that would hold the check long is refused at once, with
// words: more files than the check lists, or an include on tracefs (its
// trace_pipe is a regular file whose read blocks while the trace buffer is
// empty). The owner's call made while the check's git is held answers. A
// configuration of a hundred includes is still listed whole. (git here is
// the gated stand-in, which lists these plain files as git does.)
TEST_F(ExecutorMutationTest, ConfigurationsThatWouldHoldTheCheckAreRefusedWithWords) {
    ASSERT_TRUE(m_.core().stop());
    const std::string gated = start_with_gated_git(m_);
    ASSERT_FALSE(gated.empty());
    const std::string ws = m_.workspace();
    sh(ws, "git init -q");
    write_bytes(m_.path("a.txt"), "old\n");
    const std::string config = read_bytes(m_.path(".git/config"));
    const auto including = [&](int count) {
        std::string text = config;
        for (int i = 0; i < count; ++i) {
            const std::string name = "inc/" + std::to_string(i) + ".gitconfig";
            if (!fs::exists(m_.path(name))) write_bytes(m_.path(name), "[core]\n\tabbrev = 12\n");
            text += "[include]\n\tpath = ../" + name + "\n";
        }
        return text;
    };
    const TraceFs tracefs(m_.core().localappdata());
    const std::string unread = "repository configuration cannot be read: ";
    struct Case {
        std::string name;
        std::string config;
        std::string path;
        std::string refusal;  // empty: replaced
    };
    std::vector<Case> cases{
        {"2000 includes", including(2000), "a.txt",
         unread + "repository configuration includes more than 256 files"},
        {"100 includes", including(100), "inc/7.gitconfig",
         "repository configuration in inc/7.gitconfig cannot be replaced by an executor"},
        {"100 includes", including(100), "a.txt", ""},
    };
    if (!tracefs.where().empty()) {
        const std::string pipe = tracefs.where() + "/trace_pipe";
        cases.insert(cases.begin(),
                     Case{"an include on tracefs", config + "[include]\n\tpath = " + pipe + "\n",
                          "a.txt", unread + pipe + " is not a regular file"});
    }
    int task = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.path);
        // Renamed over, so that each case's file is a new one to check.
        write_bytes(m_.path(".git/config.next"), c.config);
        fs::rename(m_.path(".git/config.next"), m_.path(".git/config"));
        const std::string before = read_bytes(m_.path(c.path));
        auto run = m_.running_task("t" + std::to_string(++task));
        auto replaced = std::async(std::launch::async, [&] {
            return m_.core().call("executor.mutation.file.replace.once",
                                  MutationCore::replace_params(run, c.path, "new\n"));
        });
        ASSERT_TRUE(appears(gated + "/git-started"));
        const pid_t git = std::stoi(read_bytes(gated + "/git-started"));
        EXPECT_TRUE(m_.core().call("core.status").ok);
        EXPECT_TRUE(still_running(git)) << "the owner's call waited for the check's git";
        write_bytes(gated + "/git-go", "");
        const CoreResponse answer = replaced.get();
        fs::remove(gated + "/git-started");
        fs::remove(gated + "/git-go");
        if (c.refusal.empty()) {
            EXPECT_TRUE(answer.ok) << (answer.error ? answer.error->message : "");
            EXPECT_EQ(read_bytes(m_.path(c.path)), "new\n");
        } else {
            ASSERT_TRUE(answer.error);
            EXPECT_EQ(*answer.error, (CoreError{"EXECUTOR_MUTATION_WRITE_DENIED", c.refusal}));
            EXPECT_EQ(read_bytes(m_.path(c.path)), before);
        }
    }
    if (tracefs.where().empty()) {
        GTEST_SKIP() << "tracefs is not mounted and cannot be mounted here (not root): its row "
                        "did not run";
    }
}

}  // namespace
}  // namespace kelvra::testing
