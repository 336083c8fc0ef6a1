#pragma once
// The confirmation MAC that proves an owner approval, and the checks of its
// two inputs. Built unchanged into both programs: the desktop program signs
// a challenge with it, the Core recomputes it to verify the signature.

#include <string>
#include <string_view>

#include "protocol/core_error.h"

namespace kelvra {

// Separates this use of the bridge secret from any other. 24 ASCII bytes,
// no terminating NUL takes part in the MAC.
inline constexpr std::string_view kApprovalDomainTag = "kelvra-ai-owner-approval";
static_assert(kApprovalDomainTag.size() == 24);

inline constexpr std::size_t kBridgeSecretLength = 64;
inline constexpr std::size_t kConfirmationMacLength = 64;
inline constexpr std::size_t kChallengeIdLength = 41;
inline constexpr std::string_view kChallengeIdPrefix = "approval-";

inline constexpr const char* kInvalidChallengeIdText = "approval challenge ID is invalid";
inline constexpr const char* kInvalidBridgeSecretText = "approval bridge secret is invalid";

// "approval-" and 32 hexadecimal digits of either case; nothing is trimmed.
[[nodiscard]] TextResult<void> validate_challenge_id(std::string_view challenge_id);

// Exactly 64 characters of 0-9a-f; nothing is trimmed.
[[nodiscard]] TextResult<void> validate_bridge_secret(std::string_view secret);

// HMAC-SHA-256 keyed by the 64 secret characters themselves (not the 32 bytes
// they spell), over the domain tag followed by the challenge identifier as
// given; 64 lower-case hexadecimal digits.
[[nodiscard]] TextResult<std::string> compute_confirmation_mac(std::string_view secret,
                                                               std::string_view challenge_id);

}  // namespace kelvra
