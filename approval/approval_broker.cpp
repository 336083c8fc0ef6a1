/*
 * Carries an approval through three steps: a challenge is stored in the broker's pending map, a
 * matching confirmation MAC trades it for a proof, and the proof is spent on the same action,
 * subject and revision. Creating, cancelling, confirming and counting share that map. The broker
 * keeps no record of a proof it has handed out, so the consumed flag in the caller's object is
 * what stops a second use. Challenges and proofs alike are dead from the second that equals their
 * expires_unix.
 */
#include "approval/approval_broker.h"

#include <limits>

#include "approval/confirmation_mac.h"
#include "protocol/crypto.h"
#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// ASCII ranges written out, so the locale plays no part and the bytes of a multi-byte UTF-8
// character are refused.
bool is_safe_subject_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
}

}  // namespace

const char* approval_action_name(ApprovalAction action) {
    switch (action) {
        case ApprovalAction::kGrantActivate:
            return "GRANT_ACTIVATE";
        case ApprovalAction::kGrantRevoke:
            return "GRANT_REVOKE";
        case ApprovalAction::kCheckpointRestore:
            return "CHECKPOINT_RESTORE";
    }
    return "GRANT_ACTIVATE";
}

TextResult<ApprovalChallenge> create_approval_challenge(ApprovalBroker& broker,
                                                        ApprovalAction action,
                                                        std::string_view subject_id,
                                                        std::uint64_t subject_revision,
                                                        std::uint64_t now) {
    // Trimmed before the length check, so outer white space does not count toward the 128 bytes.
    // The trimmed form is also what the proof will carry: " grant-1 " is kept as "grant-1", and
    // consuming with the untrimmed text is a mismatch.
    std::string subject = trim_unicode(subject_id);
    if (subject.empty() || subject.size() > kMaxApprovalSubjectBytes)
        return text_error(kSubjectLengthText);
    for (char c : subject) {
        if (!is_safe_subject_char(c)) return text_error(kSubjectUnsafeText);
    }
    if (subject_revision == 0) return text_error(kSubjectRevisionZeroText);

    // Must come before the two checks below, or an expired challenge would still fill one of the
    // 32 places and block a new one for the same action.
    prune_expired_challenges(broker, now);
    if (broker.pending.size() >= kMaxPendingChallenges) return text_error(kPendingLimitText);
    // The map is keyed by challenge ID, so a twin is found by scanning, at most 31 entries here.
    // The revision is part of the match: grant-1 at revision 3 and at revision 4 may both be
    // pending.
    for (const auto& [id, pending] : broker.pending) {
        if (pending.action == action && pending.subject_id == subject &&
            pending.subject_revision == subject_revision) {
            return text_error(kDuplicateChallengeText);
        }
    }

    auto uuid = new_uuid_v4_simple();
    if (!uuid) return text_error("cannot generate approval challenge ID: " + uuid.error());
    ApprovalChallenge challenge;
    // 9 prefix characters and 32 digits give the 41 that validate_challenge_id requires.
    challenge.challenge_id = std::string(kChallengeIdPrefix) + *uuid;
    challenge.action = action;
    challenge.subject_id = std::move(subject);
    challenge.subject_revision = subject_revision;
    challenge.created_unix = now;
    // Saturates, so a time near the top of the range does not wrap to a small one that has already
    // expired. Created at 1000, a challenge expires at 1090: it can be confirmed at 1089 and is
    // refused at 1090.
    challenge.expires_unix = sat::add(now, kChallengeTtlSeconds);
    broker.pending[challenge.challenge_id] = challenge;
    return challenge;
}

// A malformed ID is an error, while a well-formed one that is not pending answers false. The
// lookup is byte for byte, so an ID whose letters were changed to upper case passes the check but
// is not found.
TextResult<bool> cancel_approval_challenge(ApprovalBroker& broker, std::string_view challenge_id) {
    if (auto valid = validate_challenge_id(challenge_id); !valid)
        return std::unexpected(valid.error());
    return broker.pending.erase(std::string(challenge_id)) > 0;
}

TextResult<OwnerApprovalProof> confirm_approval_challenge(ApprovalBroker& broker,
                                                          std::string_view challenge_id,
                                                          std::string_view confirmation_mac,
                                                          std::uint64_t now) {
    if (auto valid = validate_challenge_id(challenge_id); !valid)
        return std::unexpected(valid.error());
    if (!is_lower_hex(confirmation_mac, kConfirmationMacLength)) return text_error(kInvalidMacText);

    auto found = broker.pending.find(std::string(challenge_id));
    if (found == broker.pending.end()) return text_error(kChallengeNotFoundText);
    // Confirming does not prune, so expiry is tested here and only this entry is dropped.
    if (now >= found->second.expires_unix) {
        broker.pending.erase(found);
        return text_error(kChallengeExpiredText);
    }

    // The MAC covers the challenge ID but not the action, subject or revision. Those are bound
    // through the stored entry, which is why the proof below copies them from there.
    auto expected = compute_confirmation_mac(broker.bridge_secret, challenge_id);
    if (!expected) return std::unexpected(expected.error());
    // Same time wherever the texts differ, so a caller cannot learn the MAC
    // a prefix at a time.
    if (!constant_time_equal(*expected, confirmation_mac)) return text_error(kInvalidMacText);

    // Made before the challenge goes, so a failing random source leaves it pending.
    auto uuid = new_uuid_v4_simple();
    if (!uuid) return text_error("cannot generate owner approval proof ID: " + uuid.error());
    OwnerApprovalProof proof;
    proof.proof_id = "proof-" + *uuid;
    proof.action = found->second.action;
    proof.subject_id = found->second.subject_id;
    proof.subject_revision = found->second.subject_revision;
    proof.issued_unix = now;
    // Counted from the confirmation, not from the challenge: one created at 1000 and confirmed at
    // 1080 gives a proof that lasts until 1095.
    proof.expires_unix = sat::add(now, kProofTtlSeconds);
    // Comes after the copies because erasing invalidates the iterator. A second confirmation of
    // the same ID then answers not found.
    broker.pending.erase(found);
    return proof;
}

TextResult<std::string> consume_owner_approval_proof(
    OwnerApprovalProof& proof, ApprovalAction action, std::string_view subject_id,
    std::uint64_t subject_revision, std::uint64_t now, std::string_view mismatch_text) {
    // The order decides the text: a proof both spent and expired is reported as consumed.
    if (proof.consumed) return text_error(kProofConsumedText);
    if (now >= proof.expires_unix) return text_error(kProofExpiredText);
    if (proof.action != action || proof.subject_id != subject_id ||
        proof.subject_revision != subject_revision) {
        return text_error(std::string(mismatch_text));
    }
    proof.consumed = true;
    return proof.proof_id;
}

// Serves both grant actions, so the caller names the one it performs; a proof for activation does
// not pass for revocation.
TextResult<std::string> consume_grant_approval_proof(OwnerApprovalProof& proof,
                                                     ApprovalAction action,
                                                     std::string_view grant_id,
                                                     std::uint64_t revision, std::uint64_t now) {
    return consume_owner_approval_proof(proof, action, grant_id, revision, now,
                                        kGrantProofMismatchText);
}

// The action is fixed here, so a grant proof is refused even when its ID and revision happen to be
// equal.
TextResult<std::string> consume_restore_approval_proof(OwnerApprovalProof& proof,
                                                       std::string_view checkpoint_id,
                                                       std::uint64_t task_revision,
                                                       std::uint64_t now) {
    return consume_owner_approval_proof(proof, ApprovalAction::kCheckpointRestore, checkpoint_id,
                                        task_revision, now, kRestoreProofMismatchText);
}

void prune_expired_challenges(ApprovalBroker& broker, std::uint64_t now) {
    // The same boundary as the test in confirm_approval_challenge: an entry expiring at 1090 goes
    // when now is 1090.
    std::erase_if(broker.pending,
                  [now](const auto& entry) { return entry.second.expires_unix <= now; });
}

// Asking for the status also prunes, so the count leaves out expired challenges and the broker
// cannot be const.
ApprovalStatus get_approval_status(ApprovalBroker& broker, std::uint64_t now) {
    prune_expired_challenges(broker, now);
    ApprovalStatus status;
    status.pending_challenges = broker.pending.size();
    return status;
}

}  // namespace kelvra
