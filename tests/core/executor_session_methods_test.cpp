// The executor session methods in process, on a Core state with an active
// grant, READY tasks and a clock the test sets: lease edges, the code each
// session failure maps to, the 32-session limit and the one time per request.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/core_state.h"
#include "core/in_process_core_support.h"
#include "core/method_router.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Leases run fifteen seconds from here: a claim at +0 ends at +15, and a heartbeat at +14 moves
// the end to +29.
constexpr std::uint64_t kStart = 1'800'000'000;

// The tasks start READY at revision 2 and share one read-only grant. Tests move time by writing
// clock_.now between calls.
class ExecutorSessionMethods : public testing::InProcessMethodTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(make_base("exec-methods"));
        fs::create_directories(base_ + "/workspace");
        auto journal = open_audit_journal(base_ + "/audit/security-audit.jsonl", default_env());
        ASSERT_TRUE(journal) << journal.error();
        CoreState state;
        state.config.managedRoot = base_ + "/managed";
        state.audit_journal = std::move(*journal);
        state.grant_store.path = base_ + "/grants.json";
        // The test clock is itself the environment of both stores and of the service, so they
        // share one settable time.
        state.grant_store.env = &clock_;
        state.grant_store.document.records.emplace(
            "g1",
            testing::active_grant_record(base_ + "/workspace", {"repository.read"}, {}, kStart));
        state.task_store.path = base_ + "/tasks.json";
        state.task_store.env = &clock_;
        // A task holds one live session at a time, so reaching the limit of 32 and then going past
        // it takes more than 32 tasks.
        for (int i = 0; i < 34; ++i) {
            StoredTask task =
                testing::ready_task_record("t" + std::to_string(i), {"repository.read"}, kStart);
            state.task_store.document.records.emplace(task.taskId, task);
        }
        serve(std::move(state), clock_);
    }

    // Claiming does not change the task, so revision 2 stays right for later heartbeats and for
    // claiming the same task again. A reply without an id gives an empty string.
    std::string claim(const std::string& task) {
        return ok("executor.session.claim", {{"taskId", task}, {"expectedRevision", 2}})
            .value("sessionId", "");
    }
    // The heartbeat names its revision taskRevision, where claim and running use expectedRevision.
    json beat(const std::string& task, const std::string& sid) {
        return {{"taskId", task}, {"taskRevision", 2}, {"sessionId", sid}};
    }

    testing::TestClock clock_{kStart};
};

TEST_F(ExecutorSessionMethods, HeartbeatEdgesAndTimeRegression) {
    const std::string sid = claim("t0");
    clock_.now = kStart + 14;  // one second before expiry
    EXPECT_EQ(ok("executor.session.heartbeat", beat("t0", sid))["expiresUnix"], kStart + 29);
    // This is later than the claim at +0 but earlier than the heartbeat accepted at +14, so time
    // is compared with the last heartbeat. The refusal leaves the lease ending at +29.
    clock_.now = kStart + 10;
    EXPECT_EQ(fails("executor.session.heartbeat", beat("t0", sid)),
              (CoreError{"EXECUTOR_SESSION_HEARTBEAT_FAILED", "EXECUTOR_SESSION_TIME_REGRESSION"}));
    clock_.now = kStart + 29;  // exactly at expiry
    // Reading the policy counts the lapsed session without removing it. The heartbeat below finds
    // it expired, because the end second itself is already too late, and drops it, so the next
    // count is 0.
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 1) << "not pruned by the policy";
    EXPECT_EQ(fails("executor.session.heartbeat", beat("t0", sid)),
              (CoreError{"EXECUTOR_SESSION_NOT_FOUND", "EXECUTOR_SESSION_NOT_FOUND"}));
    EXPECT_EQ(ok("executor.session.policy")["activeSessions"], 0);
}

TEST_F(ExecutorSessionMethods, SessionFailuresMapToTheirCodes) {
    const std::string sid = claim("t0");
    // Well formed as a UUID but not handed out by any claim, so the refusals concern ownership and
    // not the shape of the id.
    const std::string other = "00000000-0000-4000-8000-000000000000";
    // Code and message are both compared in full. For some failures the two are the same word,
    // while others carry a sentence or the two revisions.
    struct Case {
        std::string method;
        json params;
        std::string code;
        std::string message;
    } cases[] = {
        {"executor.session.heartbeat", beat("t0", other), "EXECUTOR_SESSION_OWNER_MISMATCH",
         "EXECUTOR_SESSION_OWNER_MISMATCH"},
        {"executor.session.heartbeat", beat("t1", sid), "EXECUTOR_SESSION_NOT_FOUND",
         "EXECUTOR_SESSION_NOT_FOUND"},
        {"executor.session.heartbeat",
         {{"taskId", "t0"}, {"taskRevision", 3}, {"sessionId", sid}},
         "EXECUTOR_SESSION_HEARTBEAT_NOT_READY",
         "heartbeat requires the durable task to remain READY at the exact session revision"},
        {"executor.session.heartbeat",
         {{"taskId", "none"}, {"taskRevision", 2}, {"sessionId", sid}},
         "TASK_NOT_FOUND",
         "task was not found"},
        {"executor.session.release",
         {{"taskId", "t0"}, {"sessionId", other}},
         "EXECUTOR_SESSION_OWNER_MISMATCH",
         "EXECUTOR_SESSION_OWNER_MISMATCH"},
        {"executor.session.release",
         {{"taskId", " t0"}, {"sessionId", sid}},
         "EXECUTOR_SESSION_RELEASE_FAILED",
         "invalid executor session taskId"},
        {"executor.session.release",
         {{"taskId", "t1"}, {"sessionId", sid}},
         "EXECUTOR_SESSION_NOT_FOUND",
         "EXECUTOR_SESSION_NOT_FOUND"},
        {"executor.session.cancel.observe",
         {{"taskId", "t0"}, {"sessionId", other}},
         "EXECUTOR_SESSION_OWNER_MISMATCH",
         "EXECUTOR_SESSION_OWNER_MISMATCH"},
        {"executor.session.cancel.ack",
         {{"taskId", "t0"}, {"expectedRevision", 2}, {"sessionId", sid}},
         "EXECUTOR_CANCEL_ACK_REQUIRES_REQUEST",
         "executor cancellation acknowledgement requires durable CANCEL_REQUESTED"},
        {"executor.session.cancel.ack",
         {{"taskId", "t0"}, {"expectedRevision", 1}, {"sessionId", sid}},
         "TASK_REVISION_CONFLICT",
         "TASK_REVISION_CONFLICT expected=1 actual=2"},
        {"executor.session.claim",
         {{"taskId", "t0"}, {"expectedRevision", 2}},
         "EXECUTOR_SESSION_OWNED",
         "EXECUTOR_SESSION_OWNED"},
        {"task.lifecycle.running",
         {{"taskId", "t0"}, {"expectedRevision", 2}, {"sessionId", other}},
         "EXECUTOR_SESSION_OWNER_MISMATCH",
         "EXECUTOR_SESSION_OWNER_MISMATCH"},
        {"task.lifecycle.running",
         {{"taskId", "t1"}, {"expectedRevision", 2}, {"sessionId", sid}},
         "EXECUTOR_SESSION_NOT_FOUND",
         "EXECUTOR_SESSION_NOT_FOUND"},
    };
    // The rows share one session on t0, so a refusal must leave it alive: the claim row still
    // expects it to be owned after the refused releases. t1 has no session and gives the not-found
    // answers.
    for (const Case& c : cases) {
        EXPECT_EQ(fails(c.method, c.params), (CoreError{c.code, c.message}))
            << c.method << " " << c.params.dump();
    }
    // The owner's request moves the task on; the session then sees it.
    {
        // The stored task is edited directly, so the service's lock is held for it. The inner
        // scope lets go of the lock before the next call enters the service.
        MutexLock held(service_->state_lock);
        auto& task = service_->state.task_store.document.records.at("t0");
        task.state = TaskState::kRunning;
        // A run started from this session would stand at revision 3. At 4 the task has moved past
        // what the session was claimed for, and observing reports a mismatch.
        task.revision = 4;
    }
    EXPECT_EQ(fails("executor.session.cancel.observe", {{"taskId", "t0"}, {"sessionId", sid}}),
              (CoreError{"EXECUTOR_SESSION_DURABLE_STATE_MISMATCH",
                         "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH"}));
}

TEST_F(ExecutorSessionMethods, ASessionClaimedAtAnEarlierRevisionCannotStartTheRun) {
    const std::string sid = claim("t0");
    {
        MutexLock held(service_->state_lock);
        auto& task = service_->state.task_store.document.records.at("t0");
        // The session still remembers revision 2, so the two calls below fail at different checks.
        // Expecting 2 conflicts with the stored task, while expecting 3 passes that check and is
        // then refused by the session's own revision.
        task.revision = 3;  // edited while READY
    }
    EXPECT_EQ(fails("task.lifecycle.running",
                    {{"taskId", "t0"}, {"expectedRevision", 2}, {"sessionId", sid}})
                  .code,
              "TASK_REVISION_CONFLICT");
    EXPECT_EQ(
        fails("task.lifecycle.running",
              {{"taskId", "t0"}, {"expectedRevision", 3}, {"sessionId", sid}}),
        (CoreError{"EXECUTOR_SESSION_VERIFY_FAILED", "EXECUTOR_SESSION_TASK_REVISION_MISMATCH"}));
}

TEST_F(ExecutorSessionMethods, ThirtyTwoLiveSessionsAndThenRoomAfterExpiry) {
    for (int i = 0; i < 32; ++i) {
        // t0 is claimed at +0 and the other 31 at +5, so at +15 exactly one lease has run out and
        // the others last until +20.
        clock_.now = kStart + (i == 0 ? 0 : 5);
        ASSERT_FALSE(claim("t" + std::to_string(i)).empty()) << i;
    }
    // At +5 all 32 leases are live, so a READY task without a session is still refused.
    EXPECT_EQ(fails("executor.session.claim", {{"taskId", "t32"}, {"expectedRevision", 2}}).code,
              "EXECUTOR_SESSION_LIMIT_REACHED");
    clock_.now = kStart + 15;  // t0's lease has run out
    // The claim itself clears the lapsed lease before counting: 31 remain and t32 makes 32 again.
    // No separate cleanup call is needed.
    EXPECT_FALSE(claim("t32").empty());
    // Fifteen seconds after a claim the same task can be claimed afresh.
    clock_.now = kStart + 20;
    // t1 was claimed at +5, so its lease ends at exactly +20 and the task, still READY at revision
    // 2, is free.
    EXPECT_FALSE(claim("t1").empty());
}

}  // namespace
}  // namespace kelvra
