// An owner-approved restore whose proof expires between its confirmation and
// its consumption inside the restore transaction: the clock is the service's
// injected Env, moved forward when the transaction is prepared.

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
    std::atomic<int64_t> now{static_cast<int64_t>(kStart)};
    std::atomic<bool> jump_at_prepared{false};
};

class RestoreClockTest : public test::InProcessMethodTest {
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

    JumpingClockEnv clock_;
};

TEST_F(RestoreClockTest, AProofExpiredBeforeConsumptionRestoresNothing) {
    ok("guard.grant.stage", {{"grant",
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
    const std::string file = base_ + "/workspace/src/a.c";
    std::ofstream(file, std::ios::binary) << "as it was\n";
    const json created =
        ok("checkpoint.create",
           {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"src/a.c"}}});
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "edited later\n";

    const json challenge =
        ok("approval.challenge.create", {{"action", "CHECKPOINT_RESTORE"},
                                         {"checkpointId", created["checkpoint"]["checkpointId"]}});
    clock_.jump_at_prepared = true;
    CoreResponse r = confirm(challenge["challengeId"]);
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

}  // namespace
}  // namespace kelvra
