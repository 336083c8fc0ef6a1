#include "approval/confirmation_mac.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/crypto.h"

namespace kelvra {
namespace {

// Expected values were computed once outside this code base with
// `openssl dgst -sha256 -hmac <secret>` (and `-macopt hexkey:` for the
// byte-level keys) and are written here as fixed text.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kChallenge = "approval-00112233445566778899aabbccddeeff";
constexpr const char* kExpectedMac =
    "0ca793063be6b3de60d6b5b89af7dbb5379523449a0e4d2ef150513c17897c98";

TEST(ConfirmationMac, DomainTagIsTheFixed24ByteAsciiText) {
    EXPECT_EQ(kApprovalDomainTag, "kelvra-ai-owner-approval");
    EXPECT_EQ(kApprovalDomainTag.size(), 24u);
}

TEST(ConfirmationMac, KnownAnswers) {
    struct Case {
        const char* secret;
        const char* challenge;
        const char* mac;
    };
    const Case cases[] = {
        {kSecret, kChallenge, kExpectedMac},
        {"f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f",
         "approval-9f86d081884c7d659a2feaa0c55ad015",
         "b0db567e6d09cd49c9c1b3a2109672d9415f21525cd69444d2cf423a79a8a106"},
        // The identifier is MACed exactly as given: upper-case digits pass the
        // check but give another MAC than the lower-case spelling.
        {kSecret, "approval-00112233445566778899AABBCCDDEEFF",
         "3dcb2dfc50a1a846d70b1c67f0664da3b07d9dd81dca4e40113f3ef0c004729c"},
    };
    for (const auto& c : cases) {
        auto mac = compute_confirmation_mac(c.secret, c.challenge);
        ASSERT_TRUE(mac.has_value()) << c.challenge << ": " << mac.error();
        EXPECT_EQ(*mac, c.mac) << c.challenge;
    }
}

// Each of these is the value a common mistake produces. The correct routine
// must produce none of them, so a regression towards any mistake fails here.
TEST(ConfirmationMac, DiffersFromTheAnswersOfCommonMistakes) {
    struct Mistake {
        const char* what;
        const char* wrong_mac;
    };
    const Mistake mistakes[] = {
        {"key hex-decoded to 32 bytes",
         "0d3f5ccf6f952ce93c7b87088952149d9e5a5636e8831acb8cb8c45b89af46a1"},
        {"domain tag left out", "e3beda73ceae5e8419d700d3a35faec1ed9e1c8979a71fa5d00b81a58b926f1c"},
        {"tag with its terminating NUL (25 bytes)",
         "ddca4e85ed3015f627389c3ec326ed942efc98b4a549dc014182c22fb269a583"},
        {"key with the file's LF",
         "c82b622a5188c850fc1711b1b502a87f7bfab95bfb2f95e7bfb84dd95f684f12"},
        {"key with the file's CR LF",
         "86566f890495b82acc848f24b427c2be51d5641c1881d6f191b7b45447db8adc"},
    };
    auto mac = compute_confirmation_mac(kSecret, kChallenge);
    ASSERT_TRUE(mac.has_value());
    for (const auto& m : mistakes) EXPECT_NE(*mac, m.wrong_mac) << m.what;
}

// Cross-checks that the recorded wrong answers really are what each mistake
// gives, so the test above guards against the mistakes it names.
TEST(ConfirmationMac, RecordedMistakesReproduceWithPlainHmac) {
    const std::string secret = kSecret;
    const std::string tag(kApprovalDomainTag);
    std::string decoded;
    for (size_t i = 0; i < secret.size(); i += 2) {
        decoded.push_back(static_cast<char>(std::stoi(secret.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(hmac_sha256_hex(secret, tag + kChallenge), kExpectedMac);
    EXPECT_EQ(hmac_sha256_hex(decoded, tag + kChallenge),
              "0d3f5ccf6f952ce93c7b87088952149d9e5a5636e8831acb8cb8c45b89af46a1");
    EXPECT_EQ(hmac_sha256_hex(secret, kChallenge),
              "e3beda73ceae5e8419d700d3a35faec1ed9e1c8979a71fa5d00b81a58b926f1c");
    EXPECT_EQ(hmac_sha256_hex(secret, tag + std::string(1, '\0') + kChallenge),
              "ddca4e85ed3015f627389c3ec326ed942efc98b4a549dc014182c22fb269a583");
    EXPECT_EQ(hmac_sha256_hex(secret + "\n", tag + kChallenge),
              "c82b622a5188c850fc1711b1b502a87f7bfab95bfb2f95e7bfb84dd95f684f12");
    EXPECT_EQ(hmac_sha256_hex(secret + "\r\n", tag + kChallenge),
              "86566f890495b82acc848f24b427c2be51d5641c1881d6f191b7b45447db8adc");
}

TEST(ConfirmationMac, OneChangedCharacterChangesTheWholeMac) {
    std::string other = kChallenge;
    other.back() = 'e';
    auto a = compute_confirmation_mac(kSecret, kChallenge);
    auto b = compute_confirmation_mac(kSecret, other);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    int same = 0;
    for (size_t i = 0; i < a->size(); ++i) same += (*a)[i] == (*b)[i];
    EXPECT_LT(same, 20);  // about 4 of 64 by chance; a prefix-only change would keep many
}

TEST(ConfirmationMac, RefusesBadInputsWithTheCheckMessages) {
    struct Case {
        std::string secret;
        std::string challenge;
        const char* message;
    };
    const std::string s = kSecret;
    const Case cases[] = {
        {s.substr(0, 63), kChallenge, "approval bridge secret is invalid"},
        {s + "0", kChallenge, "approval bridge secret is invalid"},
        {"0123456789ABCDEF" + s.substr(16), kChallenge, "approval bridge secret is invalid"},
        {s.substr(0, 63) + "g", kChallenge, "approval bridge secret is invalid"},
        // Not trimmed by the MAC routine itself.
        {s + "\n", kChallenge, "approval bridge secret is invalid"},
        {" " + s.substr(1), kChallenge, "approval bridge secret is invalid"},
        // The secret is judged first.
        {"", "nonsense", "approval bridge secret is invalid"},
        {s, "nonsense", "approval challenge ID is invalid"},
    };
    for (const auto& c : cases) {
        auto mac = compute_confirmation_mac(c.secret, c.challenge);
        ASSERT_FALSE(mac.has_value()) << c.secret << " / " << c.challenge;
        EXPECT_EQ(mac.error(), c.message);
    }
}

TEST(ChallengeId, Validation) {
    struct Case {
        std::string id;
        bool valid;
    };
    const std::string digits = "00112233445566778899aabbccddeeff";
    const Case cases[] = {
        {"approval-" + digits, true},
        {"approval-00112233445566778899AABBCCDDEEFF", true},
        {"approval-00112233445566778899aAbBcCdDeEfF", true},
        {"approval-" + digits.substr(1), false},  // 40 characters
        {"approval-" + digits + "0", false},      // 42 characters
        {"Approval-" + digits, false},            // capital A in the prefix
        {"APPROVAL-" + digits, false},
        {"approval_" + digits, false},
        {"approval-" + digits.substr(0, 31) + "g", false},  // non-hex in the last places
        {"approval-" + digits.substr(0, 31) + "-", false},
        {" approval-" + digits.substr(1), false},  // 41 bytes, not trimmed
        {"approval-" + digits.substr(0, 31) + " ", false},
        {std::string("approval-") + std::string(31, '0') + std::string(1, '\0'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto result = validate_challenge_id(c.id);
        EXPECT_EQ(result.has_value(), c.valid) << "[" << c.id << "]";
        if (!result) {
            EXPECT_EQ(result.error(), "approval challenge ID is invalid");
        }
    }
}

TEST(BridgeSecret, Validation) {
    const std::string s = kSecret;
    EXPECT_TRUE(validate_bridge_secret(s));
    for (const std::string& bad :
         {s.substr(1), s + "a", s.substr(1) + "A", s.substr(1) + "\n", std::string()}) {
        auto result = validate_bridge_secret(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), "approval bridge secret is invalid");
    }
}

}  // namespace
}  // namespace kelvra
