#pragma once
// The challenge broker: turns an owner's confirmation into a short-lived,
// one-shot proof. Memory only; every call runs under the Core's service-state
// lock, so the broker has no lock of its own. The current time is always an
// argument, never read here.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "protocol/core_error.h"

namespace kelvra {

enum class ApprovalAction : std::uint8_t {
    kGrantActivate = 0,
    kGrantRevoke = 1,
    kCheckpointRestore = 2,
};

// "GRANT_ACTIVATE", "GRANT_REVOKE" or "CHECKPOINT_RESTORE".
const char* approval_action_name(ApprovalAction action);

inline constexpr std::size_t kMaxPendingChallenges = 32;
inline constexpr std::uint64_t kChallengeTtlSeconds = 90;
inline constexpr std::uint64_t kProofTtlSeconds = 15;
inline constexpr std::size_t kMaxApprovalSubjectBytes = 128;

inline constexpr const char* kSubjectLengthText =
    "approval subject ID must contain between 1 and 128 characters";
inline constexpr const char* kSubjectUnsafeText = "approval subject ID contains unsafe characters";
inline constexpr const char* kSubjectRevisionZeroText = "subjectRevision must be greater than zero";
inline constexpr const char* kPendingLimitText =
    "approval broker reached the pending-challenge safety limit";
inline constexpr const char* kDuplicateChallengeText =
    "an approval challenge is already pending for this exact action";
inline constexpr const char* kInvalidMacText = "owner confirmation MAC is invalid";
inline constexpr const char* kChallengeNotFoundText =
    "approval challenge was not found or was already consumed";
inline constexpr const char* kChallengeExpiredText = "approval challenge expired";
inline constexpr const char* kProofConsumedText = "owner approval proof was already consumed";
inline constexpr const char* kProofExpiredText = "owner approval proof expired";
inline constexpr const char* kGrantProofMismatchText =
    "owner approval proof does not match the requested grant mutation";
inline constexpr const char* kRestoreProofMismatchText =
    "owner approval proof does not match the requested checkpoint restore";

struct ApprovalChallenge {
    std::uint32_t schema_version = 1;
    std::string challenge_id;
    ApprovalAction action = ApprovalAction::kGrantActivate;
    std::string subject_id;  // trimmed
    std::uint64_t subject_revision = 0;
    std::uint64_t created_unix = 0;
    std::uint64_t expires_unix = 0;
};

// Never written anywhere; lives only within the confirming request.
struct OwnerApprovalProof {
    std::string proof_id;
    ApprovalAction action = ApprovalAction::kGrantActivate;
    std::string subject_id;
    std::uint64_t subject_revision = 0;
    std::uint64_t issued_unix = 0;
    std::uint64_t expires_unix = 0;
    bool consumed = false;
};

struct ApprovalStatus {
    std::uint32_t schema_version = 1;
    std::uint64_t pending_challenges = 0;
    std::uint64_t max_pending_challenges = kMaxPendingChallenges;
    std::uint64_t challenge_ttl_seconds = kChallengeTtlSeconds;
    std::uint64_t proof_ttl_seconds = kProofTtlSeconds;
    bool bridge_secret_loaded = true;
};

// Made only by `load_approval_secret` (or a test) with a valid secret, so a
// broker always holds one. The secret never leaves the process.
struct ApprovalBroker {
    std::string secret_path;
    std::string bridge_secret;
    std::map<std::string, ApprovalChallenge> pending;  // by challenge identifier
};

[[nodiscard]] TextResult<ApprovalChallenge> create_approval_challenge(
    ApprovalBroker& broker, ApprovalAction action, std::string_view subject_id,
    std::uint64_t subject_revision, std::uint64_t now);

// Whether a pending challenge was removed; expired but unpruned ones count.
[[nodiscard]] TextResult<bool> cancel_approval_challenge(ApprovalBroker& broker,
                                                         std::string_view challenge_id);

// A wrong MAC leaves the challenge pending; an expired one is removed.
[[nodiscard]] TextResult<OwnerApprovalProof> confirm_approval_challenge(
    ApprovalBroker& broker, std::string_view challenge_id, std::string_view confirmation_mac,
    std::uint64_t now);

// Marks the proof consumed and answers its identifier; a refusal leaves it as it was.
[[nodiscard]] TextResult<std::string> consume_owner_approval_proof(
    OwnerApprovalProof& proof, ApprovalAction action, std::string_view subject_id,
    std::uint64_t subject_revision, std::uint64_t now, std::string_view mismatch_text);
[[nodiscard]] TextResult<std::string> consume_grant_approval_proof(OwnerApprovalProof& proof,
                                                                   ApprovalAction action,
                                                                   std::string_view grant_id,
                                                                   std::uint64_t revision,
                                                                   std::uint64_t now);
[[nodiscard]] TextResult<std::string> consume_restore_approval_proof(OwnerApprovalProof& proof,
                                                                     std::string_view checkpoint_id,
                                                                     std::uint64_t task_revision,
                                                                     std::uint64_t now);

void prune_expired_challenges(ApprovalBroker& broker, std::uint64_t now);
ApprovalStatus get_approval_status(ApprovalBroker& broker, std::uint64_t now);

}  // namespace kelvra
