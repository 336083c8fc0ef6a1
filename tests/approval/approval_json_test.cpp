/*
 * Checks how approval actions are read from JSON and how actions, challenges and status records
 * are written. The reader tests run tables of JSON text through the nlohmann parser and then
 * parse_approval_action, with accepted shapes in one table and exact refusal texts in the other.
 * The writer test compares compact dumps byte for byte, so a renamed key, a changed default or
 * another key order fails it.
 */
#include "approval/approval_json.h"

#include <gtest/gtest.h>

#include "protocol/strict_json.h"

namespace kelvra {
namespace {

TEST(ApprovalActionReader, AcceptsTheNamesAsStringsOrUnitMembers) {
    struct Case {
        const char* json;
        ApprovalAction action;
    };
    // A name is accepted bare or as the single key of an object whose value is null; both
    // spellings of GRANT_REVOKE must give the same enum value.
    const Case cases[] = {
        {R"("GRANT_ACTIVATE")", ApprovalAction::kGrantActivate},
        {R"("GRANT_REVOKE")", ApprovalAction::kGrantRevoke},
        {R"("CHECKPOINT_RESTORE")", ApprovalAction::kCheckpointRestore},
        {R"({"GRANT_REVOKE":null})", ApprovalAction::kGrantRevoke},
    };
    for (const auto& c : cases) {
        auto parsed = parse_approval_action(nlohmann::json::parse(c.json));
        ASSERT_TRUE(parsed) << c.json << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.action);
    }
}

TEST(ApprovalActionReader, RefusesEverythingElseWithTheReadersMessage) {
    const std::string variants =
        "expected one of `GRANT_ACTIVATE`, `GRANT_REVOKE`, `CHECKPOINT_RESTORE`";
    struct Case {
        const char* json;
        // An owning string, because the unknown-variant rows are concatenated at run time and a
        // plain pointer would outlive its temporary.
        std::string message;
    };
    // The row with the keys nope and other expects the single-key message, so keys are counted
    // before names are looked up. Names match exactly: lower case and a leading space are both
    // refused.
    const Case cases[] = {
        {"null", "invalid type: null, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"-1", "invalid type: integer `-1`, expected string or map"},
        {"1.5", "invalid type: floating point `1.5`, expected string or map"},
        {R"(["GRANT_ACTIVATE"])", "invalid type: sequence, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"GRANT_ACTIVATE":null,"GRANT_REVOKE":null})",
         "invalid value: map, expected map with a single key"},
        {R"({"nope":null,"other":1})", "invalid value: map, expected map with a single key"},
        {R"("grant_activate")", "unknown variant `grant_activate`, " + variants},
        {R"(" GRANT_ACTIVATE")", "unknown variant ` GRANT_ACTIVATE`, " + variants},
        {R"({"DELETE":null})", "unknown variant `DELETE`, " + variants},
        {R"({"GRANT_ACTIVATE":1})", "invalid type: integer `1`, expected unit"},
        {R"({"GRANT_ACTIVATE":"x"})", "invalid type: string \"x\", expected unit"},
        {R"({"GRANT_ACTIVATE":{}})", "invalid type: map, expected unit"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_approval_action(nlohmann::json::parse(c.json));
        ASSERT_FALSE(parsed) << c.json;
        EXPECT_EQ(parsed.error(), c.message) << c.json;
    }
}

TEST(ApprovalJson, ChallengeAndStatusKeysComeInAscendingOrder) {
    ApprovalChallenge c;
    c.challenge_id = "approval-00112233445566778899aabbccddeeff";
    c.action = ApprovalAction::kGrantRevoke;
    c.subject_id = "g1";
    c.subject_revision = 3;
    c.created_unix = 100;
    // 190 is 100 plus 90, the same span that the status below prints as challengeTtlSeconds.
    c.expires_unix = 190;
    EXPECT_EQ(
        dump_compact(approval_challenge_to_json(c)),
        R"({"action":"GRANT_REVOKE","challengeId":"approval-00112233445566778899aabbccddeeff",)"
        R"("createdUnix":100,"expiresUnix":190,"schemaVersion":1,"subjectId":"g1","subjectRevision":3})");
    ApprovalStatus status;
    // Only this field is set, so the other numbers in the expected text come from defaults or the
    // writer.
    status.pending_challenges = 2;
    EXPECT_EQ(dump_compact(approval_status_to_json(status)),
              R"({"bridgeSecretLoaded":true,"challengeTtlSeconds":90,"maxPendingChallenges":32,)"
              R"("pendingChallenges":2,"proofTtlSeconds":15,"schemaVersion":1})");
    EXPECT_EQ(approval_action_to_json(ApprovalAction::kCheckpointRestore), "CHECKPOINT_RESTORE");
}

}  // namespace
}  // namespace kelvra
