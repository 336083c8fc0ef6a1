#pragma once
// The desktop side of an owner approval: read what the change binds to, open
// a challenge in the Core, ask the owner in a native Yes/No dialog (No is
// the default), and confirm the challenge with the MAC made from the bridge
// secret, or cancel it. The desktop program never decides by itself.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/core_error.h"

namespace kelvra::shell {

inline constexpr const char* kGrantActivateQuestion = "ATTIVARE questo workspace grant?";
inline constexpr const char* kGrantRevokeQuestion = "REVOCARE questo workspace grant?";
inline constexpr const char* kGrantDialogCaption = "Kelvra AI X \u2014 Approvazione proprietario";
inline constexpr const char* kRestoreDialogCaption = "Kelvra AI X \u2014 Ripristino checkpoint";

// Asks the owner; true only for an explicit Yes. Blocks the calling worker.
using OwnerPrompt = std::function<bool(const std::string& caption, const std::string& text)>;

std::string grant_dialog_text(const std::string& question, const std::string& grant_id,
                              std::uint64_t revision);
std::string restore_dialog_text(const std::string& checkpoint_id, std::uint64_t revision);

// The trimmed, checked secret from `secrets/approval-bridge.key`.
[[nodiscard]] TextResult<std::string> read_approval_bridge_secret();

// The confirmation MAC over the challenge identifier.
[[nodiscard]] TextResult<std::string> sign_owner_approval(const std::string& challenge_id);

bool confirm_grant_change(const std::string& question, const std::string& grant_id,
                          std::uint64_t revision);
bool confirm_checkpoint_restore(const std::string& checkpoint_id, std::uint64_t revision);

// The flows; each answers OwnerApprovalOutcome or one error text. Blocking.
[[nodiscard]] TextResult<nlohmann::json> approve_grant_change(const std::string& action,
                                                              const std::string& question,
                                                              const std::string& grant_id);
[[nodiscard]] TextResult<nlohmann::json> approve_checkpoint_restore(
    const std::string& checkpoint_id);

// Replaces the native dialog (tests without a display). Empty: the dialog.
void set_owner_prompt_for_testing(OwnerPrompt prompt);

}  // namespace kelvra::shell
