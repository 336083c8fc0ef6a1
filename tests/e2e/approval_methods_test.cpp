// Owner approval and grant methods through a real kelvra-ai-core: staging,
// reading, challenges, confirmation with the MAC computed from the secret
// file, revocation, the guard methods, and the journal afterwards.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "core/audit_journal.h"
#include "e2e/core_fixture_support.h"
#include "guard/guard_evaluation.h"
#include "protocol/crypto.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a started Core with an empty grant store and a real workspace directory, plus
// helpers for the usual path: stage a grant, create a challenge bound to its revision, then
// confirm it with a MAC. The tests follow that path from outside through three views: the JSON
// answers, the log lines and the audit journal. Journal checks take the record count before the
// step under test and pass it as the number of records to skip, so earlier records do not disturb
// them.
class ApprovalFlowTest : public CoreMethodTest {
  protected:
    void SetUp() override {
        // The directories are made before any test stages a grant, because staging and validation
        // both refuse a root that does not exist. A failed assertion here makes gtest skip the
        // test body, so no test runs against a Core that did not start.
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
        fs::create_directories(workspace_ + "/docs");
        ASSERT_TRUE(core_.start());
    }

    // The identifier goes in exactly as given, so a test can pass one padded with spaces and see
    // where it gets trimmed. docs is readable but not writable, which gives the guard test a path
    // where reading and writing are ruled differently.
    json grant(const std::string& id) const {
        return json{{"schemaVersion", 1},
                    {"grantId", id},
                    {"root", workspace_},
                    {"readablePaths", {"src", "docs"}},
                    {"writablePaths", {"src"}},
                    {"allowedCapabilities", {"repository.read", "repository.write"}}};
    }

    json stage(const std::string& id) { return ok("guard.grant.stage", {{"grant", grant(id)}}); }

    // Serves only the two grant actions. A checkpoint restore is named by checkpointId instead,
    // and creations that are expected to be refused go through fails, so both call the method
    // directly.
    json challenge(const std::string& action, const std::string& id, std::uint64_t revision) {
        return ok("approval.challenge.create",
                  {{"action", action}, {"grantId", id}, {"expectedRevision", revision}});
    }

    // The records after the first `skip`, as "TYPE/DECISION/REASON".
    std::vector<std::string> audit_summary(std::size_t skip) const {
        std::vector<std::string> out;
        auto records = audit_records();
        // When skip equals the number of records the loop does not run and the result is empty,
        // which is how tests show that a step recorded nothing. With 5 records before and 7 after,
        // a skip of 5 returns the last two.
        for (std::size_t i = skip; i < records.size(); ++i) {
            out.push_back(records[i]["eventType"].get<std::string>() + "/" +
                          records[i]["decision"].get<std::string>() + "/" +
                          records[i]["reasonCode"].get<std::string>());
        }
        return out;
    }

    // The tag must match whole, since it is searched with a tab on both sides, but the message
    // only has to match from its start. Searching for "revision=2" would therefore also accept a
    // line that goes on as "revision=20".
    bool log_has(const std::string& tag, const std::string& message) const {
        for (const auto& line : core_.log_lines()) {
            if (line.find("\t" + tag + "\t" + message) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(ApprovalFlowTest, StageChallengeConfirmActivatesAtTheNextRevision) {
    // This count does two jobs: it shows that staging adds no record, and it is later the index of
    // the first record the challenge causes.
    const std::size_t before = audit_records().size();
    // The spaces tell the two forms of the identifier apart. The record is keyed by the trimmed
    // "g1", while the stored grant document and the log line keep " g1 " as it was sent.
    json staged = stage(" g1 ");
    EXPECT_EQ(staged["grantId"], "g1");
    EXPECT_EQ(staged["grant"]["grantId"], " g1 ");
    EXPECT_EQ(staged["state"], "PENDING");
    EXPECT_EQ(staged["revision"], 1);
    EXPECT_TRUE(staged["activatedUnix"].is_null());
    EXPECT_EQ(staged["canonicalRoot"], fs::canonical(workspace_).string());
    EXPECT_TRUE(log_has("GRANT_STAGED", "grantId= g1  revision=1"));
    EXPECT_EQ(audit_records().size(), before) << "staging is not audited";

    // Lookup trims its argument too, so a differently padded identifier finds the same record.
    // Comparing whole objects means that get, list and stage must all give the same view.
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1 "}}), staged);
    json list = ok("guard.grant.list");
    EXPECT_EQ(list["generation"], 1);
    EXPECT_EQ(list["schemaVersion"], 1);
    ASSERT_EQ(list["records"].size(), 1u);
    EXPECT_EQ(list["records"][0], staged);

    json c = challenge("GRANT_ACTIVATE", " g1 ", 1);
    const std::string id = c["challengeId"];
    EXPECT_TRUE(validate_challenge_id(id));
    EXPECT_EQ(c["action"], "GRANT_ACTIVATE");
    EXPECT_EQ(c["subjectId"], "g1");
    EXPECT_EQ(c["subjectRevision"], 1);
    EXPECT_EQ(c["schemaVersion"], 1);
    // The lifetime is 90 seconds, the value approval.status reports as challengeTtlSeconds: a
    // challenge created at 1000 expires at 1090.
    EXPECT_EQ(c["expiresUnix"].get<std::uint64_t>(), c["createdUnix"].get<std::uint64_t>() + 90);
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 1);

    CoreResponse confirmed = confirm(id, mac_for(id));
    ASSERT_TRUE(confirmed.ok) << confirmed.error->message;
    const json& view = *confirmed.result;
    // Staging made revision 1 and activation makes revision 2. The list's generation moves from 1
    // to 2 as well, because it counts changes to the store and this store has had just these two.
    EXPECT_EQ(view["state"], "ACTIVE");
    EXPECT_EQ(view["revision"], 2);
    EXPECT_FALSE(view["activatedUnix"].is_null());
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}}), view);
    EXPECT_EQ(ok("guard.grant.list")["generation"], 2);
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 0);
    EXPECT_TRUE(log_has("OWNER_APPROVED_GRANT_MUTATION", "revision=2"));

    // Exactly two records are expected. The change to the grant itself adds no third one; it shows
    // up in the log line checked above.
    EXPECT_EQ(
        audit_summary(before),
        (std::vector<std::string>{"APPROVAL_CHALLENGE_CREATED/RECORD/GRANT_ACTIVATE_REQUESTED",
                                  "OWNER_APPROVAL_VERIFIED/ALLOW/GRANT_ACTIVATE_AUTHORIZED"}));
    auto records = audit_records();
    const json& created = records[before];
    // The journal holds digests instead of the text, so the expected values are hashed again here.
    // The operation is the fixed word "owner_approval" for both grant actions' flow, and the
    // action itself is found in the reason code.
    EXPECT_EQ(created["operationSha256"], sha256_hex("owner_approval"));
    EXPECT_TRUE(created["capabilitySha256"].is_null());
    EXPECT_EQ(created["grantSha256"], sha256_hex(" g1 ")) << "the grant identifier as given";
    EXPECT_EQ(created["evidenceSha256"], sha256_hex(id));
    const json& verified = records[before + 1];
    EXPECT_EQ(verified["grantSha256"], sha256_hex("g1")) << "the proof's subject";
    EXPECT_TRUE(verified["taskSha256"].is_null());

    // Confirming the same challenge again finds nothing: the proof was one-shot.
    CoreResponse again = confirm(id, mac_for(id));
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.error->code, "APPROVAL_CONFIRM_DENIED");
    EXPECT_EQ(again.error->message, "approval challenge was not found or was already consumed");
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["revision"], 2);
}

TEST_F(ApprovalFlowTest, TheBridgeSecretIsCreatedPrivateAndNeverSent) {
    // The struct keyword is needed because stat is also the name of the function called on the
    // next line.
    struct stat st {};
    ASSERT_EQ(::stat(core_.path("secrets/approval-bridge.key").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-user, set-group and sticky bits, so the test
    // fails if any of those is set or if group or others have access.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto secret = core_.read_file("secrets/approval-bridge.key");
    ASSERT_TRUE(secret);
    EXPECT_TRUE(validate_bridge_secret(*secret)) << "64 digits, no line end";

    stage("g1");
    json c = challenge("GRANT_ACTIVATE", "g1", 1);
    // The MAC of 64 zeros is there to be refused, so that an error text is searched along with the
    // two normal answers. The error is read without a check, which relies on that refusal.
    std::string answers = ok("approval.status").dump() + c.dump() +
                          confirm(c["challengeId"], std::string(64, '0')).error->message;
    EXPECT_EQ(answers.find(*secret), std::string::npos);
    for (const auto& line : core_.log_lines())
        EXPECT_EQ(line.find(*secret), std::string::npos) << line;
    auto journal = core_.read_file("audit/security-audit.jsonl");
    EXPECT_EQ(journal.value_or("").find(*secret), std::string::npos);
    // A restart reads the same secret and leaves the file alone.
    ASSERT_TRUE(core_.stop());
    ASSERT_TRUE(core_.start());
    EXPECT_EQ(core_.read_file("secrets/approval-bridge.key"), secret);
}

TEST_F(ApprovalFlowTest, AWrongMacIsRecordedAndLeavesTheChallengePending) {
    stage("g1");
    json c = challenge("GRANT_ACTIVATE", "g1", 1);
    const std::string id = c["challengeId"];
    // Counted after the challenge is created, so that its own record is left out and only the
    // denials follow.
    const std::size_t before = audit_records().size();
    const std::string right = mac_for(id);
    std::string wrong = right;
    // Changes only the last of the 64 digits, and always to a different one: a '0' becomes '1' and
    // anything else becomes '0'.
    wrong[63] = wrong[63] == '0' ? '1' : '0';
    std::string upper = right;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // One wrong digit, upper case, 63 digits and an empty string all get the same answer, so the
    // reply does not tell the caller what was wrong with the MAC. The comparison is thus
    // case-sensitive.
    for (const std::string& bad : {wrong, upper, right.substr(1), std::string("")}) {
        CoreResponse r = confirm(id, bad);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error->code, "APPROVAL_CONFIRM_DENIED");
        EXPECT_EQ(r.error->message, "owner confirmation MAC is invalid");
    }
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 1);
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["state"], "PENDING");
    auto summary = audit_summary(before);
    ASSERT_EQ(summary.size(), 4u);
    for (const auto& s : summary)
        EXPECT_EQ(s, "OWNER_APPROVAL_DENIED/DENY/APPROVAL_CONFIRMATION_REJECTED");
    EXPECT_EQ(audit_records()[before]["evidenceSha256"], sha256_hex(id));

    // Four refusals neither used up the challenge nor locked it, so the correct MAC still
    // activates the grant.
    CoreResponse r = confirm(id, right);
    ASSERT_TRUE(r.ok) << r.error->message;
    EXPECT_EQ((*r.result)["state"], "ACTIVE");
}

TEST_F(ApprovalFlowTest, AMalformedChallengeIdOnConfirmIsARecordedDenial) {
    const std::size_t before = audit_records().size();
    // With a MAC present the request counts as complete, so a malformed identifier is a denied
    // confirmation and goes into the journal. Leaving the MAC out is a parameter error instead,
    // which ParameterErrors shows to record nothing.
    CoreResponse r = confirm("approval-xyz", std::string(64, 'a'));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "APPROVAL_CONFIRM_DENIED");
    EXPECT_EQ(r.error->message, "approval challenge ID is invalid");
    EXPECT_EQ(
        audit_summary(before),
        std::vector<std::string>{"OWNER_APPROVAL_DENIED/DENY/APPROVAL_CONFIRMATION_REJECTED"});
    EXPECT_EQ(audit_records()[before]["evidenceSha256"], sha256_hex("approval-xyz"));
}

TEST_F(ApprovalFlowTest, AStaleRevisionIsAConflict) {
    stage("g1");
    // The challenge itself must bind the current revision.
    for (std::uint64_t wrong : {0u, 2u}) {
        // The current revision is 1, so 0 and 2 test one step to either side. A higher number is
        // refused just like a lower one.
        CoreError e =
            fails("approval.challenge.create",
                  {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", wrong}});
        EXPECT_EQ(e.code, "GRANT_REVISION_CONFLICT");
        EXPECT_EQ(e.message, "approval binds grant revision " + std::to_string(wrong) +
                                 " but current revision is 1");
    }
    json c = challenge("GRANT_ACTIVATE", "g1", 1);
    stage("g1");  // revision 2 now; the approval was for revision 1
    const std::string id = c["challengeId"];
    // The MAC is right, so the approval itself is accepted and the conflict only appears when the
    // grant is to be changed. By then the challenge has been consumed, so the owner needs a new
    // one bound to revision 2, and the restaged grant stays untouched.
    CoreResponse r = confirm(id, mac_for(id));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->code, "GRANT_REVISION_CONFLICT");
    EXPECT_EQ(r.error->message, "GRANT_REVISION_CONFLICT expected=1 actual=2");
    json view = ok("guard.grant.get", {{"grantId", "g1"}});
    EXPECT_EQ(view["state"], "PENDING");
    EXPECT_EQ(view["revision"], 2);
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 0) << "the challenge is used up";
}

TEST_F(ApprovalFlowTest, RevokeAfterActivationAndTheStateRules) {
    stage("g1");
    json c = challenge("GRANT_ACTIVATE", "g1", 1);
    ASSERT_TRUE(confirm(c["challengeId"], mac_for(c["challengeId"])).ok);

    // Revision 2 is the current one after activation, so this refusal comes from the grant's state
    // and not from a revision mismatch.
    CoreError not_pending =
        fails("approval.challenge.create",
              {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 2}});
    EXPECT_EQ(not_pending.code, "GRANT_NOT_PENDING");
    EXPECT_EQ(not_pending.message, "only a pending grant can be activated");

    const std::size_t before = audit_records().size();
    json r = challenge("GRANT_REVOKE", "g1", 2);
    CoreResponse revoked = confirm(r["challengeId"], mac_for(r["challengeId"]));
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    EXPECT_EQ((*revoked.result)["state"], "REVOKED");
    EXPECT_EQ((*revoked.result)["revision"], 3);
    EXPECT_EQ((*revoked.result)["grant"]["revoked"], true);
    EXPECT_FALSE((*revoked.result)["revokedUnix"].is_null());
    // Revoking keeps the activation time, so the record still shows that the grant was once
    // active. RevokingAPendingGrant checks the opposite case, where it stays null.
    EXPECT_FALSE((*revoked.result)["activatedUnix"].is_null());
    EXPECT_EQ(audit_summary(before),
              (std::vector<std::string>{"APPROVAL_CHALLENGE_CREATED/RECORD/GRANT_REVOKE_REQUESTED",
                                        "OWNER_APPROVAL_VERIFIED/ALLOW/GRANT_REVOKE_AUTHORIZED"}));
    EXPECT_TRUE(log_has("OWNER_APPROVED_GRANT_MUTATION", "revision=3"));

    // The revisions so far are 1 for staging, 2 for activation and 3 for revocation. Passing the
    // current 3 again makes the state the only reason to refuse.
    CoreError again =
        fails("approval.challenge.create",
              {{"action", "GRANT_REVOKE"}, {"grantId", "g1"}, {"expectedRevision", 3}});
    EXPECT_EQ(again.code, "GRANT_ALREADY_REVOKED");
    EXPECT_EQ(again.message, "workspace grant is already revoked");
    // Revocation is final for an identifier: it cannot be staged again, so access has to be
    // granted anew under another identifier.
    CoreError reuse = fails("guard.grant.stage", {{"grant", grant("g1")}});
    EXPECT_EQ(reuse.code, "GRANT_STAGE_FAILED");
    EXPECT_EQ(reuse.message, "a revoked grant identifier cannot be reused");

    // The revocation survives a restart.
    ASSERT_TRUE(core_.stop());
    ASSERT_TRUE(core_.start());
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["state"], "REVOKED");
}

TEST_F(ApprovalFlowTest, StagingRulesOverTheWire) {
    stage("g1");
    // A pending grant may be staged again. That replaces it under the next revision, which also
    // makes approvals for the earlier revision stale, as AStaleRevisionIsAConflict shows.
    json second = stage("g1");
    EXPECT_EQ(second["revision"], 2);
    EXPECT_EQ(ok("guard.grant.list")["generation"], 2);
    EXPECT_TRUE(log_has("GRANT_STAGED", "grantId=g1 revision=2"));

    json missing_root = grant("g2");
    missing_root["root"] = workspace_ + "/nowhere";
    CoreError e = fails("guard.grant.stage", {{"grant", missing_root}});
    EXPECT_EQ(e.code, "GRANT_STAGE_FAILED");

    // The challenge has to name revision 2, since the grant was staged twice.
    json c = challenge("GRANT_ACTIVATE", "g1", 2);
    ASSERT_TRUE(confirm(c["challengeId"], mac_for(c["challengeId"])).ok);
    CoreError active = fails("guard.grant.stage", {{"grant", grant("g1")}});
    EXPECT_EQ(active.code, "GRANT_STAGE_FAILED");
    EXPECT_EQ(active.message, "an active grant cannot be overwritten; revoke it first");
    // Activation made this 3, and the refused staging above must not have moved it.
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["revision"], 3);
}

TEST_F(ApprovalFlowTest, RevokingAPendingGrant) {
    stage("g1");
    // Revoking does not require an active grant, so an owner can turn down a staged one for good
    // without activating it first.
    json r = challenge("GRANT_REVOKE", "g1", 1);
    CoreResponse revoked = confirm(r["challengeId"], mac_for(r["challengeId"]));
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    EXPECT_EQ((*revoked.result)["state"], "REVOKED");
    EXPECT_TRUE((*revoked.result)["activatedUnix"].is_null());
}

TEST_F(ApprovalFlowTest, The33rdPendingChallengeIsRefused) {
    for (int i = 0; i < 32; ++i) {
        // Each challenge needs its own grant, because a second pending challenge for the same
        // action on the same grant is refused as a duplicate before the limit could be reached.
        stage("g" + std::to_string(i));
        challenge("GRANT_ACTIVATE", "g" + std::to_string(i), 1);
    }
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 32);
    const std::size_t before = audit_records().size();
    // GRANT_REVOKE on g0 is not a duplicate of the pending GRANT_ACTIVATE, and the revision is
    // current, so only the limit of 32 can refuse it.
    CoreError e = fails("approval.challenge.create",
                        {{"action", "GRANT_REVOKE"}, {"grantId", "g0"}, {"expectedRevision", 1}});
    EXPECT_EQ(e.code, "APPROVAL_CHALLENGE_FAILED");
    EXPECT_EQ(e.message, "approval broker reached the pending-challenge safety limit");
    EXPECT_TRUE(audit_summary(before).empty());
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 32);
}

TEST_F(ApprovalFlowTest, DuplicateAndUnsafeSubjects) {
    stage("g1");
    challenge("GRANT_ACTIVATE", "g1", 1);
    // The action is sent here as the object {"GRANT_ACTIVATE": null} instead of a string. Both
    // spellings parse to the same action, so changing the spelling does not get round the
    // duplicate rule.
    CoreError dup = fails(
        "approval.challenge.create",
        {{"action", {{"GRANT_ACTIVATE", nullptr}}}, {"grantId", "g1"}, {"expectedRevision", 1}});
    EXPECT_EQ(dup.code, "APPROVAL_CHALLENGE_FAILED");
    EXPECT_EQ(dup.message, "an approval challenge is already pending for this exact action");

    // Staging and reading accept an inner space, but an approval subject does not. Such a grant
    // can be stored, yet it stays pending because no challenge can be made for it.
    stage("a b");
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "a b"}})["state"], "PENDING");
    CoreError unsafe =
        fails("approval.challenge.create",
              {{"action", "GRANT_ACTIVATE"}, {"grantId", "a b"}, {"expectedRevision", 1}});
    EXPECT_EQ(unsafe.code, "APPROVAL_CHALLENGE_FAILED");
    EXPECT_EQ(unsafe.message, "approval subject ID contains unsafe characters");
}

TEST_F(ApprovalFlowTest, CancelRemovesAndRecordsOnce) {
    stage("g1");
    json c = challenge("GRANT_ACTIVATE", "g1", 1);
    const std::string id = c["challengeId"];
    const std::size_t before = audit_records().size();
    // Cancelling a challenge that is already gone is not an error; it answers false and adds no
    // record. The extra parentheses around the expected value are needed because braces do not
    // shield a comma from the macro's argument list.
    EXPECT_EQ(ok("approval.challenge.cancel", {{"challengeId", id}}), (json{{"cancelled", true}}));
    EXPECT_EQ(ok("approval.challenge.cancel", {{"challengeId", id}}), (json{{"cancelled", false}}));
    EXPECT_EQ(
        audit_summary(before),
        std::vector<std::string>{"APPROVAL_CHALLENGE_CANCELED/RECORD/OWNER_DECLINED_OR_CANCELED"});
    EXPECT_EQ(audit_records()[before]["evidenceSha256"], sha256_hex(id));
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 0);

    // Even the correct MAC fails now, with the same message as for a challenge that was already
    // confirmed, so the two cases look alike to the caller.
    CoreResponse r = confirm(id, mac_for(id));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error->message, "approval challenge was not found or was already consumed");
    // A malformed identifier is an error, unlike a well-formed one that is no longer pending,
    // which answers false.
    CoreError malformed = fails("approval.challenge.cancel", {{"challengeId", "approval-1"}});
    EXPECT_EQ(malformed.code, "INVALID_APPROVAL_CHALLENGE");
    EXPECT_EQ(malformed.message, "approval challenge ID is invalid");
}

TEST_F(ApprovalFlowTest, ParameterErrors) {
    // g1 has to exist so that the rows about expectedRevision fail on the revision and not on a
    // missing grant.
    stage("g1");
    struct Case {
        const char* method;
        json params;
        const char* code;
        // A std::string, unlike the code, because one row builds its text by joining on the list
        // of variants.
        std::string message;
    };
    const std::string variants =
        "expected one of `GRANT_ACTIVATE`, `GRANT_REVOKE`, `CHECKPOINT_RESTORE`";
    // The creation rows show the order of the checks: action, then grantId, then expectedRevision,
    // each reported only once the one before it is present. The revision must be a non-negative
    // JSON integer, so -1, 1.0 and "1" all count as missing. For identifiers, two spaces trim to
    // nothing and 129 characters is one over the limit. A confirmation without a MAC is reported
    // as such even though its challengeId is malformed.
    const Case cases[] = {
        {"guard.grant.get", nullptr, "INVALID_GRANT_ID", "params.grantId is required"},
        {"guard.grant.get", {{"grantId", 5}}, "INVALID_GRANT_ID", "params.grantId is required"},
        {"guard.grant.get",
         {{"grantId", "  "}},
         "INVALID_GRANT_ID",
         "grantId must contain between 1 and 128 characters"},
        {"guard.grant.get",
         {{"grantId", std::string(129, 'g')}},
         "INVALID_GRANT_ID",
         "grantId must contain between 1 and 128 characters"},
        {"guard.grant.get",
         {{"grantId", "nope"}},
         "GRANT_NOT_FOUND",
         "workspace grant was not found"},
        {"guard.grant.stage", nullptr, "INVALID_WORKSPACE_GRANT", "params.grant is required"},
        {"guard.grant.stage", json::array({1}), "INVALID_WORKSPACE_GRANT",
         "params.grant is required"},
        {"guard.grant.stage",
         {{"grant", {{"schemaVersion", 1}, {"grantId", "x"}}}},
         "INVALID_WORKSPACE_GRANT",
         "missing field `root`"},
        {"guard.grant.stage",
         {{"grant", nullptr}},
         "INVALID_WORKSPACE_GRANT",
         "invalid type: null, expected struct WorkspaceGrant"},
        {"approval.challenge.create", nullptr, "INVALID_APPROVAL_ACTION",
         "params.action is required"},
        {"approval.challenge.create",
         {{"action", nullptr}},
         "INVALID_APPROVAL_ACTION",
         "invalid type: null, expected string or map"},
        {"approval.challenge.create",
         {{"action", "DELETE"}},
         "INVALID_APPROVAL_ACTION",
         "unknown variant `DELETE`, " + variants},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}},
         "INVALID_GRANT_ID",
         "params.grantId is required"},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}},
         "INVALID_GRANT_REVISION",
         "params.expectedRevision is required"},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", -1}},
         "INVALID_GRANT_REVISION",
         "params.expectedRevision is required"},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 1.0}},
         "INVALID_GRANT_REVISION",
         "params.expectedRevision is required"},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", "1"}},
         "INVALID_GRANT_REVISION",
         "params.expectedRevision is required"},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", "nope"}, {"expectedRevision", 1}},
         "GRANT_NOT_FOUND",
         "workspace grant was not found"},
        {"approval.challenge.create",
         {{"action", "GRANT_ACTIVATE"}, {"grantId", ""}, {"expectedRevision", 1}},
         "INVALID_GRANT_ID",
         "grantId must contain between 1 and 128 characters"},
        {"approval.challenge.create",
         {{"action", "CHECKPOINT_RESTORE"}},
         "INVALID_CHECKPOINT_ID",
         "params.checkpointId is required"},
        {"approval.challenge.cancel", nullptr, "INVALID_APPROVAL_CHALLENGE",
         "params.challengeId is required"},
        {"approval.challenge.confirm",
         {{"challengeId", 1}},
         "INVALID_APPROVAL_CHALLENGE",
         "params.challengeId is required"},
        {"approval.challenge.confirm",
         {{"challengeId", "approval-1"}},
         "INVALID_APPROVAL_CONFIRMATION",
         "params.confirmationMac is required"},
        {"guard.workspace.validate", nullptr, "INVALID_WORKSPACE_GRANT",
         "params.grant is required"},
    };
    const std::size_t before = audit_records().size();
    for (const auto& c : cases) {
        CoreError e = fails(c.method, c.params);
        EXPECT_EQ(e.code, c.code) << c.method << " " << c.params.dump();
        EXPECT_EQ(e.message, c.message) << c.method << " " << c.params.dump();
    }
    EXPECT_TRUE(audit_summary(before).empty()) << "parameter errors record nothing";
}

TEST_F(ApprovalFlowTest, ARestoreChallengeForAnUnknownCheckpointIsRefusedByThePreflight) {
    // The checkpoint is checked before a challenge is made, so nothing is left pending. "cp-1" is
    // turned down for its form: the message speaks of an invalid identifier, not of a checkpoint
    // that was not found.
    CoreError e = fails("approval.challenge.create",
                        {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", "cp-1"}});
    EXPECT_EQ(e.code, "CHECKPOINT_VERIFY_FAILED");
    EXPECT_EQ(e.message, "checkpointId is invalid");
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 0);
}

TEST_F(ApprovalFlowTest, StatusAfterThreeCreatesAndOneCancel) {
    json status = ok("approval.status");
    // The whole object is compared, so an added or dropped field fails the test as surely as a
    // changed limit.
    EXPECT_EQ(status, (json{{"bridgeSecretLoaded", true},
                            {"challengeTtlSeconds", 90},
                            {"maxPendingChallenges", 32},
                            {"pendingChallenges", 0},
                            {"proofTtlSeconds", 15},
                            {"schemaVersion", 1}}));
    stage("a");
    stage("b");
    // Grant a holds two pending challenges at once, which is allowed because their actions differ.
    // Three are created and the first is cancelled, which leaves 2.
    json first = challenge("GRANT_ACTIVATE", "a", 1);
    challenge("GRANT_REVOKE", "a", 1);
    challenge("GRANT_ACTIVATE", "b", 1);
    ok("approval.challenge.cancel", {{"challengeId", first["challengeId"]}});
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 2);
}

TEST_F(ApprovalFlowTest, GuardEvaluateMatchesTheLibraryAndIsRecorded) {
    // The grant travels inside each request, so nothing has to be staged or approved before the
    // guard can be asked.
    json workspace = grant("g1");
    struct Case {
        json request;
    };
    // The requests vary the path, the access, the checkpoint flag and the operation, and the last
    // one has no workspace at all. The expected decisions are not written down here; they come
    // from calling the library with the same request.
    const Case cases[] = {
        {{{"operation", "read"},
          {"capability", "repository.read"},
          {"access", "READ"},
          {"requestedPath", "src/main.cpp"},
          {"workspace", workspace}}},
        {{{"operation", "source_edit"},
          {"capability", "repository.write"},
          {"access", "WRITE"},
          {"requestedPath", "docs/x.md"},
          {"workspace", workspace}}},
        {{{"operation", "source_edit"},
          {"capability", "repository.write"},
          {"access", "WRITE"},
          {"requestedPath", "src/x.cpp"},
          {"checkpointPresent", true},
          {"workspace", workspace}}},
        {{{"operation", "read"},
          {"capability", "repository.read"},
          {"access", "READ"},
          {"requestedPath", "../outside"},
          {"workspace", workspace}}},
        {{{"operation", "force_push"},
          {"capability", "repository.write"},
          {"workspace", workspace}}},
        {{{"operation", "read"}, {"capability", "repository.read"}}},
    };
    int admitted = 0;
    for (const auto& c : cases) {
        const std::size_t before = audit_records().size();
        json answer = ok("guard.evaluate", c.request);
        admitted += answer["admitted"].get<bool>() ? 1 : 0;
        // Read back from text, as the Core reads it off the wire.
        auto parsed = parse_guard_evaluation_request(json::parse(c.request.dump()));
        // The round trip through text matters because nlohmann stores an integer literal such as 1
        // as signed but parses it from text as unsigned, and a strict reader can tell the two
        // apart.
        ASSERT_TRUE(parsed) << parsed.error();
        json expected = guard_decision_to_value(evaluate_guard_request(
            *parsed, static_cast<std::uint64_t>(::time(nullptr)), default_env()));
        EXPECT_EQ(answer, expected) << c.request.dump();
        auto records = audit_records();
        ASSERT_EQ(records.size(), before + 1);
        const json& record = records[before];
        EXPECT_EQ(record["eventType"], "GUARD_DECISION");
        EXPECT_EQ(record["decision"], answer["admitted"].get<bool>() ? "ALLOW" : "DENY");
        EXPECT_EQ(record["reasonCode"], answer["reasonCode"]);
        EXPECT_EQ(record["operationSha256"], sha256_hex(c.request["operation"].get<std::string>()));
        // The digest covers the complete decision. The answer was parsed off the wire and is
        // serialised again here, so this also relies on dump_compact giving the same bytes for
        // equal values.
        EXPECT_EQ(record["evidenceSha256"], sha256_hex(dump_compact(answer)));
    }
    // Keeps the comparison from being empty: if the Core and the library both admitted everything,
    // or both denied everything, each row above would still match.
    EXPECT_GT(admitted, 0);
    EXPECT_LT(admitted, static_cast<int>(std::size(cases)));

    const std::size_t before = audit_records().size();
    // The wrong type of capability makes the request unreadable as a whole, yet a denial is still
    // recorded with whatever can be picked out: the operation and the grant identifier are hashed,
    // the capability is null, and the evidence is the digest of the error message.
    json bad = {{"operation", "read"}, {"capability", 5}, {"workspace", {{"grantId", "g9"}}}};
    CoreError e = fails("guard.evaluate", bad);
    EXPECT_EQ(e.code, "INVALID_GUARD_REQUEST");
    auto records = audit_records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records[before]["decision"], "DENY");
    EXPECT_EQ(records[before]["reasonCode"], "INVALID_GUARD_REQUEST");
    EXPECT_EQ(records[before]["operationSha256"], sha256_hex("read"));
    EXPECT_TRUE(records[before]["capabilitySha256"].is_null());
    EXPECT_EQ(records[before]["grantSha256"], sha256_hex("g9"));
    EXPECT_EQ(records[before]["evidenceSha256"], sha256_hex(e.message));

    CoreError not_object = fails("guard.evaluate", "text");
    EXPECT_EQ(not_object.code, "INVALID_GUARD_REQUEST");
}

TEST_F(ApprovalFlowTest, GuardPolicyAndWorkspaceValidation) {
    EXPECT_EQ(ok("guard.policy"), guard_policy_to_value(describe_guard_policy()));
    json validated = ok("guard.workspace.validate", {{"grant", grant(" g1 ")}});
    EXPECT_EQ(validated["grantId"], "g1");
    EXPECT_EQ(validated["canonicalRoot"], fs::canonical(workspace_).string());
    json missing_root = grant("g1");
    missing_root["root"] = workspace_ + "/nowhere";
    CoreError e = fails("guard.workspace.validate", {{"grant", missing_root}});
    EXPECT_EQ(e.code, "INVALID_WORKSPACE_GRANT");
    // A generation of 0 means the store has never changed, so neither the accepted nor the refused
    // validation left a trace.
    EXPECT_EQ(ok("guard.grant.list")["generation"], 0) << "validation stores nothing";
}

TEST_F(ApprovalFlowTest, TwentyConcurrentConfirmationsChangeTheGrantOnce) {
    stage("g1");
    json c = challenge("GRANT_ACTIVATE", "g1", 1);
    const std::string id = c["challengeId"];
    const std::string mac = mac_for(id);
    const std::size_t before = audit_records().size();

    constexpr int kClients = 20;
    // The two atomics form a starting gate. Each thread counts itself in and spins until go is
    // set, so the confirmations really compete; without it the first could be finished before the
    // last thread exists.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Sized in advance so that each thread writes only its own element. Appending from several
    // threads would be a data race.
    std::vector<CoreResponse> responses(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop changes it while threads are already
        // running. The results are checked only after all threads are joined.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            responses[i] = confirm(id, mac);
        });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();

    int succeeded = 0;
    for (const auto& r : responses) {
        if (r.ok) {
            ++succeeded;
            EXPECT_EQ((*r.result)["revision"], 2);
        } else {
            EXPECT_EQ(r.error->code, "APPROVAL_CONFIRM_DENIED");
            EXPECT_EQ(r.error->message, "approval challenge was not found or was already consumed");
        }
    }
    EXPECT_EQ(succeeded, 1);
    json view = ok("guard.grant.get", {{"grantId", "g1"}});
    EXPECT_EQ(view["state"], "ACTIVE");
    EXPECT_EQ(view["revision"], 2);
    EXPECT_EQ(ok("guard.grant.list")["generation"], 2) << "one stage, one activation";

    std::map<std::string, int> counts;
    for (const auto& s : audit_summary(before)) ++counts[s];
    // One verified and 19 denied records add up to the 20 requests, so no confirmation is lost
    // from the journal or recorded twice under contention.
    EXPECT_EQ(counts["OWNER_APPROVAL_VERIFIED/ALLOW/GRANT_ACTIVATE_AUTHORIZED"], 1);
    EXPECT_EQ(counts["OWNER_APPROVAL_DENIED/DENY/APPROVAL_CONFIRMATION_REJECTED"], kClients - 1);

    // The Core is stopped first so that the journal is no longer being written while the test
    // opens it directly.
    ASSERT_TRUE(core_.stop());
    auto journal = open_audit_journal(core_.path("audit/security-audit.jsonl"), default_env());
    ASSERT_TRUE(journal) << journal.error();
    EXPECT_EQ(journal->records, audit_records().size());
    ASSERT_TRUE(core_.start()) << "the next start verifies the whole chain";
}

// The Core's start refuses a damaged secret and never repairs it.
TEST(ApprovalSecretStart, ABadSecretFileStopsTheStart) {
    const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The first content has the full 64 characters but upper-case letters among them; the second
    // is lower case but only 63 long. Each breaks one rule, so both the alphabet and the length
    // are tested.
    for (const std::string& content :
         {std::string("0123456789ABCDEF") + digits.substr(16), digits.substr(1)}) {
        // The fixture is created here, without a started Core, because the secret file has to be
        // in place before the program first runs. That is why this test does not use
        // ApprovalFlowTest.
        CoreFixture core;
        core.write_file("secrets/approval-bridge.key", content);
        ProgramRun run = core.run({});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find("approval bridge secret is invalid"), std::string::npos) << run.err;
        // The file must be left as it was. A new secret written over it would hide the damage from
        // the owner.
        EXPECT_EQ(core.read_file("secrets/approval-bridge.key"), content);
    }
    CoreFixture core;
    // A line end after 64 correct digits is accepted, here in its two-character form, so a file
    // saved by an editor still works.
    core.write_file("secrets/approval-bridge.key", digits + "\r\n");
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.call("approval.status").ok);
    EXPECT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::testing
