/*
 * Follows an owner approval through its life: a challenge is created for one action, subject and
 * revision, confirmed with a MAC over its identifier, and answered with a proof that can be
 * consumed once. Each test builds its own broker around a fixed secret and passes the time in, so
 * expiry is tried to the exact second without waiting. Refusals are compared with the named texts,
 * and the pending map or the proof is often checked beside them to show what a refusal leaves
 * behind.
 */
#include "approval/approval_broker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <set>
#include <string>

#include "approval/confirmation_mac.h"

namespace kelvra {
namespace {

// Used both by the broker and by `mac_for`; if the two differed, every confirmation meant to
// succeed would be refused.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The secret is set directly, so the tests do not load a key file.
ApprovalBroker make_broker() {
    ApprovalBroker broker;
    broker.secret_path = "/unused/approval-bridge.key";
    broker.bridge_secret = kSecret;
    return broker;
}

// Makes the right answer to a challenge. The MAC depends on the identifier alone, so it can be
// computed for identifiers the broker has never issued.
std::string mac_for(const std::string& challenge_id) {
    auto mac = compute_confirmation_mac(kSecret, challenge_id);
    EXPECT_TRUE(mac.has_value());
    return mac.value_or("");
}

ApprovalChallenge must_create(ApprovalBroker& broker, ApprovalAction action,
                              const std::string& subject, std::uint64_t revision,
                              std::uint64_t now) {
    auto challenge = create_approval_challenge(broker, action, subject, revision, now);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function returning void. The
    // empty fallback lets the test run on with the failure recorded.
    EXPECT_TRUE(challenge.has_value()) << (challenge ? "" : challenge.error());
    return challenge.value_or(ApprovalChallenge{});
}

TEST(ApprovalBroker, CreateMakesAChallengeBoundToActionSubjectAndRevision) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "  grant-1  ", 3, kNow);
    EXPECT_EQ(c.schema_version, 1u);
    EXPECT_TRUE(validate_challenge_id(c.challenge_id));
    // "approval-" has nine characters, so the hexadecimal part starts at index 9.
    for (char ch : c.challenge_id.substr(9))
        EXPECT_FALSE(ch >= 'A' && ch <= 'F') << "generated in lower case";
    // In a UUID written without hyphens the thirteenth digit gives the version, hence the offset
    // of 12 past the prefix.
    EXPECT_EQ(c.challenge_id[9 + 12], '4') << "UUID version 4";
    EXPECT_EQ(c.action, ApprovalAction::kGrantActivate);
    // The blanks around "  grant-1  " are gone: the subject is stored trimmed.
    EXPECT_EQ(c.subject_id, "grant-1");
    EXPECT_EQ(c.subject_revision, 3u);
    EXPECT_EQ(c.created_unix, kNow);
    EXPECT_EQ(c.expires_unix, kNow + 90);
    ASSERT_EQ(broker.pending.size(), 1u);
    EXPECT_EQ(broker.pending.begin()->first, c.challenge_id);
}

// The revision changes each time so that no request is a duplicate, and 32 is the most that may be
// pending at once.
TEST(ApprovalBroker, IdentifiersAreFreshEachTime) {
    auto broker = make_broker();
    std::set<std::string> seen;
    for (std::uint64_t r = 1; r <= 32; ++r) {
        seen.insert(must_create(broker, ApprovalAction::kGrantRevoke, "g", r, kNow).challenge_id);
    }
    EXPECT_EQ(seen.size(), 32u);
}

TEST(ApprovalBroker, CreateRefusals) {
    struct Case {
        std::string subject;
        std::uint64_t revision;
        const char* message;
    };
    // The second case mixes a tab, a space and a no-break space: all are trimmed away, so it fails
    // for length and not for unsafe characters. Lengths are tried at 129 here and at 128 below,
    // either side of the limit.
    const Case cases[] = {
        {"", 1, kSubjectLengthText},
        {" \t\u00a0 ", 1, kSubjectLengthText},
        {std::string(129, 'a'), 1, kSubjectLengthText},
        {"a b", 1, kSubjectUnsafeText},
        {"a/b", 1, kSubjectUnsafeText},
        {"caf\u00e9", 1, kSubjectUnsafeText},
        {"a\\b", 1, kSubjectUnsafeText},
        {"g", 0, kSubjectRevisionZeroText},
    };
    for (const auto& c : cases) {
        // A fresh broker per case, so the empty pending map proves that this very refusal stored
        // nothing.
        auto broker = make_broker();
        auto result = create_approval_challenge(broker, ApprovalAction::kGrantActivate, c.subject,
                                                c.revision, kNow);
        ASSERT_FALSE(result) << c.subject;
        EXPECT_EQ(result.error(), c.message) << c.subject;
        EXPECT_TRUE(broker.pending.empty());
    }
    auto broker = make_broker();
    EXPECT_TRUE(create_approval_challenge(broker, ApprovalAction::kGrantActivate,
                                          std::string(128, 'a'), 1, kNow));
    // Shows the punctuation a subject may hold: hyphen, dot, underscore and colon, beside letters
    // and digits.
    EXPECT_TRUE(
        create_approval_challenge(broker, ApprovalAction::kGrantActivate, "A-z.0_9:x", 1, kNow));
}

TEST(ApprovalBroker, DuplicateOnlyForTheExactActionSubjectAndRevision) {
    auto broker = make_broker();
    must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    // The subject is trimmed before the comparison, so " g " meets the pending "g".
    auto again =
        create_approval_challenge(broker, ApprovalAction::kGrantActivate, " g ", 1, kNow + 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kDuplicateChallengeText);
    // Each of the next three differs from the first in one element only: revision, action, then
    // letter case. With the first they make four pending.
    EXPECT_TRUE(create_approval_challenge(broker, ApprovalAction::kGrantActivate, "g", 2, kNow));
    EXPECT_TRUE(create_approval_challenge(broker, ApprovalAction::kGrantRevoke, "g", 1, kNow));
    EXPECT_TRUE(create_approval_challenge(broker, ApprovalAction::kGrantActivate, "G", 1, kNow));
    EXPECT_EQ(broker.pending.size(), 4u);
}

TEST(ApprovalBroker, The33rdPendingChallengeIsRefusedUntilOneExpires) {
    auto broker = make_broker();
    // Creation times run from kNow + 1 to kNow + 32, so expiries run from kNow + 91 to kNow + 122
    // and none is due at kNow + 40.
    for (std::uint64_t r = 1; r <= 32; ++r)
        must_create(broker, ApprovalAction::kGrantActivate, "g", r, kNow + r);
    auto refused =
        create_approval_challenge(broker, ApprovalAction::kGrantActivate, "g", 33, kNow + 40);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kPendingLimitText);
    EXPECT_EQ(broker.pending.size(), 32u);
    // The oldest was made at kNow + 1 and expires at kNow + 91: still pending one second before.
    EXPECT_FALSE(
        create_approval_challenge(broker, ApprovalAction::kGrantActivate, "g", 33, kNow + 90));
    // At kNow + 91 exactly one challenge is dropped, leaving 31, and the new one brings the count
    // back to 32.
    auto freed =
        create_approval_challenge(broker, ApprovalAction::kGrantActivate, "g", 33, kNow + 91);
    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(broker.pending.size(), 32u);
}

TEST(ApprovalBroker, ExpiryTimesSaturate) {
    auto broker = make_broker();
    // Plain addition would wrap: kMax - 10 plus 90 gives 79, a time long past, and the
    // confirmation below would find the challenge expired. The proof is tried the same way, as
    // kMax - 5 plus 15 would give 9.
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kMax - 10);
    EXPECT_EQ(c.expires_unix, kMax);
    auto proof =
        confirm_approval_challenge(broker, c.challenge_id, mac_for(c.challenge_id), kMax - 5);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->expires_unix, kMax);
}

TEST(ApprovalBroker, ConfirmWithTheRightMacIssuesAProofAndRemovesTheChallenge) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantRevoke, "grant-7", 4, kNow);
    // kNow + 89 is the last second in which the challenge can be confirmed.
    auto proof =
        confirm_approval_challenge(broker, c.challenge_id, mac_for(c.challenge_id), kNow + 89);
    ASSERT_TRUE(proof) << proof.error();
    // Six characters of "proof-" and 32 more.
    EXPECT_EQ(proof->proof_id.size(), 38u);
    EXPECT_TRUE(proof->proof_id.starts_with("proof-"));
    EXPECT_EQ(proof->action, ApprovalAction::kGrantRevoke);
    EXPECT_EQ(proof->subject_id, "grant-7");
    EXPECT_EQ(proof->subject_revision, 4u);
    EXPECT_EQ(proof->issued_unix, kNow + 89);
    // The proof's fifteen seconds count from the confirmation, not from the creation of the
    // challenge, so it outlives the challenge's own expiry at kNow + 90.
    EXPECT_EQ(proof->expires_unix, kNow + 89 + 15);
    EXPECT_FALSE(proof->consumed);
    EXPECT_TRUE(broker.pending.empty());

    // The same right MAC a second time finds nothing, so one challenge cannot yield two proofs.
    auto again =
        confirm_approval_challenge(broker, c.challenge_id, mac_for(c.challenge_id), kNow + 89);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kChallengeNotFoundText);
}

TEST(ApprovalBroker, WrongMacLeavesTheChallengePendingForTheRightOne) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    const std::string right = mac_for(c.challenge_id);
    // One digit is changed at the front and one at the very end (index 63 of 64), so a comparison
    // that skipped either end would be caught. The choice between '0' and '1' ensures the digit
    // really changes.
    std::string first_wrong = right;
    first_wrong[0] = first_wrong[0] == '0' ? '1' : '0';
    std::string last_wrong = right;
    last_wrong[63] = last_wrong[63] == '0' ? '1' : '0';
    for (const auto& wrong : {first_wrong, last_wrong, std::string(64, '0')}) {
        auto refused = confirm_approval_challenge(broker, c.challenge_id, wrong, kNow + 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kInvalidMacText);
        EXPECT_EQ(broker.pending.size(), 1u);
    }
    // After three wrong attempts the right MAC still works: failed attempts neither remove the
    // challenge nor block it.
    EXPECT_TRUE(confirm_approval_challenge(broker, c.challenge_id, right, kNow + 2));
}

TEST(ApprovalBroker, ConfirmChecksInOrder) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    std::string upper = mac_for(c.challenge_id);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string id;
        std::string mac;
        const char* message;
    };
    // Well formed but never issued, so only the lookup can refuse it. Paired with its own MAC it
    // is not found; paired with "bad" it gets the MAC text, which shows that the MAC's form is
    // tested before the lookup.
    const std::string unknown = "approval-ffffffffffffffffffffffffffffffff";
    const Case cases[] = {
        {"approval-1", "zz", kInvalidChallengeIdText},  // identifier first
        {c.challenge_id, upper, kInvalidMacText},       // upper case refused before lookup
        {c.challenge_id, mac_for(c.challenge_id) + "0", kInvalidMacText},
        {c.challenge_id, mac_for(c.challenge_id).substr(1), kInvalidMacText},
        {unknown, mac_for(unknown), kChallengeNotFoundText},
        {unknown, "bad", kInvalidMacText},
    };
    // The MACs of 65 and 63 digits fail like the malformed ones, and after all six refusals the
    // challenge is still pending.
    for (const auto& k : cases) {
        auto refused = confirm_approval_challenge(broker, k.id, k.mac, kNow + 1);
        ASSERT_FALSE(refused) << k.id;
        EXPECT_EQ(refused.error(), k.message) << k.id << " " << k.mac;
    }
    EXPECT_EQ(broker.pending.size(), 1u);
}

TEST(ApprovalBroker, AChallengeIsExpiredAtItsExpirySecondAndIsThenGone) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    // The expiry second itself no longer counts as valid. This first late attempt also removes the
    // challenge, so the same call again reports it as not found.
    auto expired =
        confirm_approval_challenge(broker, c.challenge_id, mac_for(c.challenge_id), kNow + 90);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), kChallengeExpiredText);
    EXPECT_TRUE(broker.pending.empty());
    auto later =
        confirm_approval_challenge(broker, c.challenge_id, mac_for(c.challenge_id), kNow + 90);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), kChallengeNotFoundText);
}

TEST(ApprovalBroker, ExpiryIsJudgedBeforeTheMac) {
    auto broker = make_broker();
    // The MAC below is wrong but has the right form, so it passes the form test and the answer
    // shows whether age or value is judged first.
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    auto expired =
        confirm_approval_challenge(broker, c.challenge_id, std::string(64, 'a'), kNow + 500);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), kChallengeExpiredText);
}

TEST(ApprovalBroker, ADamagedSecretIsReportedAndTheChallengeStays) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    // Spoiled only after the challenge exists. The MAC has the right form and the challenge has
    // not expired, so neither can be the reason for the refusal.
    broker.bridge_secret = "short";
    auto refused = confirm_approval_challenge(broker, c.challenge_id, std::string(64, 'a'), kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kInvalidBridgeSecretText);
    EXPECT_EQ(broker.pending.size(), 1u);
}

// Cancelling takes no time argument, so it cannot turn a challenge away for its age.
TEST(ApprovalBroker, CancelRemovesEvenAnExpiredUnprunedChallenge) {
    auto broker = make_broker();
    auto c = must_create(broker, ApprovalAction::kGrantActivate, "g", 1, kNow);
    auto malformed = cancel_approval_challenge(broker, "approval-xyz");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), kInvalidChallengeIdText);
    // An identifier that is well formed but unknown is a success answering false; only a malformed
    // one is an error.
    auto unknown = cancel_approval_challenge(broker, "approval-ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
    // The upper-case spelling of a pending identifier is another identifier.
    std::string upper = c.challenge_id;
    for (size_t i = 9; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    // An identifier whose digits happen to hold no letters is unchanged by the upper-casing, and
    // cancelling it here would remove the real challenge too early.
    if (upper != c.challenge_id) {
        auto other = cancel_approval_challenge(broker, upper);
        ASSERT_TRUE(other);
        EXPECT_FALSE(*other);
    }
    auto removed = cancel_approval_challenge(broker, c.challenge_id);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(broker.pending.empty());
}

TEST(ApprovalBroker, StatusPrunesAndCounts) {
    auto broker = make_broker();
    auto a = must_create(broker, ApprovalAction::kGrantActivate, "a", 1, kNow);
    must_create(broker, ApprovalAction::kGrantActivate, "b", 1, kNow);
    must_create(broker, ApprovalAction::kGrantActivate, "c", 1, kNow + 10);
    ASSERT_TRUE(cancel_approval_challenge(broker, a.challenge_id).value_or(false));
    // Asked at rising times, because each call drops what has expired for good: "b" goes at kNow +
    // 90 and "c" at kNow + 100, while "a" was cancelled before the first count.
    auto status = get_approval_status(broker, kNow + 1);
    EXPECT_EQ(status.pending_challenges, 2u);
    EXPECT_EQ(status.max_pending_challenges, 32u);
    EXPECT_EQ(status.challenge_ttl_seconds, 90u);
    EXPECT_EQ(status.proof_ttl_seconds, 15u);
    EXPECT_TRUE(status.bridge_secret_loaded);
    EXPECT_EQ(get_approval_status(broker, kNow + 90).pending_challenges, 1u);
    EXPECT_EQ(get_approval_status(broker, kNow + 100).pending_challenges, 0u);
}

// Creates and confirms at kNow, so the proof runs until kNow + 15. The broker ends with this
// function; the proof is consumed without it.
OwnerApprovalProof confirmed_proof(ApprovalAction action, const std::string& subject,
                                   std::uint64_t revision) {
    auto broker = make_broker();
    auto c = must_create(broker, action, subject, revision, kNow);
    auto proof = confirm_approval_challenge(broker, c.challenge_id, mac_for(c.challenge_id), kNow);
    EXPECT_TRUE(proof);
    return proof.value_or(OwnerApprovalProof{});
}

TEST(OwnerApprovalProof, ConsumedOnceForTheSameActionSubjectAndRevision) {
    auto proof = confirmed_proof(ApprovalAction::kGrantActivate, "g", 2);
    struct Mismatch {
        ApprovalAction action;
        const char* subject;
        std::uint64_t revision;
    };
    // Each row departs from the proof in one element. " g" is refused although creation trims its
    // subject: consuming compares the text exactly as given.
    const Mismatch mismatches[] = {
        {ApprovalAction::kGrantRevoke, "g", 2},   {ApprovalAction::kCheckpointRestore, "g", 2},
        {ApprovalAction::kGrantActivate, "h", 2}, {ApprovalAction::kGrantActivate, " g", 2},
        {ApprovalAction::kGrantActivate, "G", 2}, {ApprovalAction::kGrantActivate, "g", 3},
        {ApprovalAction::kGrantActivate, "g", 1},
    };
    for (const auto& m : mismatches) {
        auto refused =
            consume_grant_approval_proof(proof, m.action, m.subject, m.revision, kNow + 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kGrantProofMismatchText);
        EXPECT_FALSE(proof.consumed) << "a refused proof stays usable";
    }
    // After seven refusals the proof still works at kNow + 14, its last second, and answers with
    // its own id.
    auto used =
        consume_grant_approval_proof(proof, ApprovalAction::kGrantActivate, "g", 2, kNow + 14);
    ASSERT_TRUE(used) << used.error();
    EXPECT_EQ(*used, proof.proof_id);
    EXPECT_TRUE(proof.consumed);
    auto reused =
        consume_grant_approval_proof(proof, ApprovalAction::kGrantActivate, "g", 2, kNow + 14);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), kProofConsumedText);
}

TEST(OwnerApprovalProof, ExpiresFifteenSecondsAfterIssue) {
    auto proof = confirmed_proof(ApprovalAction::kGrantRevoke, "g", 1);
    // kNow + 15 is already too late. The refusal does not mark the proof, which is why the call at
    // kNow + 14 further down can still succeed.
    auto late =
        consume_grant_approval_proof(proof, ApprovalAction::kGrantRevoke, "g", 1, kNow + 15);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kProofExpiredText);
    EXPECT_FALSE(proof.consumed);
    // Consumed beats expired, expired beats mismatch.
    auto mismatch_late =
        consume_grant_approval_proof(proof, ApprovalAction::kGrantActivate, "x", 9, kNow + 15);
    EXPECT_EQ(mismatch_late.error(), kProofExpiredText);
    ASSERT_TRUE(
        consume_grant_approval_proof(proof, ApprovalAction::kGrantRevoke, "g", 1, kNow + 14));
    // Consumed and long expired at once; the answer names the consumption.
    EXPECT_EQ(consume_grant_approval_proof(proof, ApprovalAction::kGrantRevoke, "g", 1, kNow + 99)
                  .error(),
              kProofConsumedText);
}

TEST(OwnerApprovalProof, RestoreProofsUseTheRestoreText) {
    // Subject and revision agree with the request below, so the action alone causes the mismatch.
    auto grant_proof = confirmed_proof(ApprovalAction::kGrantActivate, "cp-1", 5);
    auto refused = consume_restore_approval_proof(grant_proof, "cp-1", 5, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRestoreProofMismatchText);
    auto restore_proof = confirmed_proof(ApprovalAction::kCheckpointRestore, "cp-1", 5);
    // A wrong revision is refused without using the proof up, so the matching call after it
    // succeeds.
    EXPECT_EQ(consume_restore_approval_proof(restore_proof, "cp-1", 6, kNow).error(),
              kRestoreProofMismatchText);
    EXPECT_TRUE(consume_restore_approval_proof(restore_proof, "cp-1", 5, kNow));
}

}  // namespace
}  // namespace kelvra
