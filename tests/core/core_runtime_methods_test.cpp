// The Core's own handlers through the real router, in process, with faults
// and observers injected through the Env seam: a folder flush that fails
// after a commit's rename, a backup that cannot be made, a managed-folder
// walk held in the middle, and a clock that notices the state lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "approval/bridge_secret.h"
#include "approval/confirmation_mac.h"
#include "core/audit_journal.h"
#include "core/core_state.h"
#include "core/grant_store.h"
#include "core/in_process_core_support.h"
#include "core/method_router.h"
#include "protocol/core_config.h"
#include "protocol/strict_json.h"
#include "protocol/wire_protocol.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The same instant is used to open the stores and as the service's clock, which never advances in
// these tests.
constexpr std::uint64_t kStart = 1'900'000'000;
// Only a hang reaches this.
constexpr auto kHangBound = 60s;

// Fails the flush of a folder while `failing_folder_flush` is set, and the
// backup's second name while `failing_backup` is.
class FlushFaultEnv : public ForwardingEnv {
  public:
    FlushFaultEnv() : ForwardingEnv(default_env()) {}
    // Asks what the descriptor refers to, so the flush of a file's contents still succeeds and
    // only the later flush of its folder fails. If fstat itself fails, the real fsync answers.
    SysResult<void> fsync(int fd) override {
        if (failing_folder_flush.load()) {
            auto st = ForwardingEnv::fstat(fd);
            if (st && S_ISDIR(st->st_mode)) return std::unexpected(EIO);
        }
        return ForwardingEnv::fsync(fd);
    }
    SysResult<void> link(const std::string& from, const std::string& to) override {
        if (failing_backup.load()) return std::unexpected(EIO);
        return ForwardingEnv::link(from, to);
    }
    std::atomic<bool> failing_folder_flush{false};
    std::atomic<bool> failing_backup{false};
};

// The service's Env: a fixed clock that records whether the state lock was
// held when it was read, and a managed-folder walk that can be held.
class ServiceEnv : public ForwardingEnv {
  public:
    ServiceEnv() : ForwardingEnv(default_env()) {}
    int64_t now_unix() override {
        // Nothing is probed until a test sets the pointer, so the setup and the other tests read
        // the clock without touching the lock.
        if (lock != nullptr) {
            // Asked from another thread: a try_lock by the holder itself
            // would not say anything reliable.
            const bool free = std::async(std::launch::async, [this] {
                                  if (!lock->try_lock()) return false;
                                  // Released at once, so that the probe does not keep the state
                                  // lock from the handler that asked for the time.
                                  lock->unlock();
                                  return true;
                              }).get();
            // The probe cannot tell who holds the lock, only that somebody does. The counter
            // therefore means something only while requests are sent one at a time.
            if (!free) reads_under_lock.fetch_add(1);
        }
        reads.fetch_add(1);
        return static_cast<int64_t>(kStart);
    }
    // The walk opens each folder it lists.
    SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
        // Plain files are never held. A folder is held only if its path equals held_walk exactly,
        // character for character.
        if ((flags & O_DIRECTORY) != 0) {
            std::unique_lock<std::mutex> guard(walk_mutex);
            if (held_walk.empty() || path != held_walk)
                return ForwardingEnv::open(path, flags, mode);
            walk_entered = true;
            walk_changed.notify_all();
            // Waiting gives up walk_mutex, which lets the test see walk_entered and call
            // release_walk. The released flag stays set, so further opens of the same folder pass
            // until the test resets it.
            walk_changed.wait(guard, [this] { return walk_released; });
        }
        return ForwardingEnv::open(path, flags, mode);
    }
    void release_walk() {
        // The flag changes under the mutex; otherwise the walk could test it, miss the
        // notification and sleep on.
        std::lock_guard<std::mutex> guard(walk_mutex);
        walk_released = true;
        walk_changed.notify_all();
    }
    // Returns false if the walk has not reached the held folder within the bound. An entry made
    // before this call counts too, since the flag is checked first.
    bool wait_walk_entered() {
        std::unique_lock<std::mutex> guard(walk_mutex);
        return walk_changed.wait_for(guard, kHangBound, [this] { return walk_entered; });
    }

    // Borrowed from the service, not owned; null turns the probing off.
    Mutex* lock = nullptr;
    std::atomic<int> reads{0};
    std::atomic<int> reads_under_lock{0};
    // This path and the two flags are guarded by walk_mutex. An empty path holds no folder.
    std::string held_walk;
    std::mutex walk_mutex;
    std::condition_variable walk_changed;
    bool walk_entered = false;
    bool walk_released = false;
};

class CoreRuntimeMethodsTest : public testing::InProcessMethodTest {
  protected:
    // Two Envs are in play: the stores write through store_env_, the service reads its clock and
    // walks folders through env_. A test can so break a store's commit without disturbing the rest
    // of the service.
    void SetUp() override {
        ASSERT_TRUE(make_localappdata_base("runtime-methods"));
        fs::create_directories(base_ + "/managed");
        CoreState state;
        ASSERT_TRUE(open_owner_stores(state, kStart, store_env_));
        state.config = default_core_config(base_ + "/Kelvra-AI");
        // The walk test compares the opened path with this same string, so the two must be spelled
        // alike.
        state.config.managedRoot = base_ + "/managed";
        state.checkpoint_root = base_ + "/managed/checkpoints";
        serve(std::move(state), env_);
    }

    std::string store_path() const { return base_ + "/guard/workspace-grants.json"; }
    // Runs the whole owner approval: a challenge is created for the action at the expected
    // revision, then confirmed with a MAC computed from the secret and the challenge's id. A
    // failed confirmation is returned for the caller to judge.
    CoreResponse approve(const std::string& action, const std::string& id, std::uint64_t revision) {
        const std::string challenge = ok(
            "approval.challenge.create",
            {{"action", action}, {"grantId", id}, {"expectedRevision", revision}})["challengeId"];
        return call("approval.challenge.confirm",
                    {{"challengeId", challenge},
                     {"confirmationMac", *compute_confirmation_mac(secret_, challenge)}});
    }
    // The state of a grant as the live file says.
    std::string state_on_disk(const std::string& id) {
        // Read afresh from the file on each call, so it shows what was committed even where the
        // service's memory differs.
        std::ifstream in(store_path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return json::parse(text)["records"][id]["state"];
    }
    // A missing log reads as empty text, which fails the searches made in it.
    std::string log_text() {
        std::ifstream in(base_ + "/Kelvra-AI/logs/core.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    FlushFaultEnv store_env_;
    ServiceEnv env_;
};

TEST_F(CoreRuntimeMethodsTest, AFolderFlushFailingAfterTheRenameStillAnswersTheChange) {
    stage("g1");
    // Set only after staging, so the grant reaches revision 1 with its folder flushed. It stays
    // set for the activation and the revocation.
    store_env_.failing_folder_flush = true;
    CoreResponse activated = approve("GRANT_ACTIVATE", "g1", 1);
    ASSERT_TRUE(activated.ok) << activated.error->code << ": " << activated.error->message;
    EXPECT_EQ((*activated.result)["state"], "ACTIVE");
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["state"], "ACTIVE");  // memory
    EXPECT_EQ(state_on_disk("g1"), "ACTIVE");
    // The search starts at the tab after the time and stops before the system's error text, so
    // neither has to be known.
    EXPECT_NE(log_text().find("\tSTORE_WRITE_INCOMPLETE\tgrant store changed but its folder was "
                              "not flushed: " +
                              base_ + "/guard: "),
              std::string::npos);

    // The activation moved the grant from revision 1 to 2, so the revocation must name 2. It shows
    // that the earlier incomplete flush does not block the next change.
    CoreResponse revoked = approve("GRANT_REVOKE", "g1", 2);
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    EXPECT_EQ(state_on_disk("g1"), "REVOKED");
    // What the next start reads agrees with what was answered.
    auto reopened = open_grant_store(store_path(), kStart, default_env());
    ASSERT_TRUE(reopened) << reopened.error();
    // Opening the file anew through the default Env leaves out the service's memory and the
    // injected fault.
    EXPECT_EQ(reopened->document.records.at("g1").state, StoredGrantState::kRevoked);
}

TEST_F(CoreRuntimeMethodsTest, ARevocationGoesAheadWithoutABackupThatCannotBeMade) {
    stage("g1");
    ASSERT_TRUE(approve("GRANT_ACTIVATE", "g1", 1).ok);
    const std::string backup = store_path() + ".bak";
    // Set after the activation, which is not a revocation and would be refused for want of its
    // backup.
    store_env_.failing_backup = true;

    // A change that is not a revocation waits for its backup, and says which.
    CoreResponse refused = call("guard.grant.stage", {{"grant",
                                                       {{"schemaVersion", 1},
                                                        {"grantId", "g2"},
                                                        {"root", base_ + "/workspace"},
                                                        {"readablePaths", {"src"}},
                                                        {"allowedCapabilities", {"a"}}}}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->message,
              "cannot back up grant store: " + backup + ": Input/output error (os error 5)");

    // The same fault that refused the staging is still on. A revocation only takes rights away, so
    // it is carried out and the missing backup is logged instead of answered as an error.
    CoreResponse revoked = approve("GRANT_REVOKE", "g1", 2);
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    EXPECT_EQ(state_on_disk("g1"), "REVOKED");
    EXPECT_NE(log_text().find("\tSTORE_WRITE_INCOMPLETE\tcannot back up grant store: " + backup),
              std::string::npos);
}

TEST_F(CoreRuntimeMethodsTest, TheManagedFolderWalkDoesNotHoldTheStateLock) {
    for (const std::string method : {"core.status", "resource.evaluate", "resource.admitDisk"}) {
        SCOPED_TRACE(method);
        {
            // Reset for every method, because walk_released is still true from the round before
            // and would let the next walk through unheld.
            std::lock_guard<std::mutex> guard(env_.walk_mutex);
            env_.held_walk = base_ + "/managed";
            env_.walk_entered = false;
            env_.walk_released = false;
        }
        // Runs on its own thread since the call blocks inside the walk until it is released.
        auto measuring = std::async(std::launch::async, [&] { return call(method); });
        // Waiting for the walk to be inside the folder matters: a config.get sent earlier could be
        // answered before there was anything to block it.
        const bool entered = env_.wait_walk_entered();
        if (!entered) env_.release_walk();  // never leave the call held behind a failure
        ASSERT_TRUE(entered);
        // While the walk is held, a locked method still gets its turn.
        auto locked = std::async(std::launch::async, [&] { return call("config.get"); });
        // Taken before the release, or an answer that had waited for the walk would pass as well.
        // The assertion comes after the release because a future from std::async waits for its
        // call when destroyed, so failing earlier would hang the test.
        const bool answered = locked.wait_for(kHangBound) == std::future_status::ready;
        env_.release_walk();
        ASSERT_TRUE(answered);
        EXPECT_TRUE(locked.get().ok);
        EXPECT_TRUE(measuring.get().ok);
        std::lock_guard<std::mutex> guard(env_.walk_mutex);
        env_.held_walk.clear();
    }
}

TEST_F(CoreRuntimeMethodsTest, EveryHandlerReadsTheClockOnceAndNeverUnderTheLock) {
    // Observation starts here, after the setup. The grant staged next has revision 1, which the
    // later requests name.
    env_.lock = &service_->state_lock;
    stage("g0");
    const std::vector<std::pair<std::string, json>> requests = {
        {"core.health", nullptr},
        {"core.status", nullptr},
        {"config.get", nullptr},
        {"config.update", {{"preferredProfile", "base"}}},
        {"audit.status", nullptr},
        {"resource.evaluate", nullptr},
        {"resource.admitDisk", {{"projectedBytes", 1}}},
        {"guard.policy", nullptr},
        {"guard.grant.list", nullptr},
        {"guard.grant.get", {{"grantId", "g0"}}},
        {"guard.grant.stage",
         {{"grant",
           {{"schemaVersion", 1},
            {"grantId", "g1"},
            {"root", base_ + "/workspace"},
            {"readablePaths", {"src"}},
            {"allowedCapabilities", {"repository.read"}}}}}},
        {"guard.evaluate",
         {{"request",
           {{"schemaVersion", 1},
            {"operation", "read"},
            {"grant",
             {{"schemaVersion", 1},
              {"grantId", "g0"},
              {"root", base_ + "/workspace"},
              {"readablePaths", {"src"}},
              {"allowedCapabilities", {"repository.read"}}}},
            {"targetPath", "src"},
            {"capability", "repository.read"}}}}},
        {"approval.status", nullptr},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", "g0"}, {"expectedRevision", 1}}},
    };
    for (const auto& [method, params] : requests) {
        SCOPED_TRACE(method);
        // Zeroed for each request, so every method is judged by its own reads.
        env_.reads = 0;
        env_.reads_under_lock = 0;
        (void)call(method, params);
        // At most one, so a method that does not need the time also passes. What the method
        // answers is not checked here.
        EXPECT_LE(env_.reads.load(), 1);
        EXPECT_EQ(env_.reads_under_lock.load(), 0);
    }
    // The confirmation path, with its audit record and grant change.
    const std::string challenge =
        ok("approval.challenge.create",
           {{"action", "GRANT_REVOKE"}, {"grantId", "g0"}, {"expectedRevision", 1}})["challengeId"];
    // Zeroed again so that the read made while creating the challenge is not counted. The revision
    // is still 1 because the activation challenge in the table was never confirmed.
    env_.reads = 0;
    env_.reads_under_lock = 0;
    CoreResponse confirmed =
        call("approval.challenge.confirm",
             {{"challengeId", challenge},
              {"confirmationMac", *compute_confirmation_mac(secret_, challenge)}});
    EXPECT_TRUE(confirmed.ok);
    // Exactly one: the confirmation, its audit record and the grant change must share a single
    // reading of the clock.
    EXPECT_EQ(env_.reads.load(), 1);
    EXPECT_EQ(env_.reads_under_lock.load(), 0);
    // Stops the probing before the service that owns the lock is taken down.
    env_.lock = nullptr;
}

}  // namespace
}  // namespace kelvra
