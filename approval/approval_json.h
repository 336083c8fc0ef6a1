#pragma once
// JSON forms of the broker's values: reading an action from method
// parameters, writing a challenge and the status as results.

#include <nlohmann/json.hpp>

#include "approval/approval_broker.h"
#include "protocol/core_error.h"

namespace kelvra {

// A string naming one action, or an object whose single member is named after
// one and holds null. The refusal text follows the JSON reader's forms
// ("invalid type: ..., expected string or map", "unknown variant ...").
[[nodiscard]] TextResult<ApprovalAction> parse_approval_action(const nlohmann::json& value);

nlohmann::json approval_action_to_json(ApprovalAction action);
nlohmann::json approval_challenge_to_json(const ApprovalChallenge& challenge);
nlohmann::json approval_status_to_json(const ApprovalStatus& status);

}  // namespace kelvra
