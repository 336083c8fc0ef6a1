// The session registry: identity forms, task identifier rules, lease edges,
// ownership, the 32-session limit and the cancel observation table.

#include "executor/executor_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kelvra {
namespace {

// The lower-case hyphenated form, which parsing gives back for every accepted spelling; kOther
// plays a second owner.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// An admission valid for ten seconds, end excluded: issued at 100, it can be claimed from 100 to
// 109 and is stale at 110.
SessionClaimAdmission admission(const std::string& task, std::uint64_t revision,
                                std::uint64_t issued) {
    return SessionClaimAdmission{task, revision, issued, issued + 10};
}

// The forms are hyphenated, bare hexadecimal, hyphenated in braces, and hyphenated after
// "urn:uuid:". Digits may be in either case, but the prefix only in lower case, and braces around
// the bare form are refused. Nothing is trimmed, so one space at either end is enough to fail.
TEST(ExecutorSessionId, AcceptsTheFourFormsInEitherCase) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"0F8FAD5BD9CB469FA16570867728950E", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0F8FAD5B-d9cb-469f-a165-70867728950e", true},
        {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},  // 35 characters
        {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
        {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
        {"{0f8fad5bd9cb469fa16570867728950e}", false},
        {"0f8fad5g-d9cb-469f-a165-70867728950e", false},
        {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_executor_session_id(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, kId) << c.text;
        } else {
            EXPECT_EQ(parsed.error(), "invalid executor session identity");
        }
    }
    // Any version is accepted, and the form handed back is always hyphenated.
    EXPECT_EQ(*parse_executor_session_id("00000000000000000000000000000000"),
              "00000000-0000-0000-0000-000000000000");
}

// The limit is 200 letters, and white space is refused only at the ends, Unicode spaces included.
// Control characters are refused inside as well. Some literals are split in two because a
// hexadecimal escape would otherwise take the following "b" as another digit.
TEST(ExecutorSessionTaskId, LengthWhiteSpaceAndControlCharacters) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"t1", true},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"", false},
        {" t1", false},
        {"t1\t", false},
        {"t1\xE3\x80\x80", false},  // ideographic space at the end
        {"a b", true},
        {"a\x1F"
         "b",
         false},
        {"a\x7F"
         "b",
         false},
        {"a\xC2\x85"
         "b",
         false},  // U+0085
        {"a\xC2\xA0"
         "b",
         true},  // no-break space inside is not at an end
        {"t\xC3\xA9", true},
    };
    for (const Case& c : cases) {
        auto checked = check_session_task_id(c.text);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
        if (!checked) {
            EXPECT_EQ(checked.error(), "invalid executor session taskId");
        }
    }
    EXPECT_EQ(check_session_request("t", 0, 5).error(),
              "executor session task revision must be non-zero");
    EXPECT_EQ(check_session_request("t", 1, 0).error(),
              "executor session timestamp must be non-zero");
    // With all three values bad, the identifier is the one reported, so it is checked first.
    EXPECT_EQ(check_session_request(" t", 0, 0).error(), "invalid executor session taskId");
}

// A lease lasts 15 seconds from the claim or the latest heartbeat. The view lists task, revision,
// acquired, last heartbeat and expiry, so a claim at 100 ends at 115 and a beat at 114 moves the
// end to 129.
TEST(ExecutorSessionLease, HeartbeatRenewsUntilExpiryAndNotAtIt) {
    ExecutorSessionRegistry registry;
    auto claimed = registry.claim(admission("t", 3, 100), 100, kId);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->sessionId, kId);
    EXPECT_EQ(session_view(*claimed), (ExecutorSessionView{"t", 3, 100, 100, 115}));

    // One second before expiry the lease is renewed to 15 s after the beat.
    auto renewed = registry.heartbeat("t", 3, kId, 114);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(*renewed, (ExecutorSessionView{"t", 3, 100, 114, 129}));
    // The same second again is accepted; an earlier one is a regression.
    EXPECT_TRUE(registry.heartbeat("t", 3, kId, 114));
    // The comparison is with the last heartbeat at 114, not with the claim at 100. The refused
    // beat changes nothing: the expiry read next is still 129.
    EXPECT_EQ(registry.heartbeat("t", 3, kId, 113).error(), "EXECUTOR_SESSION_TIME_REGRESSION");
    // Verification does not renew.
    EXPECT_EQ(registry.verify("t", 3, kId, 128)->expiresUnix, 129u);
    // At expiresUnix the session is gone, for every operation.
    EXPECT_EQ(registry.heartbeat("t", 3, kId, 129).error(), "EXECUTOR_SESSION_NOT_FOUND");
    // The expired session was removed by the heartbeat that failed to find it.
    EXPECT_EQ(registry.size(), 0u);
}

// Session a runs from 100 to 115 and b from 110 to 125. size() only counts, while an operation on
// b removes a too, so pruning covers the whole registry and not just the task asked about.
TEST(ExecutorSessionLease, ExpiryIsSeenOnlyByTheNextOperation) {
    ExecutorSessionRegistry registry;
    ASSERT_TRUE(registry.claim(admission("a", 1, 100), 100, kId));
    ASSERT_TRUE(registry.claim(admission("b", 1, 110), 110, kOther));
    EXPECT_EQ(registry.size(), 2u) << "nothing is pruned without an operation";
    EXPECT_TRUE(registry.verify("b", 1, kOther, 115));
    EXPECT_EQ(registry.size(), 1u) << "the operation at 115 pruned a (expired at 115)";
}

// Fifteen seconds after max - 3 would wrap round to 11 and the lease would be over at once, so the
// expiry stops at max. The admission is written out because the helper's ten-second window would
// end at max - 10, before the claim.
TEST(ExecutorSessionLease, SaturatesAtTheLargestTime) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ExecutorSessionRegistry registry;
    auto claimed = registry.claim(SessionClaimAdmission{"t", 1, max - 20, max}, max - 3, kId);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->expiresUnix, max);
}

// Without an identifier argument the registry makes one itself. The steps share one registry and
// their times only move forward after the refused claims, so changing one time shifts the leases
// that later steps count on.
TEST(ExecutorSessionClaim, AdmissionWindowOwnershipAndLimit) {
    ExecutorSessionRegistry registry;
    const std::string stale = "verified Ready-task session admission is stale";
    EXPECT_EQ(registry.claim(admission("t", 1, 100), 99).error(), stale);
    EXPECT_EQ(registry.claim(admission("t", 1, 100), 110).error(), stale);
    EXPECT_EQ(registry.claim(admission("t", 0, 100), 100).error(),
              "executor session task revision must be non-zero");
    EXPECT_EQ(registry.claim(admission(" t", 1, 100), 100).error(),
              "invalid executor session taskId");

    // 109 is the last second of the admission. The lease counts from the claim and not from the
    // issue time, so it ends at 124.
    auto first = registry.claim(admission("t", 1, 100), 109);
    ASSERT_TRUE(first);
    auto parsed = parse_executor_session_id(first->sessionId);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, first->sessionId) << "fresh identifiers are lower-case hyphenated";
    // Index 14 is the first character of the third group: eight digits, a hyphen, four digits and
    // a hyphen come before it.
    EXPECT_EQ(first->sessionId[14], '4') << "version 4";
    // A fresh admission does not displace the holder, whose lease still has 14 seconds to run.
    EXPECT_EQ(registry.claim(admission("t", 1, 110), 110).error(), "EXECUTOR_SESSION_OWNED");
    // Fifteen seconds after the claim the old session is pruned first.
    auto again = registry.claim(admission("t", 1, 124), 124);
    ASSERT_TRUE(again);
    EXPECT_NE(again->sessionId, first->sessionId);

    // These 31 claims and "t" make 32. They are made at 130 and last until 145, so at 139 only "t"
    // has run out.
    for (int i = 1; i < 32; ++i) {
        ASSERT_TRUE(registry.claim(admission("u" + std::to_string(i), 1, 130), 130)) << i;
    }
    EXPECT_EQ(registry.size(), 32u);
    // Nothing has expired at 130, so pruning frees no place and the claim is refused.
    EXPECT_EQ(registry.claim(admission("v", 1, 130), 130).error(),
              "EXECUTOR_SESSION_LIMIT_REACHED");
    // "t" (claimed at 124) expires at 139; then there is room.
    EXPECT_TRUE(registry.claim(admission("v", 1, 139), 139));
}

// verify needs the right task, owner and revision, and each mismatch has its own error. release
// takes no revision: the owner's identifier is enough.
TEST(ExecutorSessionOwnership, OwnerRevisionAndRelease) {
    ExecutorSessionRegistry registry;
    ASSERT_TRUE(registry.claim(admission("t", 4, 100), 100, kId));
    EXPECT_EQ(registry.verify("t", 4, kOther, 101).error(), "EXECUTOR_SESSION_OWNER_MISMATCH");
    EXPECT_EQ(registry.verify("t", 5, kId, 101).error(), "EXECUTOR_SESSION_TASK_REVISION_MISMATCH");
    EXPECT_EQ(registry.verify("u", 4, kId, 101).error(), "EXECUTOR_SESSION_NOT_FOUND");
    EXPECT_EQ(registry.release("t", kOther, 101).error(), "EXECUTOR_SESSION_OWNER_MISMATCH");
    EXPECT_EQ(registry.release(std::string(201, 't'), kId, 101).error(),
              "invalid executor session taskId");
    EXPECT_EQ(registry.release("t", kId, 0).error(), "executor session timestamp must be non-zero");
    // The refused calls above left the session in place, so its owner can still release it.
    auto released = registry.release("t", kId, 101);
    ASSERT_TRUE(released);
    // release hands back the last state of the session. Heartbeat 100 and expiry 115 show that
    // none of the earlier calls renewed it.
    EXPECT_EQ(*released, (ExecutorSessionView{"t", 4, 100, 100, 115}));
    EXPECT_EQ(registry.release("t", kId, 101).error(), "EXECUTOR_SESSION_NOT_FOUND");
}

// The session is claimed at revision 7, and the phase decides which stored revision fits: ready
// needs 7 itself, running needs 8, and cancel requested allows 8 or 9 but also needs the time of
// the request. Other combinations are a mismatch.
TEST(ExecutorSessionCancel, ObservationTable) {
    using P = SessionTaskPhase;
    struct Case {
        P phase;
        std::uint64_t revision;
        std::optional<std::uint64_t> cancelUnix;
        std::optional<bool> requested;  // nullopt: durable state mismatch
    } cases[] = {
        {P::kReady, 7, std::nullopt, false},
        {P::kReady, 8, std::nullopt, std::nullopt},
        {P::kRunning, 8, std::nullopt, false},
        {P::kRunning, 7, std::nullopt, std::nullopt},
        {P::kRunning, 9, std::nullopt, std::nullopt},
        {P::kCancelRequested, 8, 150, true},
        {P::kCancelRequested, 9, 150, true},
        {P::kCancelRequested, 10, 150, std::nullopt},
        {P::kCancelRequested, 7, 150, std::nullopt},
        {P::kCancelRequested, 8, std::nullopt, std::nullopt},
        {P::kOther, 7, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // A new registry for each row, so no row can depend on the session of another.
        ExecutorSessionRegistry registry;
        ASSERT_TRUE(registry.claim(admission("t", 7, 100), 100, kId));
        auto observed = registry.observe_cancel(
            SessionTaskSnapshot{"t", c.revision, c.phase, c.cancelUnix}, kId, 101);
        // Fatal, because the lines below read c.requested and may do so only when the row holds a
        // value.
        ASSERT_EQ(observed.has_value(), c.requested.has_value())
            << static_cast<int>(c.phase) << " at " << c.revision;
        if (!observed) {
            EXPECT_EQ(observed.error(), "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH");
            continue;
        }
        EXPECT_EQ(observed->cancelRequested, *c.requested);
        EXPECT_EQ(observed->sessionTaskRevision, 7u);
        EXPECT_EQ(observed->durableTaskRevision, c.revision);
        EXPECT_EQ(registry.size(), 1u) << "observing releases nothing";
    }
    // The snapshot used here matches the session, as in the first row, so the errors can come only
    // from the wrong owner and from the lease ending at 115.
    ExecutorSessionRegistry registry;
    ASSERT_TRUE(registry.claim(admission("t", 7, 100), 100, kId));
    EXPECT_EQ(registry.observe_cancel({"t", 7, P::kReady, std::nullopt}, kOther, 101).error(),
              "EXECUTOR_SESSION_OWNER_MISMATCH");
    EXPECT_EQ(registry.observe_cancel({"t", 7, P::kReady, std::nullopt}, kId, 115).error(),
              "EXECUTOR_SESSION_NOT_FOUND");
}

// The exact text can be compared because nlohmann::json keeps object keys sorted by default,
// whatever order they were set in. The view has no session identifier, so none can appear in the
// output.
TEST(ExecutorSessionValues, KeysAndNoIdentifier) {
    const ExecutorSessionView view{"t", 3, 100, 104, 119};
    const nlohmann::json value = session_to_value(view);
    EXPECT_EQ(
        value.dump(),
        R"({"acquiredUnix":100,"expiresUnix":119,"lastHeartbeatUnix":104,"taskId":"t","taskRevision":3})");
    // The published numbers are the 15-second lease and the limit of 32 that the tests above
    // exercise; a change to either has to be made in both places.
    EXPECT_EQ(
        session_policy_to_value().dump(),
        R"({"leaseSeconds":15,"maxActiveSessions":32,"memoryOnly":true,"schemaVersion":1,)"
        R"("shellExecutionExposed":false,"singleOwnerPerTask":true,"taskExecutionExposed":false,)"
        R"("toolExecutionExposed":false})");
    // A missing cancel time is written as null and its key is kept, so the object has the same
    // keys with or without a request.
    EXPECT_EQ(
        session_cancel_observation_to_value({"t", 3, 4, false, std::nullopt}).dump(),
        R"({"cancelRequested":false,"cancelRequestedUnix":null,"durableTaskRevision":4,"sessionTaskRevision":3,"taskId":"t"})");
}

}  // namespace
}  // namespace kelvra
