#include "approval/approval_json.h"

#include <optional>
#include <string_view>

#include "protocol/strict_json.h"

namespace kelvra {

namespace {

constexpr const char* kActionVariants = "`GRANT_ACTIVATE`, `GRANT_REVOKE`, `CHECKPOINT_RESTORE`";

// How the JSON reader names a value it did not expect.
std::string describe_unexpected(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
            return "integer `" + dump_compact(value) + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + dump_compact(value) + "`";
        case nlohmann::json::value_t::string:
            return "string " + dump_compact(value);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::optional<ApprovalAction> action_by_name(std::string_view name) {
    if (name == "GRANT_ACTIVATE") return ApprovalAction::kGrantActivate;
    if (name == "GRANT_REVOKE") return ApprovalAction::kGrantRevoke;
    if (name == "CHECKPOINT_RESTORE") return ApprovalAction::kCheckpointRestore;
    return std::nullopt;
}

std::unexpected<std::string> unknown_variant(std::string_view name) {
    return text_error("unknown variant `" + std::string(name) + "`, expected one of " +
                      kActionVariants);
}

}  // namespace

TextResult<ApprovalAction> parse_approval_action(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto action = action_by_name(name)) return *action;
        return unknown_variant(name);
    }
    if (!value.is_object()) {
        return text_error("invalid type: " + describe_unexpected(value) +
                          ", expected string or map");
    }
    // The member count is judged before any key is looked at.
    if (value.size() != 1) return text_error("invalid value: map, expected map with a single key");
    const auto member = value.begin();
    auto action = action_by_name(member.key());
    if (!action) return unknown_variant(member.key());
    if (!member.value().is_null()) {
        return text_error("invalid type: " + describe_unexpected(member.value()) +
                          ", expected unit");
    }
    return *action;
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
