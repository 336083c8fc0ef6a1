/*
 * Turns the broker's structs into JSON objects with camel-case keys and reads an action back from
 * JSON. Reading goes through the two tables below while writing uses approval_action_name, so the
 * names in both places must agree for an action to survive the round trip.
 */
#include "approval/approval_json.h"

#include <array>
#include <string_view>

#include "protocol/strict_json.h"

namespace kelvra {

namespace {

// In the order of `kActions`.
constexpr std::array<std::string_view, 3> kActionNames = {"GRANT_ACTIVATE", "GRANT_REVOKE",
                                                          "CHECKPOINT_RESTORE"};
// Paired with the names by index: "CHECKPOINT_RESTORE" is found at 2, and entry 2 here is
// kCheckpointRestore. A new action needs an entry at the same position in both arrays and a case
// in approval_action_name.
constexpr std::array<ApprovalAction, 3> kActions = {ApprovalAction::kGrantActivate,
                                                    ApprovalAction::kGrantRevoke,
                                                    ApprovalAction::kCheckpointRestore};

}  // namespace

TextResult<ApprovalAction> parse_approval_action(const nlohmann::json& value) {
    auto index = json_read::read_unit_variant(value, kActionNames);
    // The reader's own refusal text is passed on unchanged.
    if (!index) return std::unexpected(index.error());
    return kActions[*index];
}

nlohmann::json approval_action_to_json(ApprovalAction action) {
    return approval_action_name(action);
}

nlohmann::json approval_challenge_to_json(const ApprovalChallenge& challenge) {
    nlohmann::json out = nlohmann::json::object();
    out["schemaVersion"] = challenge.schema_version;
    out["challengeId"] = challenge.challenge_id;
    out["action"] = approval_action_name(challenge.action);
    out["subjectId"] = challenge.subject_id;
    out["subjectRevision"] = challenge.subject_revision;
    out["createdUnix"] = challenge.created_unix;
    out["expiresUnix"] = challenge.expires_unix;
    return out;
}

// Sends the limits along with the count, and of the secret only the flag that it is loaded.
nlohmann::json approval_status_to_json(const ApprovalStatus& status) {
    nlohmann::json out = nlohmann::json::object();
    out["schemaVersion"] = status.schema_version;
    out["pendingChallenges"] = status.pending_challenges;
    out["maxPendingChallenges"] = status.max_pending_challenges;
    out["challengeTtlSeconds"] = status.challenge_ttl_seconds;
    out["proofTtlSeconds"] = status.proof_ttl_seconds;
    out["bridgeSecretLoaded"] = status.bridge_secret_loaded;
    return out;
}

}  // namespace kelvra
