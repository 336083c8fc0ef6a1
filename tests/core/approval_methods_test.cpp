// The approval and grant methods through the real router, in process, with
// the service's clock and the journal's file system injected: challenge and
// proof expiry without sleeping, and every audit-failure rule.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "approval/bridge_secret.h"
#include "approval/confirmation_mac.h"
#include "core/audit_journal.h"
#include "core/core_state.h"
#include "core/grant_store.h"
#include "core/in_process_core_support.h"
#include "core/method_router.h"
#include "protocol/wire_protocol.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Start of the injected clock in Unix seconds. Tests move time as offsets from it, so a challenge
// created at kStart is still good at kStart + 89 and expired at kStart + 90.
constexpr std::uint64_t kStart = 1'900'000'000;

// Refuses to open the journal for appending while `failing` is set.
class JournalFailEnv : public ForwardingEnv {
  public:
    JournalFailEnv() : ForwardingEnv(default_env()) {}
    SysResult<int> open(const std::string& p, int flags, mode_t mode) override {
        // Only opens with O_APPEND fail, so reads and other opens still work. Tests switch this on
        // after the stores are open and still see records fail, which relies on the journal being
        // opened again for each append.
        if (failing && (flags & O_APPEND)) return std::unexpected(ENOSPC);
        return ForwardingEnv::open(p, flags, mode);
    }
    bool failing = false;
};

class ApprovalMethodsTest : public testing::InProcessMethodTest {
  protected:
    void SetUp() override {
        // The Core log goes into this private folder.
        ASSERT_TRUE(make_localappdata_base("approval-methods"));
        // The stores are opened at the same time the clock starts from, and the failing
        // environment is put in place before the state is moved into the service.
        CoreState state;
        ASSERT_TRUE(open_owner_stores(state, kStart));
        state.audit_journal.env = &journal_env_;
        serve(std::move(state), clock_);
    }

    // Time moves only through this call; nothing in these tests sleeps.
    void set_time(std::uint64_t now) { clock_.now = static_cast<int64_t>(now); }
    std::uint64_t journal_records() {
        MutexLock held(service_->state_lock);
        return service_->state.audit_journal.records;
    }
    // Counts the stored challenges directly, without the pruning that approval.status does, so a
    // test can tell a removed challenge from one that is merely expired.
    std::uint64_t pending() {
        MutexLock held(service_->state_lock);
        return service_->state.approval_broker.pending.size();
    }
    // Reads the whole log afresh on each call; a log that does not exist yet simply has no match.
    bool log_has(const std::string& line_part) {
        std::ifstream in(base_ + "/Kelvra-AI/logs/core.log");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find(line_part) != std::string::npos;
    }

    // Returns the id of the new challenge. The revision must be the one the grant has now, which
    // is 1 for the freshly staged grants here.
    std::string create(const std::string& action, const std::string& id, std::uint64_t revision) {
        return ok(
            "approval.challenge.create",
            {{"action", action}, {"grantId", id}, {"expectedRevision", revision}})["challengeId"];
    }
    CoreResponse confirm(const std::string& challenge_id, std::string mac = "") {
        // An empty mac means "compute the right one", so a test of a wrong MAC has to pass some
        // non-empty text.
        if (mac.empty()) mac = *compute_confirmation_mac(secret_, challenge_id);
        return call("approval.challenge.confirm",
                    {{"challengeId", challenge_id}, {"confirmationMac", mac}});
    }

    testing::TestClock clock_{kStart};
    JournalFailEnv journal_env_;
};

// Last second on the accepted side: created at kStart, confirmed 89 seconds later. The activation
// time comes from the confirmation, not from the challenge.
TEST_F(ApprovalMethodsTest, AChallengeConfirmedInItsLastSecondActivates) {
    stage("g1");
    const std::string id = create("GRANT_ACTIVATE", "g1", 1);
    set_time(kStart + 89);
    CoreResponse r = confirm(id);
    ASSERT_TRUE(r.ok) << r.error->message;
    EXPECT_EQ((*r.result)["activatedUnix"], kStart + 89);
}

TEST_F(ApprovalMethodsTest, AnExpiredChallengeIsRefusedRecordedAndGone) {
    stage("g1");
    const std::string id = create("GRANT_ACTIVATE", "g1", 1);
    const auto before = journal_records();
    // One second later than the accepted case above, so the expiry bound itself counts as expired.
    set_time(kStart + 90);
    CoreResponse r = confirm(id);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "APPROVAL_CONFIRM_DENIED");
    EXPECT_EQ(r.error->message, "approval challenge expired");
    // The refusal adds exactly one journal record and also uses the challenge up, so the second
    // confirm finds nothing instead of reporting expiry again. The grant itself stays pending.
    EXPECT_EQ(journal_records(), before + 1);
    EXPECT_EQ(pending(), 0u);
    CoreResponse again = confirm(id);
    EXPECT_EQ(again.error->message, "approval challenge was not found or was already consumed");
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["state"], "PENDING");
}

TEST_F(ApprovalMethodsTest, StatusAndCreatePruneExpiredChallengesButCancelDoesNot) {
    stage("g1");
    const std::string first = create("GRANT_ACTIVATE", "g1", 1);
    // The second challenge starts 50 seconds after the first, so they expire at kStart + 90 and
    // kStart + 140. At kStart + 90 the first is expired but still stored.
    set_time(kStart + 50);
    create("GRANT_REVOKE", "g1", 1);
    set_time(kStart + 90);
    // Cancel removes even an expired challenge that nothing pruned yet.
    EXPECT_EQ(ok("approval.challenge.cancel", {{"challengeId", first}}),
              (json{{"cancelled", true}}));
    // Only the revoke challenge is left, with 50 seconds to go; at kStart + 140 the status call
    // removes it too, which pending() then confirms in the store.
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 1);
    set_time(kStart + 140);
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 0);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(ApprovalMethodsTest, TheLimitFreesUpAsChallengesExpire) {
    // Fills the broker with 32 challenges created one second apart, so they expire one by one from
    // kStart + 90 to kStart + 121.
    for (int i = 0; i < 32; ++i) {
        set_time(kStart + static_cast<std::uint64_t>(i));
        stage("g" + std::to_string(i));
        create("GRANT_ACTIVATE", "g" + std::to_string(i), 1);
    }
    // None has expired yet, so a 33rd is refused.
    set_time(kStart + 89);
    CoreResponse full =
        call("approval.challenge.create",
             {{"action", "GRANT_REVOKE"}, {"grantId", "g5"}, {"expectedRevision", 1}});
    ASSERT_FALSE(full.ok);
    EXPECT_EQ(full.error->message, "approval broker reached the pending-challenge safety limit");
    set_time(kStart + 90);  // the first one's time is up
    // Creating prunes the expired one first: 32 less 1 leaves 31, and the new challenge brings the
    // count back to 32. An activation and a revocation may be pending for the same grant together.
    create("GRANT_REVOKE", "g5", 1);
    EXPECT_EQ(pending(), 32u);
}

TEST_F(ApprovalMethodsTest, AGrantExpiredSinceItsChallengeCannotBeActivatedButCanBeRevoked) {
    // Staged by hand instead of through stage(), to give the grant an expiry of its own, well
    // before the 90 seconds of its challenge.
    ok("guard.grant.stage", {{"grant",
                              {{"schemaVersion", 1},
                               {"grantId", "g1"},
                               {"root", base_ + "/workspace"},
                               {"readablePaths", {"src"}},
                               {"allowedCapabilities", {"repository.read"}},
                               {"expiresUnix", kStart + 30}}}});
    const std::string activate = create("GRANT_ACTIVATE", "g1", 1);
    // The grant has reached its expiry exactly, while its challenge still has 60 seconds left. The
    // confirmation therefore gets past the challenge check and fails in the grant change, with a
    // different error code.
    set_time(kStart + 30);
    CoreResponse r = confirm(activate);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "GRANT_MUTATION_FAILED");
    EXPECT_EQ(r.error->message, "workspace grant is expired");
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["state"], "EXPIRED");

    // The failed activation did not raise the revision, so 1 is still the value to expect. Expiry
    // blocks activation only.
    const std::string revoke = create("GRANT_REVOKE", "g1", 1);
    CoreResponse revoked = confirm(revoke);
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    EXPECT_EQ((*revoked.result)["state"], "REVOKED");
}

TEST_F(ApprovalMethodsTest, AChallengeWhoseRecordFailsIsWithdrawn) {
    stage("g1");
    journal_env_.failing = true;
    CoreResponse r =
        call("approval.challenge.create",
             {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 1}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "AUDIT_WRITE_FAILED");
    // The challenge must not survive without its record, since the caller never received an id to
    // confirm or cancel it with.
    EXPECT_EQ(pending(), 0u);
    journal_env_.failing = false;
    create("GRANT_ACTIVATE", "g1", 1);  // nothing left behind blocks a new one
}

TEST_F(ApprovalMethodsTest, AnUnrecordedApprovalChangesNothing) {
    stage("g1");
    const std::string id = create("GRANT_ACTIVATE", "g1", 1);
    const auto before = journal_records();
    // The challenge was created and recorded normally; only the confirmation's record fails.
    journal_env_.failing = true;
    CoreResponse r = confirm(id);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "AUDIT_WRITE_FAILED");
    journal_env_.failing = false;
    EXPECT_EQ(journal_records(), before);
    json view = ok("guard.grant.get", {{"grantId", "g1"}});
    EXPECT_EQ(view["state"], "PENDING");
    EXPECT_EQ(view["revision"], 1);
    // The failed confirmation still consumes the challenge, so a retry needs a new one even though
    // the grant and its revision are untouched.
    EXPECT_EQ(pending(), 0u) << "the owner has to start again";
}

TEST_F(ApprovalMethodsTest, ARefusalStaysARefusalWhenItsRecordFails) {
    stage("g1");
    const std::string id = create("GRANT_ACTIVATE", "g1", 1);
    journal_env_.failing = true;
    // A non-empty value of MAC length, so confirm() sends it as given instead of computing the
    // right one.
    CoreResponse r = confirm(id, std::string(64, '0'));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "APPROVAL_CONFIRM_DENIED");
    EXPECT_EQ(r.error->message, "owner confirmation MAC is invalid");
    // A wrong MAC does not use the challenge up, unlike an expired one or an unrecorded approval.
    // That is why the cancellation below still has something to remove.
    EXPECT_EQ(pending(), 1u);
    EXPECT_TRUE(log_has("\tAUDIT_WRITE_FAILED\twhile recording rejected owner approval\n"));
    // A cancellation whose record fails stays done.
    CoreResponse cancelled = call("approval.challenge.cancel", {{"challengeId", id}});
    ASSERT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.error->code, "AUDIT_WRITE_FAILED");
    EXPECT_EQ(pending(), 0u);
    // No unrecorded guard decision goes out.
    CoreResponse evaluated =
        call("guard.evaluate", {{"operation", "read"}, {"capability", "repository.read"}});
    ASSERT_FALSE(evaluated.ok);
    EXPECT_EQ(evaluated.error->code, "AUDIT_WRITE_FAILED");
    EXPECT_TRUE(log_has("\tAUDIT_WRITE_FAILED\twhile recording guard decision\n"));
    // An array instead of an object of parameters takes the invalid-request path, which has its
    // own log line. Here the audit failure replaces the answer, unlike the rejected confirmation
    // above, which keeps its own error code.
    CoreResponse unreadable = call("guard.evaluate", json::array());
    ASSERT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.error->code, "AUDIT_WRITE_FAILED");
    EXPECT_TRUE(log_has("\tAUDIT_WRITE_FAILED\twhile recording invalid guard request\n"));
    journal_env_.failing = false;
}

// A refused lifecycle action whose record fails is still answered as that
// refusal, and its log line carries the request's own time, as every other
// line of a call does (the service's clock here stands apart from the real one).
TEST_F(ApprovalMethodsTest, ARefusedTaskTransitionWhoseRecordFailsIsLoggedAtTheRequestsTime) {
    {
        // The task is put straight into the store under the state lock; the inner scope releases
        // the lock before the call goes through the service.
        MutexLock held(service_->state_lock);
        service_->state.task_store.document.records.emplace(
            "t1", testing::ready_task_record("t1", {"repository.read"}, kStart));
    }
    set_time(kStart + 7);
    journal_env_.failing = true;
    CoreResponse r = call("task.lifecycle.pause", {{"taskId", "t1"}, {"expectedRevision", 1}});
    // Reset before the assertions, so an early exit from the test does not leave the journal
    // failing.
    journal_env_.failing = false;
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "TASK_REVISION_CONFLICT");
    std::ifstream in(base_ + "/Kelvra-AI/logs/core.log");
    // The added newline lets the search below demand a line start even for the first line of the
    // log, so the time must be the line's first field.
    const std::string lines = "\n" + std::string((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(
        lines.find("\n" + std::to_string(kStart + 7) +
                   "\tAUDIT_WRITE_FAILED\twhile recording denied task lifecycle transition\n"),
        std::string::npos)
        << lines;
    MutexLock held(service_->state_lock);
    // The stored revision is 2, which is why expecting 1 was a conflict, and the refused pause
    // left it there.
    EXPECT_EQ(service_->state.task_store.document.records.at("t1").revision, 2u);
}

}  // namespace
}  // namespace kelvra
