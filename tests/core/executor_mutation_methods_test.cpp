// The replacement method's failure table in process, through the real router
// on a Core state whose every file access goes through a fault-injecting Env:
// after each injected failure the workspace file, the task, the session and
// the audit journal are what the failing step promises.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/core_state.h"
#include "core/in_process_core_support.h"
#include "core/method_router.h"
#include "protocol/fault_env.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// No test here moves the clock, so the grant, the session lease and the replacement are all judged
// at this one second and nothing can expire midway.
constexpr std::uint64_t kStart = 1'800'000'000;

// A file that cannot be opened reads as an empty string rather than an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SetUp leaves t1 RUNNING at revision 3 with a live session, and faults are armed only afterwards,
// inside the tests.
class ReplacementFailures : public testing::InProcessMethodTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(make_base("mutation"));
        fs::create_directories(base_ + "/workspace/src");
        fs::create_directories(base_ + "/managed/checkpoints");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode is set. The rollback test later expects both the text and the mode 0640 back.
        std::ofstream(target()) << "old\n";
        ::chmod(target().c_str(), 0640);
        // The journal is opened through the real environment and handed to the fault-injecting one
        // below, so its opening is outside the reach of injected faults.
        auto journal = open_audit_journal(base_ + "/audit/security-audit.jsonl", default_env());
        ASSERT_TRUE(journal) << journal.error();
        CoreState state;
        state.config.managedRoot = base_ + "/managed";
        state.checkpoint_root = base_ + "/managed/checkpoints";
        state.audit_journal = std::move(*journal);
        state.audit_journal.env = &env_;
        state.grant_store.path = base_ + "/grants.json";
        state.grant_store.env = &env_;
        state.grant_store.document.records.emplace(
            "g1",
            testing::active_grant_record(base_ + "/workspace",
                                         {"repository.read", "repository.write"}, {"."}, kStart));
        state.task_store.path = base_ + "/tasks.json";
        state.task_store.env = &env_;
        StoredTask task =
            testing::ready_task_record("t1", {"repository.read", "repository.write"}, kStart);
        state.task_store.document.records.emplace(task.taskId, task);
        serve(std::move(state), env_);
        // Claiming leaves the task at revision 2, which is why the running call below expects 2
        // again. That call raises it to 3, the revision replace() and session_live() send.
        session_ = ok("executor.session.claim", {{"taskId", "t1"}, {"expectedRevision", 2}})
                       .value("sessionId", "");
        ok("task.lifecycle.running",
           {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", session_}});
    }

    std::string target() const { return base_ + "/workspace/src/a.txt"; }
    // Returns the raw response instead of going through ok(), because the tests expect a refusal
    // and inspect its code and text.
    CoreResponse replace() {
        return call("executor.mutation.file.replace.once", {{"taskId", "t1"},
                                                            {"expectedRevision", 3},
                                                            {"sessionId", session_},
                                                            {"path", "src/a.txt"},
                                                            {"content", "new\n"}});
    }
    json task() { return ok("task.get", {{"taskId", "t1"}}); }
    // Probes the session with a read at revision 3. Any refusal counts as not live, since only the
    // ok flag is read.
    bool session_live() {
        return call("executor.context.snapshot",
                    {{"taskId", "t1"}, {"expectedRevision", 3}, {"sessionId", session_}})
            .ok;
    }
    std::string journal() { return slurp(base_ + "/audit/security-audit.jsonl"); }
    // The target's own name has no leading dot, so a hit is a staged or backup file that the
    // replacement failed to clear away.
    bool hidden_left() {
        for (const auto& e : fs::directory_iterator(base_ + "/workspace/src")) {
            if (e.path().filename().string().starts_with(".")) return true;
        }
        return false;
    }

    // Must be declared before env_, which is constructed with a reference to it.
    testing::TestClock clock_{kStart};
    FaultEnv env_{clock_};
    std::string session_;
};

TEST_F(ReplacementFailures, FailedWriteLeavesTheOldFileAndTheRunningTask) {
    // The first link stages the backup of the target, as the message below shows. Failing there
    // stops the replacement before the old file is exchanged, so no rollback is involved.
    env_.fail_nth(EnvOp::kLink, 1, EIO);
    CoreResponse r = replace();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "EXECUTOR_MUTATION_WRITE_FAILED");
    EXPECT_EQ(r.error->message,
              "cannot stage mutation target backup: Input/output error (os error 5)");
    EXPECT_EQ(slurp(target()), "old\n");
    EXPECT_FALSE(hidden_left());
    EXPECT_EQ(task()["state"], "RUNNING");
    EXPECT_TRUE(session_live());
    // The authorization is journalled before the file is touched, so a failed write leaves an
    // authorized record with no committed one after it.
    EXPECT_NE(journal().find("MUTATION_AUTHORIZED"), std::string::npos);
    EXPECT_EQ(journal().find("MUTATION_COMMITTED"), std::string::npos);
}

TEST_F(ReplacementFailures, RefusedFirstAuditRecordTouchesNothing) {
    // The path argument limits the fault to the journal. With its first write refused, the
    // replacement ends before any workspace change.
    env_.fail_from(EnvOp::kWrite, 1, ENOSPC, "security-audit.jsonl");
    CoreResponse r = replace();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "AUDIT_WRITE_FAILED");
    EXPECT_EQ(slurp(target()), "old\n");
    EXPECT_EQ(task()["state"], "RUNNING");
    EXPECT_TRUE(session_live());
}

TEST_F(ReplacementFailures, RefusedCommitRecordPutsTheOldContentBack) {
    // The first journal write, the authorization, goes through and the second, the commit record,
    // fails. By then the new content is in place, so the old content has to be restored.
    env_.fail_from(EnvOp::kWrite, 2, ENOSPC, "security-audit.jsonl");
    CoreResponse r = replace();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "AUDIT_WRITE_FAILED_ROLLED_BACK") << r.error->message;
    EXPECT_EQ(slurp(target()), "old\n");
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    // The mask drops the file type bits. A rollback that restored the text but created the file
    // with default permissions would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(hidden_left());
    EXPECT_EQ(task()["state"], "RUNNING");
    EXPECT_EQ(task()["revision"], 3);
    EXPECT_TRUE(session_live());
}

TEST_F(ReplacementFailures, RollbackThatFailsTooIsReportedWithBothTexts) {
    env_.fail_from(EnvOp::kWrite, 2, ENOSPC, "security-audit.jsonl");
    // The first link belongs to the replacement and has to succeed, or there would be nothing to
    // roll back.
    env_.fail_nth(EnvOp::kLink, 2, EIO);  // the rollback's backup
    CoreResponse r = replace();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "AUDIT_WRITE_FAILED_ROLLBACK_FAILED");
    EXPECT_TRUE(r.error->message.starts_with("audit=")) << r.error->message;
    EXPECT_NE(
        r.error->message.find(
            "; rollback=cannot stage mutation target backup: Input/output error (os error 5)"),
        std::string::npos)
        << r.error->message;
    // With the rollback stopped at its backup step, the new content stays, and the distinct error
    // code is how the caller learns of it.
    EXPECT_EQ(slurp(target()), "new\n");
    EXPECT_EQ(task()["state"], "RUNNING");
}

TEST_F(ReplacementFailures, FailedPausePutsTheOldContentBack) {
    // The task store's first commit after the write is the pause.
    env_.fail_from(EnvOp::kRename, 1, EIO, "tasks.json");
    CoreResponse r = replace();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "EXECUTOR_MUTATION_PAUSE_FAILED_ROLLED_BACK") << r.error->message;
    EXPECT_EQ(slurp(target()), "old\n");
    EXPECT_FALSE(hidden_left());
    // Lifted so that the answers below show the stored state and not another injected failure.
    env_.clear_faults();
    EXPECT_EQ(task()["state"], "RUNNING");
    EXPECT_TRUE(session_live());
}

TEST_F(ReplacementFailures, FailedAttachPutsTheOldContentBackAndReleases) {
    // The first commit, the pause, succeeds and the second, which attaches the checkpoint, fails.
    // The file goes back but the pause stands: PAUSED at revision 4, no checkpoint reference, and
    // the session released.
    env_.fail_from(EnvOp::kRename, 2, EIO, "tasks.json");
    CoreResponse r = replace();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "EXECUTOR_MUTATION_CHECKPOINT_ATTACH_FAILED_ROLLED_BACK")
        << r.error->message;
    EXPECT_EQ(slurp(target()), "old\n");
    EXPECT_FALSE(hidden_left());
    env_.clear_faults();
    json t = task();
    EXPECT_EQ(t["state"], "PAUSED");
    EXPECT_EQ(t["revision"], 4);
    EXPECT_TRUE(t["checkpointRefs"].empty());
    EXPECT_FALSE(session_live());
}

}  // namespace
}  // namespace kelvra
