/*
 * Checks the form of challenge IDs and bridge secrets and computes the HMAC that joins them.
 * compute_confirmation_mac repeats both checks itself, so malformed input yields an error instead
 * of a MAC, whatever the caller has checked.
 */
#include "approval/confirmation_mac.h"

#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

bool is_hex_digit_any_case(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

TextResult<void> validate_challenge_id(std::string_view challenge_id) {
    // With the length fixed at 41 and the 9-character prefix present, the loop below sees exactly
    // 32 characters.
    if (challenge_id.size() != kChallengeIdLength ||
        !challenge_id.starts_with(kChallengeIdPrefix)) {
        return text_error(kInvalidChallengeIdText);
    }
    for (char c : challenge_id.substr(kChallengeIdPrefix.size())) {
        if (!is_hex_digit_any_case(c)) return text_error(kInvalidChallengeIdText);
    }
    return {};
}

TextResult<void> validate_bridge_secret(std::string_view secret) {
    if (!is_lower_hex(secret, kBridgeSecretLength)) return text_error(kInvalidBridgeSecretText);
    return {};
}

TextResult<std::string> compute_confirmation_mac(std::string_view secret,
                                                 std::string_view challenge_id) {
    if (auto valid = validate_bridge_secret(secret); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_challenge_id(challenge_id); !valid)
        return std::unexpected(valid.error());
    std::string message;
    // 24 tag bytes and 41 ID bytes make 65. Both lengths are fixed, so no separator is needed to
    // tell where the ID starts.
    message.reserve(kApprovalDomainTag.size() + challenge_id.size());
    message.append(kApprovalDomainTag);
    message.append(challenge_id);
    // 64 key bytes equal the SHA-256 block size, so HMAC uses them unhashed.
    return hmac_sha256_hex(secret, message);
}

}  // namespace kelvra
