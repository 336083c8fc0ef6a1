/*
 * Drives workspace grants from staging through activation to revocation against a real store file,
 * and checks what a refusal at each stage leaves behind. Staging needs no approval, but activation
 * and revocation take a single-use owner proof, which the fixture obtains by answering a broker
 * challenge with a keyed code. A proof is bound to an action, a grant id and the grant's current
 * revision, so it must be made after the last change to that grant. Time is passed into the calls,
 * and expiry is worked out from it when a grant is read. The last tests cover lookup of an active
 * grant and admission of a task under it.
 */
#include "core/grant_lifecycle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "approval/approval_broker.h"
#include "approval/confirmation_mac.h"
#include "protocol/fault_env.h"
#include "protocol/strict_json.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;
// Used to put counters at their top value, where adding one would wrap to zero.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The broker and the confirming side in proof() must hold the same value, or the confirmation code
// would not match.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A workspace folder and a grant store beside it, both in a private temp folder.
class GrantLifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
        std::string pattern = (fs::temp_directory_path() / "kelvra-lifecycle-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Grant views report the canonical root, and tests compare it with workspace_ as text. A
        // temp folder reached through a symbolic link would otherwise make them differ.
        base_ = fs::canonical(pattern).string();
        workspace_ = base_ + "/workspace";
        fs::create_directories(workspace_ + "/src");
        store_path_ = base_ + "/guard/workspace-grants.json";
        auto opened = open_grant_store(store_path_, kNow, default_env());
        ASSERT_TRUE(opened) << opened.error();
        store_ = std::move(*opened);
        broker_.bridge_secret = kSecret;
    }
    void TearDown() override {
        // The overload with an error code does not throw on a failed removal, so cleanup cannot
        // turn into a test failure of its own.
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // The second capability has outer blanks and capitals on purpose, so that lookups have
    // something to normalize. No expiry is set here; tests that need one add it.
    WorkspaceGrant grant(const std::string& id) const {
        WorkspaceGrant g;
        g.grantId = id;
        g.root = workspace_;
        g.readablePaths = {"src"};
        g.writablePaths = {"src"};
        g.allowedCapabilities = {"repository.read", " Repository.Write "};
        return g;
    }

    WorkspaceGrantView stage(const WorkspaceGrant& g, std::uint64_t now = kNow) {
        auto view = stage_workspace_grant(store_, g, now);
        EXPECT_TRUE(view) << (view ? "" : view.error());
        // A failed staging is recorded above and then yields an empty view, so the caller's
        // comparisons fail plainly instead of reading a missing value.
        return view.value_or(WorkspaceGrantView{});
    }

    // Runs the owner's side of an approval: open a challenge, compute the code over its id with
    // the shared secret, and trade that for a proof. Challenge and confirmation happen at the same
    // second, so the proof's age counts from now.
    OwnerApprovalProof proof(ApprovalAction action, const std::string& subject,
                             std::uint64_t revision, std::uint64_t now = kNow) {
        auto c = create_approval_challenge(broker_, action, subject, revision, now);
        EXPECT_TRUE(c) << (c ? "" : c.error());
        auto mac = compute_confirmation_mac(kSecret, c->challenge_id);
        auto p = confirm_approval_challenge(broker_, c->challenge_id, *mac, now);
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p.value_or(OwnerApprovalProof{});
    }

    // Takes the revision before activation. The returned view is one higher, so a grant staged
    // once is activated with 1 and afterwards addressed with 2.
    WorkspaceGrantView activate(const std::string& id, std::uint64_t revision,
                                std::uint64_t now = kNow) {
        auto p = proof(ApprovalAction::kGrantActivate, id, revision, now);
        auto view = activate_stored_grant(store_, id, revision, p, now);
        EXPECT_TRUE(view) << (view ? "" : view.error().text);
        return view.value_or(WorkspaceGrantView{});
    }

    std::string base_;
    std::string workspace_;
    std::string store_path_;
    GrantStore store_;
    ApprovalBroker broker_;
};

TEST_F(GrantLifecycleTest, StagingANewGrantMakesAPendingRecordAtRevisionOne) {
    auto view = stage(grant("g1"), kNow + 5);
    EXPECT_EQ(view.grantId, "g1");
    EXPECT_EQ(view.state, GrantViewState::kPending);
    EXPECT_EQ(view.revision, 1u);
    EXPECT_EQ(view.createdUnix, kNow + 5);
    EXPECT_EQ(view.updatedUnix, kNow + 5);
    EXPECT_FALSE(view.activatedUnix);
    EXPECT_FALSE(view.revokedUnix);
    EXPECT_EQ(view.canonicalRoot, workspace_);
    EXPECT_EQ(store_.document.generation, 1u);
    // Durable: a fresh opening sees the same record.
    auto reopened = open_grant_store(store_path_, kNow + 6, default_env());
    ASSERT_TRUE(reopened) << reopened.error();
    // The whole document is compared, so the store's generation must reach the disk along with the
    // record.
    EXPECT_EQ(reopened->document, store_.document);
}

TEST_F(GrantLifecycleTest, StagingAgainWhilePendingRaisesTheRevisionAndKeepsCreation) {
    // The blanks are trimmed from the key, so this and the next staging land on one record, which
    // goes from revision 1 to 2.
    stage(grant(" g1 "), kNow);
    auto second = grant("g1");
    second.readablePaths = {"."};
    auto view = stage(second, kNow + 7);
    EXPECT_EQ(view.grantId, "g1");
    EXPECT_EQ(view.revision, 2u);
    EXPECT_EQ(view.createdUnix, kNow);
    EXPECT_EQ(view.updatedUnix, kNow + 7);
    // The later definition replaces the earlier one whole; the two path lists are not merged.
    EXPECT_EQ(view.grant.readablePaths, std::vector<std::string>{"."});
    EXPECT_EQ(view.grant.grantId, "g1");
    EXPECT_EQ(store_.document.records.size(), 1u);
    EXPECT_EQ(store_.document.generation, 2u);
}

TEST_F(GrantLifecycleTest, TrimmedKeyButUntrimmedDefinition) {
    auto view = stage(grant(" g1 "));
    EXPECT_EQ(view.grantId, "g1");
    // Only the record's key is trimmed, and the definition keeps its id as the caller wrote it.
    // Use the view's own id for lookups and comparisons.
    EXPECT_EQ(view.grant.grantId, " g1 ");
    // Lookup trims Unicode blanks as well: the tab and the ideographic space both fall away and
    // leave g1.
    auto found = find_workspace_grant(store_, "\tg1\u3000", kNow);
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->revision, 1u);
}

TEST_F(GrantLifecycleTest, StagingClearsTheRevokedFlag) {
    auto g = grant("g1");
    g.revoked = true;
    auto view = stage(g);
    EXPECT_EQ(view.state, GrantViewState::kPending);
    // A caller cannot stage a grant as already revoked. The flag is reset, and revocation goes
    // through an approved call.
    EXPECT_FALSE(view.grant.revoked);
}

TEST_F(GrantLifecycleTest, StagingRefusals) {
    stage(grant("active"));
    activate("active", 1);
    stage(grant("revoked"));
    auto p = proof(ApprovalAction::kGrantRevoke, "revoked", 1);
    ASSERT_TRUE(revoke_stored_grant(store_, "revoked", 1, p, kNow));

    auto missing_root = grant("x");
    missing_root.root = base_ + "/nowhere";
    auto active_but_invalid = grant("active");
    // This grant is wrong twice, being invalid and using an active id. The capability message
    // expected for it shows that the definition is validated before the stored state is looked at.
    active_but_invalid.allowedCapabilities.clear();
    struct Case {
        WorkspaceGrant g;
        std::string message;
    };
    const Case cases[] = {
        {grant("active"), "an active grant cannot be overwritten; revoke it first"},
        {grant(" revoked"), "a revoked grant identifier cannot be reused"},
        {active_but_invalid, "at least one allowed capability is required"},
        {grant("   "), "grantId must contain between 1 and 128 characters"},
    };
    // Taken after the two setup grants are in their final states, so the comparison at the end
    // catches any change made by a refused staging.
    const auto before = store_.document;
    for (const auto& c : cases) {
        auto refused = stage_workspace_grant(store_, c.g, kNow);
        ASSERT_FALSE(refused) << c.g.grantId;
        EXPECT_EQ(refused.error(), c.message);
    }
    // Kept out of the table because the end of this message depends on the system's error text, so
    // only its start is compared.
    auto refused = stage_workspace_grant(store_, missing_root, kNow);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot canonicalize workspace root"))
        << refused.error();
    EXPECT_EQ(store_.document, before);
}

TEST_F(GrantLifecycleTest, TheStoreHoldsAtMost256Records) {
    for (int i = 0; i < 256; ++i) {
        auto g = grant("g" + std::to_string(i));
        ASSERT_TRUE(stage_workspace_grant(store_, g, kNow)) << i;
    }
    auto refused = stage_workspace_grant(store_, grant("one-more"), kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "grant store reached the 256-record safety limit");
    // The limit applies to new ids. Restaging g7 replaces its record and does not add one, so it
    // succeeds in a full store.
    auto restaged = stage_workspace_grant(store_, grant("g7"), kNow);
    ASSERT_TRUE(restaged) << restaged.error();
    EXPECT_EQ(restaged->revision, 2u);
}

TEST_F(GrantLifecycleTest, ActivationWithAMatchingProof) {
    stage(grant("g1"));
    auto view = activate("g1", 1, kNow + 3);
    EXPECT_EQ(view.state, GrantViewState::kActive);
    EXPECT_EQ(view.revision, 2u);
    EXPECT_EQ(view.activatedUnix, kNow + 3);
    EXPECT_EQ(view.updatedUnix, kNow + 3);
    // One commit for the staging and one for the activation. The generation belongs to the store,
    // whereas the revision belongs to the grant.
    EXPECT_EQ(store_.document.generation, 2u);
}

TEST_F(GrantLifecycleTest, ActivationRefusalsChangeNothingAndKeepTheProof) {
    stage(grant("g1"));
    stage(grant("g1"));  // now at revision 2
    // Bound to revision 2, so the table can try an expected revision on either side of it while
    // the proof itself stays valid.
    auto p = proof(ApprovalAction::kGrantActivate, "g1", 2);
    const auto before = store_.document;
    struct Case {
        std::string id;
        std::uint64_t revision;
        std::string message;
    };
    const Case cases[] = {
        {"", 2, "grantId must contain between 1 and 128 characters"},
        {std::string(129, 'g'), 2, "grantId must contain between 1 and 128 characters"},
        {"nope", 2, "workspace grant was not found"},
        {"g1", 1, "GRANT_REVISION_CONFLICT expected=1 actual=2"},
        {"g1", 3, "GRANT_REVISION_CONFLICT expected=3 actual=2"},
    };
    for (const auto& c : cases) {
        auto refused = activate_stored_grant(store_, c.id, c.revision, p, kNow);
        ASSERT_FALSE(refused) << c.id;
        EXPECT_EQ(refused.error(), c.message);
        // Id, presence and revision are judged before the proof is spent, so after such a refusal
        // the owner need not confirm again.
        EXPECT_FALSE(p.consumed);
    }
    // A revocation proof does not activate.
    auto revoke_proof = proof(ApprovalAction::kGrantRevoke, "g1", 2);
    auto mismatch = activate_stored_grant(store_, "g1", 2, revoke_proof, kNow);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "owner approval proof does not match the requested grant mutation");
    EXPECT_EQ(store_.document, before);
    // The untouched proof still works, once.
    ASSERT_TRUE(activate_stored_grant(store_, " g1 ", 2, p, kNow));
    // Activation raised the revision from 2 to 3. The proof is spent by now, yet the answer is
    // about the active state, so state is judged before the proof.
    auto reused = activate_stored_grant(store_, "g1", 3, p, kNow);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "workspace grant is already active");
}

TEST_F(GrantLifecycleTest, AProofIsUsedOnlyOnce) {
    stage(grant("a"));
    // Both grants are revoked at revision 1, so once the subject is changed below, action, subject
    // and revision all fit and only the consumed mark is left to refuse it.
    auto p = proof(ApprovalAction::kGrantRevoke, "a", 1);
    ASSERT_TRUE(revoke_stored_grant(store_, "a", 1, p, kNow));
    // Same proof against a new pending record that happens to match.
    stage(grant("b"));
    p.subject_id = "b";  // even a tampered copy stays consumed
    auto reused = revoke_stored_grant(store_, "b", 1, p, kNow);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), "owner approval proof was already consumed");
}

TEST_F(GrantLifecycleTest, ActivationStateChecks) {
    auto expiring = grant("exp");
    expiring.expiresUnix = kNow + 10;
    stage(expiring);
    // Made at the second of expiry so that the proof is fresh and the grant's own end causes the
    // refusal. A grant is expired from expiresUnix itself onwards, not one second later.
    auto p = proof(ApprovalAction::kGrantActivate, "exp", 1, kNow + 10);
    auto expired = activate_stored_grant(store_, "exp", 1, p, kNow + 10);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), "workspace grant is expired");

    stage(grant("rev"));
    auto rp = proof(ApprovalAction::kGrantRevoke, "rev", 1);
    ASSERT_TRUE(revoke_stored_grant(store_, "rev", 1, rp, kNow));
    // Revoking raised the revision to 2, so the proof and the call match the record and the
    // refusal comes from its state.
    auto ap = proof(ApprovalAction::kGrantActivate, "rev", 2);
    auto revoked = activate_stored_grant(store_, "rev", 2, ap, kNow);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), "workspace grant is revoked");
    EXPECT_FALSE(ap.consumed);
}

TEST_F(GrantLifecycleTest, ActivationRevalidatesTheFolder) {
    stage(grant("g1"));
    // The folder was there at staging. Activation resolves the root again instead of relying on
    // that earlier check, and does so before the proof is used up.
    fs::remove_all(workspace_);
    auto p = proof(ApprovalAction::kGrantActivate, "g1", 1);
    auto refused = activate_stored_grant(store_, "g1", 1, p, kNow);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("cannot canonicalize workspace root"))
        << refused.error();
    EXPECT_FALSE(p.consumed);
}

TEST_F(GrantLifecycleTest, ExpiredProofIsRefused) {
    stage(grant("g1"));
    auto p = proof(ApprovalAction::kGrantActivate, "g1", 1, kNow);
    // Fifteen seconds is already too late for a proof confirmed at kNow. The grant itself has no
    // expiry, so the refusal is about the proof.
    auto late = activate_stored_grant(store_, "g1", 1, p, kNow + 15);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "owner approval proof expired");
}

TEST_F(GrantLifecycleTest, RevocationOfPendingActiveAndExpiredGrants) {
    stage(grant("p"));
    auto p = proof(ApprovalAction::kGrantRevoke, "p", 1);
    auto view = revoke_stored_grant(store_, "p", 1, p, kNow + 2);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->state, GrantViewState::kRevoked);
    EXPECT_EQ(view->revokedUnix, kNow + 2);
    // This grant went straight from pending to revoked, so there is no activation time to report.
    EXPECT_FALSE(view->activatedUnix);
    EXPECT_TRUE(view->grant.revoked);
    EXPECT_EQ(view->revision, 2u);
    // A fresh proof for the current revision 2, so that the second revocation is refused because
    // of the state and not for a spent or outdated proof.
    auto again_proof = proof(ApprovalAction::kGrantRevoke, "p", 2);
    auto again = revoke_stored_grant(store_, "p", 2, again_proof, kNow + 3);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "workspace grant is already revoked");

    auto expiring = grant("e");
    expiring.expiresUnix = kNow + 10;
    stage(expiring);
    activate("e", 1);
    // Expiry is computed for the time asked about and is not written to the store. The revision
    // therefore stays at 2, as the revocation below relies on.
    auto shown = find_workspace_grant(store_, "e", kNow + 20);
    ASSERT_TRUE(shown && shown->has_value());
    EXPECT_EQ((*shown)->state, GrantViewState::kExpired);
    // The folder going away does not stop a revocation either.
    fs::remove_all(workspace_);
    auto ep = proof(ApprovalAction::kGrantRevoke, "e", 2, kNow + 20);
    // Revocation does not resolve the root, unlike activation. Otherwise a grant whose folder had
    // vanished could not be withdrawn.
    auto revoked = revoke_stored_grant(store_, "e", 2, ep, kNow + 20);
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(revoked->state, GrantViewState::kRevoked);
    // The activation time survives expiry and revocation, so the record still tells that the grant
    // was once in force.
    EXPECT_EQ(revoked->activatedUnix, kNow);
}

// Fails the rename that puts the staged store in place.
class FailingRenameEnv : public ForwardingEnv {
  public:
    // The other calls are forwarded to the real environment, so the new store is staged normally
    // and the failure comes at the last step.
    FailingRenameEnv() : ForwardingEnv(default_env()) {}
    SysResult<void> rename(const std::string&, const std::string&) override {
        return std::unexpected(EIO);
    }
};

TEST_F(GrantLifecycleTest, AFailedCommitPutsMemoryBackButTheProofStaysConsumed) {
    stage(grant("g1"));
    const auto before = store_.document;
    FailingRenameEnv failing;
    // Swapped in after g1 was staged, so the starting record is really on disk and only the later
    // commits fail.
    store_.env = &failing;
    auto p = proof(ApprovalAction::kGrantActivate, "g1", 1);
    auto refused = activate_stored_grant(store_, "g1", 1, p, kNow);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text.starts_with("cannot commit grant store: ")) << refused.error();
    EXPECT_EQ(store_.document, before);
    // The proof is spent before the commit and is not given back when the commit fails. Trying
    // again takes a new confirmation from the owner.
    EXPECT_TRUE(p.consumed);

    auto staged = stage_workspace_grant(store_, grant("g2"), kNow);
    ASSERT_FALSE(staged);
    // For a new id, putting memory back means that the added record is gone again, not merely
    // reset.
    EXPECT_EQ(store_.document, before);
    // The failing environment is local to this test while the store lives on in the fixture, so
    // the pointer must not be left aimed at it.
    store_.env = &default_env();
}

TEST_F(GrantLifecycleTest, CountersSaturate) {
    stage(grant("g1"));
    // Set directly in memory, since counting up to this value through stagings is out of reach.
    store_.document.records.at("g1").revision = kMax;
    store_.document.generation = kMax;
    auto view = stage(grant("g1"));
    EXPECT_EQ(view.revision, kMax);
    EXPECT_EQ(store_.document.generation, kMax);
    auto p = proof(ApprovalAction::kGrantActivate, "g1", kMax);
    // At the top value the revision before and after the change is the same number. The expected
    // revision and the proof still match, so the grant stays usable instead of wrapping to 0.
    auto active = activate_stored_grant(store_, "g1", kMax, p, kNow);
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(active->revision, kMax);
}

TEST_F(GrantLifecycleTest, ViewStates) {
    auto expiring = grant("e");
    expiring.expiresUnix = kNow + 10;
    stage(expiring);
    // Reads the state as of a given time. It dereferences without checks, which holds because e
    // was staged just above.
    auto at = [&](std::uint64_t now) { return (*find_workspace_grant(store_, "e", now))->state; };
    EXPECT_EQ(at(kNow + 9), GrantViewState::kPending);
    EXPECT_EQ(at(kNow + 10), GrantViewState::kExpired);
    // A revoked flag set in the file wins over the stored state.
    store_.document.records.at("e").grant.revoked = true;
    // Asked at kNow, before expiry, while the stored state is still pending, so only the flag can
    // produce this answer.
    EXPECT_EQ(at(kNow), GrantViewState::kRevoked);
}

TEST_F(GrantLifecycleTest, FindAndList) {
    auto none = find_workspace_grant(store_, "g1", kNow);
    // An unknown id is a successful lookup with an empty result. An error is kept for an id that
    // is malformed, such as the blank one below, which trims to nothing.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(find_workspace_grant(store_, " ", kNow).error(),
              "grantId must contain between 1 and 128 characters");
    // The length limit is inclusive: 128 characters are looked up and 129 are refused.
    EXPECT_TRUE(find_workspace_grant(store_, std::string(128, 'g'), kNow));
    EXPECT_FALSE(find_workspace_grant(store_, std::string(129, 'g'), kNow));

    EXPECT_EQ(dump_compact(grant_list_to_json(list_workspace_grants(store_, kNow))),
              R"({"generation":0,"records":[],"schemaVersion":1})");
    stage(grant("b"));
    stage(grant("a"));
    auto list = list_workspace_grants(store_, kNow);
    EXPECT_EQ(list.generation, 2u);
    ASSERT_EQ(list.records.size(), 2u);
    // Records come back ordered by id, although b was staged first.
    EXPECT_EQ(list.records[0].grantId, "a");
    EXPECT_EQ(list.records[1].grantId, "b");
}

TEST_F(GrantLifecycleTest, ViewJsonHasNineMembersInAscendingOrder) {
    auto view = stage(grant("g1"), kNow);
    auto json = grant_view_to_json(view);
    std::vector<std::string> keys;
    // Collected by iteration, so the comparison covers the order of the members as well as their
    // names.
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"activatedUnix", "canonicalRoot", "createdUnix",
                                              "grant", "grantId", "revision", "revokedUnix",
                                              "state", "updatedUnix"}));
    // Times that have not happened are written as null, not left out, so the member set is the
    // same in every state.
    EXPECT_TRUE(json["activatedUnix"].is_null());
    EXPECT_TRUE(json["revokedUnix"].is_null());
    EXPECT_EQ(json["state"], "PENDING");
    EXPECT_EQ(json["grant"]["grantId"], "g1");
    EXPECT_EQ(json["canonicalRoot"], workspace_);
}

TEST_F(GrantLifecycleTest, ActiveGrantForATask) {
    stage(grant("g1"));
    auto pending = get_active_workspace_grant(store_, "g1", 1, kNow);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), "workspace grant is not active");
    EXPECT_EQ(pending.error().kind, GrantLookupErrorKind::kNotActive);
    // The grant is both pending and asked for at the wrong revision. The conflict is what gets
    // reported, so a caller with outdated knowledge learns that first.
    auto conflict = get_active_workspace_grant(store_, "g1", 5, kNow);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), "GRANT_REVISION_CONFLICT expected=5 actual=1")
        << "revision is judged first";
    EXPECT_EQ(conflict.error().kind, GrantLookupErrorKind::kRevisionConflict);
    EXPECT_EQ(get_active_workspace_grant(store_, "x", 1, kNow).error(),
              "workspace grant was not found");

    activate("g1", 1);
    auto verified = get_active_workspace_grant(store_, " g1", 2, kNow + 4);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->grantId, "g1");
    EXPECT_EQ(verified->revision, 2u);
    EXPECT_EQ(verified->verifiedUnix, kNow + 4);
    // Trimmed and lower-cased from the blanks and capitals that grant() puts in, which lets later
    // comparisons be exact.
    EXPECT_EQ(verified->allowedCapabilities,
              (std::vector<std::string>{"repository.read", "repository.write"}));
    EXPECT_EQ(verified->validated.canonicalRoot, workspace_);
    EXPECT_EQ(verified->validated.grant.root, workspace_);

    fs::remove_all(workspace_);
    // The root is resolved on each lookup, so an active grant stops being usable once its folder
    // is gone, though the stored record is unchanged.
    auto gone = get_active_workspace_grant(store_, "g1", 2, kNow);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text.starts_with("cannot canonicalize workspace root"))
        << gone.error();
    EXPECT_EQ(gone.error().kind, GrantLookupErrorKind::kOther);
}

// A check the process had no descriptor for says nothing of the grant: its
// kind lets the Core answer it as its own failure, where it once answered
// that the grant was not active. Any other failure to open stays the
// grant's.
TEST_F(GrantLifecycleTest, AnActiveGrantCheckedWithoutDescriptorsIsNotCalledInactive) {
    stage(grant("g1"));
    activate("g1", 1);
    struct Row {
        const char* name;
        uint64_t nth_open;  // 1: the root; 2: a scope beneath it
        int error;
        GrantLookupErrorKind kind;
        const char* text_start;
    };
    const Row rows[] = {
        {"root, EMFILE", 1, EMFILE, GrantLookupErrorKind::kOutOfDescriptors,
         "cannot canonicalize workspace root"},
        {"root, ENFILE", 1, ENFILE, GrantLookupErrorKind::kOutOfDescriptors,
         "cannot canonicalize workspace root"},
        {"scope, EMFILE", 2, EMFILE, GrantLookupErrorKind::kOutOfDescriptors,
         "cannot canonicalize path"},
        {"root, EACCES", 1, EACCES, GrantLookupErrorKind::kOther,
         "cannot canonicalize workspace root"},
        {"scope, EACCES", 2, EACCES, GrantLookupErrorKind::kOther, "cannot canonicalize path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultEnv faults(default_env());
        // Opens fail from the given one onwards. With 1 the root cannot be resolved; with 2 the
        // root passes and the first scope path fails, which is why the two give different texts.
        faults.fail_from(EnvOp::kOpen, row.nth_open, row.error);
        Env* const kept = store_.env;
        store_.env = &faults;
        auto checked = get_active_workspace_grant(store_, "g1", 2, kNow);
        // Put back before the assertions, because a failing ASSERT returns at once and would leave
        // the store pointing at this row's local environment.
        store_.env = kept;
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().kind, row.kind);
        EXPECT_TRUE(checked.error().text.starts_with(row.text_start)) << checked.error();
    }
    // The same check succeeds once the faults are gone, so the failures left no mark on the grant.
    EXPECT_TRUE(get_active_workspace_grant(store_, "g1", 2, kNow));
}

TEST_F(GrantLifecycleTest, TaskAdmission) {
    auto expiring = grant("g1");
    expiring.allowedCapabilities = {"repository.read"};
    expiring.expiresUnix = kNow + 100;
    stage(expiring);
    activate("g1", 1);
    // Admission works on this verified copy and a time given by the caller. It does not consult
    // the store again, which is why the copy's expiry has to be tested once more.
    auto verified = get_active_workspace_grant(store_, "g1", 2, kNow);
    ASSERT_TRUE(verified) << verified.error();

    struct Case {
        std::string bound_id;
        std::uint64_t bound_revision;
        std::vector<std::string> capabilities;
        std::uint64_t now;
        std::string message;  // empty: admitted
    };
    // The rows also fix the order of checks: binding, then expiry, then capabilities. An unknown
    // capability at kNow + 100 is reported as expiry. Task capabilities are trimmed and
    // lower-cased, so a blank one ends the message with an empty name, but the bound id is
    // compared exactly and a leading space is a mismatch. An empty capability list is admitted.
    const Case cases[] = {
        {"g1", 2, {" Repository.Read "}, kNow, ""},
        {"g1", 2, {}, kNow, ""},
        {"g1",
         2,
         {"repository.read", "repository.write"},
         kNow,
         "verified active grant does not admit task capability: repository.write"},
        {"g1", 2, {"  "}, kNow, "verified active grant does not admit task capability: "},
        {"g1",
         2,
         {"REPOSITORY.WRITE"},
         kNow,
         "verified active grant does not admit task capability: repository.write"},
        {"g1", 1, {}, kNow, "verified active grant does not match the task grant binding"},
        {" g1", 2, {}, kNow, "verified active grant does not match the task grant binding"},
        {"g1", 2, {}, kNow + 100, "verified active grant expired before task transition admission"},
        {"g1",
         2,
         {"nope"},
         kNow + 100,
         "verified active grant expired before task transition admission"},
    };
    for (const auto& c : cases) {
        auto result =
            check_grant_admits_task(*verified, c.bound_id, c.bound_revision, c.capabilities, c.now);
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.bound_id << ": " << (result ? "" : result.error());
        } else {
            ASSERT_FALSE(result) << c.bound_id;
            // Compared in full, so the capability named is the normalized one, and for a list it
            // is the entry that was refused.
            EXPECT_EQ(result.error(), c.message);
        }
    }
    // A count below the list's length tests only the first entries.
    const std::vector<std::string> two = {"repository.read", "repository.write"};
    // The grant allows reading only. The span ends before repository.write, which would be refused
    // if the whole list were looked at.
    EXPECT_TRUE(check_grant_admits_task(*verified, "g1", 2, std::span(two).first(1), kNow));
}

}  // namespace
}  // namespace kelvra
