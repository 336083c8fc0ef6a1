// A fault in the file system reaches the guard evaluation that admits each
// path of a checkpoint: the service's Env, not the real one, answers it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "approval/confirmation_mac.h"
#include "checkpoint/checkpoint_root.h"
#include "core/in_process_core_support.h"
#include "protocol/fault_env.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

using nlohmann::json;

constexpr std::uint64_t kStart = 1'900'000'000;

class CheckpointCreateFaultTest : public testing::InProcessMethodTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(serve_every_store("checkpoint-create-fault", kStart, faults_));
    }

    testing::TestClock clock_{kStart};
    FaultEnv faults_{clock_};
};

TEST_F(CheckpointCreateFaultTest, AFailedOpenInTheGuardRefusesThePath) {
    ok("guard.grant.stage", {{"grant",
                              {{"schemaVersion", 1},
                               {"grantId", "g1"},
                               {"root", base_ + "/workspace"},
                               {"readablePaths", {"src"}},
                               {"allowedCapabilities", {"repository.read"}}}}});
    const json challenge =
        ok("approval.challenge.create",
           {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 1}});
    const std::string challenge_id = challenge["challengeId"];
    ASSERT_TRUE(call("approval.challenge.confirm",
                     {{"challengeId", challenge_id},
                      {"confirmationMac", *compute_confirmation_mac(secret_, challenge_id)}})
                    .ok);
    ok("task.create", {{"task",
                        {{"taskId", "t1"},
                         {"title", "Keep"},
                         {"objective", "Keep a file"},
                         {"grantId", "g1"},
                         {"grantRevision", 2},
                         {"requestedCapabilities", {"repository.read"}}}}});
    std::ofstream(base_ + "/workspace/src/a.c", std::ios::binary) << "kept\n";
    const json params = {{"taskId", "t1"}, {"expectedTaskRevision", 1}, {"paths", {"src/a.c"}}};

    // The guard resolves the path before the capture reads it, so a guard on
    // another Env would admit it and the capture would answer the fault.
    faults_.fail_from(EnvOp::kOpen, 1, EIO, "/workspace/src/a.c");
    const CoreError refused = fails("checkpoint.create", params);
    EXPECT_EQ(refused.code, "CHECKPOINT_PATH_DENIED");

    faults_.clear_faults();
    const json created = ok("checkpoint.create", params);
    EXPECT_TRUE(created["checkpoint"].contains("checkpointId"));
}

}  // namespace
}  // namespace kelvra
