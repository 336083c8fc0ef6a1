/*
 * Takes a change that needs the owner's consent from the request to a decision recorded with the
 * Core. Both approval flows obtain a challenge first, then show a dialog naming the subject and
 * its revision, and finish by confirming or cancelling that same challenge. A confirmation carries
 * a MAC computed with the bridge secret, which is read after the owner has said yes. The dialog
 * and the signing run through run_blocking, and a step that fails returns its error at once. The
 * one piece of shared state is the replaceable prompt, guarded by a mutex.
 */
#include "shell/owner_approval.h"

#include <mutex>

#include "approval/bridge_secret.h"
#include "approval/confirmation_mac.h"
#include "protocol/data_paths.h"
#include "shell/blocking_task.h"
#include "shell/core_client.h"
#include "shell/json_reading.h"
#include "shell/platform/owner_dialog.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;

std::mutex g_prompt_mutex;
OwnerPrompt g_prompt_override;

bool ask_owner(const std::string& caption, const std::string& text) {
    // The prompt is copied under the lock and called after its release. A question can wait long
    // for an answer, and holding the mutex meanwhile would block set_owner_prompt_for_testing, or
    // deadlock if the prompt itself called it.
    OwnerPrompt prompt;
    {
        std::lock_guard lock(g_prompt_mutex);
        prompt = g_prompt_override;
    }
    if (prompt) return prompt(caption, text);
    return ask_owner_yes_no(caption, text);
}

// The owner's refusal: the challenge is cancelled, and the reply says
// whether the Core still held it.
TextResult<json> cancel_challenge(const std::string& challenge_id) {
    auto cancelled =
        call_core_async("approval.challenge.cancel", json{{"challengeId", challenge_id}});
    if (!cancelled) return std::unexpected(cancelled.error());
    // Becomes true only for a boolean true in the answer. A missing member or a string such as
    // "true" leaves it false, and the reply says approved false either way.
    bool removed = false;
    if (cancelled->is_object()) {
        const auto found = cancelled->find("cancelled");
        removed = found != cancelled->end() && found->is_boolean() && found->get<bool>();
    }
    return json{{"approved", false}, {"cancelled", removed}};
}

// Call this only after the owner's yes, since it asks nothing itself. If signing fails, the Core
// is not sent a confirmation.
TextResult<json> confirm_challenge(const std::string& challenge_id,
                                   const std::string& failure_prefix,
                                   std::chrono::milliseconds io_timeout = kCoreIoTimeout) {
    auto mac = run_blocking<std::string>(
        failure_prefix, [challenge_id] { return sign_owner_approval(challenge_id); });
    if (!mac) return std::unexpected(mac.error());
    return call_core_async("approval.challenge.confirm",
                           json{{"challengeId", challenge_id}, {"confirmationMac", *mac}},
                           io_timeout);
}

}  // namespace

std::string grant_dialog_text(const std::string& question, const std::string& grant_id,
                              std::uint64_t revision) {
    return question + "\n\nGrant: " + grant_id + "\nRevisione: " + std::to_string(revision) +
           "\n\nConfermare solo se questa modifica di autorizzazione \u00e8 realmente voluta.";
}

std::string restore_dialog_text(const std::string& checkpoint_id, std::uint64_t revision) {
    return "RIPRISTINARE i file dal checkpoint?\n\nCheckpoint: " + checkpoint_id +
           "\nRevisione task: " + std::to_string(revision) +
           "\n\nKelvra AI X creer\u00e0 prima un checkpoint di sicurezza dello stato attuale. No "
           "\u00e8 la scelta predefinita.";
}

TextResult<std::string> read_approval_bridge_secret() {
    auto path = approval_secret_path();
    if (!path) return std::unexpected(path.error());
    return read_approval_secret(*path, default_env());
}

// The secret is requested again for each signature and not kept in a variable here between
// approvals. The MAC takes the challenge id as input, so it belongs to that one challenge.
TextResult<std::string> sign_owner_approval(const std::string& challenge_id) {
    auto secret = read_approval_bridge_secret();
    if (!secret) return std::unexpected(secret.error());
    return compute_confirmation_mac(*secret, challenge_id);
}

bool confirm_grant_change(const std::string& question, const std::string& grant_id,
                          std::uint64_t revision) {
    return ask_owner(kGrantDialogCaption, grant_dialog_text(question, grant_id, revision));
}

bool confirm_checkpoint_restore(const std::string& checkpoint_id, std::uint64_t revision) {
    return ask_owner(kRestoreDialogCaption, restore_dialog_text(checkpoint_id, revision));
}

// The revision is read first, then sent with the challenge and shown to the owner. If the grant is
// at revision 7, the challenge carries expectedRevision 7 and the dialog says "Revisione: 7", so
// the owner decides on the state named in the challenge.
TextResult<json> approve_grant_change(const std::string& action, const std::string& question,
                                      const std::string& grant_id) {
    auto grant = call_core_async("guard.grant.get", json{{"grantId", grant_id}});
    if (!grant) return std::unexpected(grant.error());
    const json* revision = member(*grant, "revision");
    // Zero is a valid revision. A missing member, -1, 1.5 and "7" all end in the error below.
    const auto expected = revision == nullptr ? std::nullopt : non_negative_integer(*revision);
    if (!expected) return text_error("Core returned an invalid grant revision");
    const std::uint64_t expected_revision = *expected;

    auto challenge = call_core_async(
        "approval.challenge.create",
        json{{"action", action}, {"expectedRevision", expected_revision}, {"grantId", grant_id}});
    if (!challenge) return std::unexpected(challenge.error());
    const json* id = member(*challenge, "challengeId");
    if (id == nullptr || !id->is_string())
        return text_error("Core returned an invalid approval challenge");
    const std::string challenge_id = id->get<std::string>();

    // The lambda borrows local variables by reference, which relies on run_blocking not returning
    // before it has finished.
    auto approved = run_blocking<bool>("owner confirmation task failed: ", [&] {
        return TextResult<bool>(confirm_grant_change(question, grant_id, expected_revision));
    });
    if (!approved) return std::unexpected(approved.error());
    if (*approved) return confirm_challenge(challenge_id, "approval signing task failed: ");
    return cancel_challenge(challenge_id);
}

// Unlike the grant flow, this needs no separate read: the challenge itself brings the revision to
// display. Both members are checked before the dialog opens, so the owner is not asked about a
// challenge that cannot be used.
TextResult<json> approve_checkpoint_restore(const std::string& checkpoint_id) {
    auto challenge =
        call_core_async("approval.challenge.create",
                        json{{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", checkpoint_id}});
    if (!challenge) return std::unexpected(challenge.error());
    const json* id = member(*challenge, "challengeId");
    if (id == nullptr || !id->is_string()) {
        return text_error("Core returned an invalid restore approval challenge");
    }
    const json* revision = member(*challenge, "subjectRevision");
    const auto subject = revision == nullptr ? std::nullopt : non_negative_integer(*revision);
    if (!subject) return text_error("Core returned an invalid restore task revision");
    const std::string challenge_id = id->get<std::string>();
    const std::uint64_t subject_revision = *subject;

    auto approved = run_blocking<bool>("restore confirmation task failed: ", [&] {
        return TextResult<bool>(confirm_checkpoint_restore(checkpoint_id, subject_revision));
    });
    if (!approved) return std::unexpected(approved.error());
    if (*approved) {
        // A restore passes its own timeout for the confirm call, where the grant flow uses the
        // default kCoreIoTimeout.
        return confirm_challenge(challenge_id,
                                 "restore approval signing task failed: ", kRestoreConfirmTimeout);
    }
    return cancel_challenge(challenge_id);
}

// An empty function brings back the real dialog, because ask_owner tests the prompt before calling
// it. A question already open keeps the copy it started with.
void set_owner_prompt_for_testing(OwnerPrompt prompt) {
    std::lock_guard lock(g_prompt_mutex);
    g_prompt_override = std::move(prompt);
}

}  // namespace kelvra::shell
