// The grant store against power cuts, through the fault-injecting Env: a cut
// before any call of a commit leaves the old document or the new one, and a
// commit that was answered without a note survives the cut.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/grant_store.h"
#include "protocol/fault_env.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'800'000'000;

class GrantStorePowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kelvra-grant-power-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        // Notes of the commit go to this folder's Core log.
        ASSERT_EQ(::setenv("LOCALAPPDATA", base_.c_str(), 1), 0);
        fs::create_directories(base_ + "/Kelvra-AI/logs");
        fs::create_directories(base_ + "/work");
        live_ = base_ + "/guard/workspace-grants.json";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    StoredWorkspaceGrant record(const std::string& id, StoredGrantState state) const {
        StoredWorkspaceGrant r;
        r.grantId = id;
        r.state = state;
        r.createdUnix = r.updatedUnix = kNow;
        if (state == StoredGrantState::kRevoked) r.revokedUnix = kNow;
        r.canonicalRootAtValidation = base_ + "/work";
        r.grant.grantId = id;
        r.grant.root = base_ + "/work";
        r.grant.revoked = state == StoredGrantState::kRevoked;
        return r;
    }
    // A store on disk holding "g1" as ACTIVE, flushed.
    void prepare() {
        fs::remove_all(base_ + "/guard");
        auto store = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(store) << store.error();
        store->document.records["g1"] = record("g1", StoredGrantState::kActive);
        store->document.generation = 1;
        ASSERT_TRUE(commit_grant_store(*store));
    }
    std::string base_;
    std::string live_;
};

TEST_F(GrantStorePowerCut, ARevocationIsOldOrNewAtEveryCallAndKeptOnceAnswered) {
    uint64_t calls = 0;
    {
        prepare();
        FaultEnv counting(default_env());
        auto store = open_grant_store(live_, kNow, counting);
        ASSERT_TRUE(store) << store.error();
        const uint64_t before = counting.calls(EnvOp::kAny);
        store->document.records["g1"] = record("g1", StoredGrantState::kRevoked);
        store->document.generation = 2;
        ASSERT_TRUE(commit_grant_store(*store, GrantCommit::kRevocation));
        calls = counting.calls(EnvOp::kAny) - before;
    }
    ASSERT_GT(calls, 0u);
    for (uint64_t cut = 1; cut <= calls + 1; ++cut) {
        SCOPED_TRACE("power cut before call " + std::to_string(cut));
        prepare();
        FaultEnv env(default_env());
        auto store = open_grant_store(live_, kNow, env);
        ASSERT_TRUE(store) << store.error();
        env.fail_nth(EnvOp::kAny, cut, 0, FaultAction::kPowerCut);
        store->document.records["g1"] = record("g1", StoredGrantState::kRevoked);
        store->document.generation = 2;
        const bool answered = commit_grant_store(*store, GrantCommit::kRevocation).has_value();
        const bool power_was_cut = env.power_is_off();
        env.cut_power();

        auto reopened = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        const StoredGrantState state = reopened->document.records.at("g1").state;
        const bool revoked = state == StoredGrantState::kRevoked;
        EXPECT_EQ(reopened->document.generation, revoked ? 2u : 1u);
        // Answered with the power on all along: every flush was made, so the
        // cut afterwards keeps it. (Answered although the power went off can
        // only mean the folder flush after the rename failed, which the Core
        // logs; then either document may come back.)
        if (answered && !power_was_cut) {
            EXPECT_TRUE(revoked);
        } else {
            EXPECT_TRUE(revoked || state == StoredGrantState::kActive);
        }
        EXPECT_FALSE(fs::exists(live_ + ".new"));
    }
}

}  // namespace
}  // namespace kelvra
