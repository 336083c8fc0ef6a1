// What a client sends to the approval methods: an action document, a
// challenge identifier and a MAC. The reader and the broker must answer a
// value or a message for any input, and a confirmation must succeed only
// with the MAC of a pending challenge.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "approval/approval_broker.h"
#include "approval/approval_json.h"
#include "approval/confirmation_mac.h"
#include "protocol/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = kelvra::parse_strict_json(text)) {
        if (auto action = kelvra::parse_approval_action(*value)) {
            (void)kelvra::approval_action_to_json(*action);
        }
    }

    // First line: challenge identifier; the rest: the MAC.
    const std::size_t split = text.find('\n');
    const std::string_view challenge_id = text.substr(0, split);
    const std::string_view mac =
        split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    kelvra::ApprovalBroker broker;
    broker.bridge_secret = std::string(64, 'a');
    auto created = kelvra::create_approval_challenge(broker, kelvra::ApprovalAction::kGrantActivate,
                                                     challenge_id, 1, 1000);
    (void)kelvra::cancel_approval_challenge(broker, challenge_id);
    auto proof = kelvra::confirm_approval_challenge(broker, challenge_id, mac, 1000);
    if (proof) {
        // Only the pending challenge's own MAC may confirm it.
        auto expected = kelvra::compute_confirmation_mac(broker.bridge_secret, challenge_id);
        if (!expected || *expected != mac) __builtin_trap();
    }
    if (created) {
        auto right = kelvra::compute_confirmation_mac(broker.bridge_secret, created->challenge_id);
        if (!right) __builtin_trap();
        if (!kelvra::confirm_approval_challenge(broker, created->challenge_id, *right, 1000))
            __builtin_trap();
    }
    return 0;
}
