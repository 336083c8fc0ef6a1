// Owner-approved restores with the service's Env injected: a proof that
// expires between its confirmation and its consumption inside the restore
// transaction (the clock moved forward when the transaction is prepared),
// and a restore whose replacement and rollback both fail (renames that fail
// with EIO), which leaves its transaction open.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "approval/bridge_secret.h"
#include "approval/confirmation_mac.h"
#include "checkpoint/checkpoint_root.h"
#include "checkpoint/restore_apply.h"
#include "core/audit_journal.h"
#include "core/core_state.h"
#include "core/grant_store.h"
#include "core/in_process_core_support.h"
#include "core/method_router.h"
#include "protocol/core_config.h"
#include "protocol/wire_protocol.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kStart = 1'900'000'000;

// Jumps past the proof's lifetime once the "prepared" marker is created.
class JumpingClockEnv : public ForwardingEnv {
  public:
    JumpingClockEnv() : ForwardingEnv(default_env()) {}
    int64_t now_unix() override { return now.load(); }
    SysResult<int> open(const std::string& p, int flags, mode_t mode) override {
        if (jump_at_prepared && p.ends_with("/prepared")) now += 16;
        return ForwardingEnv::open(p, flags, mode);
    }
    // While set, every move of a replacement into place after the first
    // fails, as a failing disk would fail it.
    SysResult<void> renameat_noreplace(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to) override {
        if (fail_later_commits && from.ends_with(".new") && commits++ > 0) {
            return std::unexpected(EIO);
        }
        return ForwardingEnv::renameat_noreplace(from_dir, from, to_dir, to);
    }
    std::atomic<int64_t> now{static_cast<int64_t>(kStart)};
    std::atomic<bool> jump_at_prepared{false};
    std::atomic<bool> fail_later_commits{false};
    std::atomic<int> commits{0};
};

class RestoreClockTest : public testing::InProcessMethodTest {
  protected:
    void SetUp() override { ASSERT_TRUE(serve_every_store("restore-clock", kStart, clock_)); }

    CoreResponse confirm(const std::string& challenge_id) {
        return call("approval.challenge.confirm",
                    {{"challengeId", challenge_id},
                     {"confirmationMac", *compute_confirmation_mac(secret_, challenge_id)}});
    }
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Grant g1 over the workspace, writable in src, and task t1 bound to it.
    void grant_and_task() {
        ok("guard.grant.stage",
           {{"grant",
             {{"schemaVersion", 1},
              {"grantId", "g1"},
              {"root", base_ + "/workspace"},
              {"readablePaths", {"src"}},
              {"writablePaths", {"src"}},
              {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
        const json grant_challenge =
            ok("approval.challenge.create",
               {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 1}});
        ASSERT_TRUE(confirm(grant_challenge["challengeId"]).ok);
        ok("task.create", {{"task",
                            {{"taskId", "t1"},
                             {"title", "Restore"},
                             {"objective", "Put a file back"},
                             {"grantId", "g1"},
                             {"grantRevision", 2},
                             {"requestedCapabilities", {"repository.read", "repository.write"}}}}});
    }
    CoreResponse restore(const std::string& checkpoint_id) {
        const json challenge = ok("approval.challenge.create", {{"action", "CHECKPOINT_RESTORE"},
                                                                {"checkpointId", checkpoint_id}});
        return confirm(challenge["challengeId"]);
    }

    JumpingClockEnv clock_;
};

TEST_F(RestoreClockTest, AProofExpiredBeforeConsumptionRestoresNothing) {
    grant_and_task();
    const std::string file = base_ + "/workspace/src/a.c";
    std::ofstream(file, std::ios::binary) << "as it was\n";
    const json created =
        ok("checkpoint.create",
           {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"src/a.c"}}});
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "edited later\n";

    clock_.jump_at_prepared = true;
    CoreResponse r = restore(created["checkpoint"]["checkpointId"]);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "CHECKPOINT_RESTORE_FAILED");
    EXPECT_EQ(r.error->message, "owner approval proof expired");
    EXPECT_EQ(read(file), "edited later\n");
    // The safety checkpoint stays attached; the transaction is finished
    // without touching the file, so a later start leaves newer edits alone.
    EXPECT_EQ(ok("task.get", {{"taskId", "t1"}})["revision"], 3);
    int finished = 0;
    for (const auto& entry : fs::directory_iterator(base_ + "/managed/restore-transactions")) {
        EXPECT_FALSE(fs::exists(entry.path() / "committing"));
        finished += fs::exists(entry.path() / "rolled-back");
    }
    EXPECT_EQ(finished, 1);
    const std::string journal = read(base_ + "/audit/security-audit.jsonl");
    EXPECT_NE(journal.find("CHECKPOINT_RESTORE_COMMIT_AUTHORIZED"), std::string::npos);
    EXPECT_NE(journal.find("CHECKPOINT_RESTORE_DENIED"), std::string::npos);
    EXPECT_EQ(journal.find("CHECKPOINT_RESTORE_COMMITTED"), std::string::npos);
}

// A restore whose replacement fails and whose rollback fails too is answered
// CHECKPOINT_RESTORE_ROLLBACK_FAILED and stays open: every later restore is
// refused, naming it, until it can be finished; the one acknowledged after
// that is never undone by the next start.
TEST_F(RestoreClockTest, ARestoreLeftOpenByTwoFailuresBlocksLaterRestores) {
    grant_and_task();
    const std::string f0 = base_ + "/workspace/src/f0";
    const std::string f1 = base_ + "/workspace/src/f1";
    std::ofstream(f0, std::ios::binary) << "source 0\n";
    std::ofstream(f1, std::ios::binary) << "source 1\n";
    const json created =
        ok("checkpoint.create",
           {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"src/f0", "src/f1"}}});
    const std::string cp = created["checkpoint"]["checkpointId"];
    std::ofstream(f0, std::ios::binary | std::ios::trunc) << "before 0\n";
    std::ofstream(f1, std::ios::binary | std::ios::trunc) << "before 1\n";

    clock_.fail_later_commits = true;
    CoreResponse failed = restore(cp);
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error->code, "CHECKPOINT_RESTORE_ROLLBACK_FAILED");
    EXPECT_EQ(read(f0), "source 0\n");
    EXPECT_EQ(read(f1), "before 1\n");
    const std::string transactions = base_ + "/managed/restore-transactions";
    std::string open;
    for (const auto& entry : fs::directory_iterator(transactions)) open = entry.path().string();
    ASSERT_FALSE(fs::exists(open + "/rolled-back"));

    CoreResponse refused = restore(cp);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->code, "CHECKPOINT_RESTORE_FAILED");
    EXPECT_TRUE(refused.error->message.starts_with("cannot restore while restore transaction " +
                                                   open + " is unfinished: "))
        << refused.error->message;
    EXPECT_EQ(read(f0), "source 0\n");
    EXPECT_EQ(read(f1), "before 1\n");

    clock_.fail_later_commits = false;
    CoreResponse acknowledged = restore(cp);
    ASSERT_TRUE(acknowledged.ok) << acknowledged.error->message;
    EXPECT_TRUE(fs::exists(open + "/rolled-back"));
    EXPECT_EQ(read(f0), "source 0\n");
    EXPECT_EQ(read(f1), "source 1\n");
    // What the next start runs.
    ASSERT_TRUE(recover_restore_transactions(clock_, base_ + "/managed/checkpoints"));
    EXPECT_EQ(read(f0), "source 0\n");
    EXPECT_EQ(read(f1), "source 1\n");
}

}  // namespace
}  // namespace kelvra
