// The connection loop's choices for a turn, without sockets: what a new
// connection costs, what a read leads to, and the order and budget of the
// reads.

#include "core/connection_turn.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {
namespace {

// Two of the four looks settle the connection at once, while a silent client and one with input
// both go on to be placed. The look is cast to a number in the failure message because it is the
// only thing that tells the rows apart.
TEST(ConnectionTurn, ANewConnectionCostsWhatItsFirstLookShows) {
    struct Case {
        FirstLook look;
        Intake intake;
    };
    const Case cases[] = {
        // No answer can reach a reset client: nobody is asked whose it was.
        {FirstLook::kReset, Intake::kClose},
        // The answer to a connection that ended unsent is everyone's: no
        // lookup, no worker.
        {FirstLook::kEnded, Intake::kAnswerEmpty},
        {FirstLook::kSilent, Intake::kPlace},
        {FirstLook::kInput, Intake::kPlace},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intake_for(c.look), c.intake) << static_cast<int>(c.look);
    }
}

// The byte count decides only for a completed read: 0 bytes gives the empty answer, 1 byte is
// already a line for a worker. The rows for unfinished and failed reads come in pairs, with 0 and
// 10 bytes, to show that the count changes nothing there.
TEST(ConnectionTurn, AReadThatEndsTheStreamUnsentIsAnsweredWithoutAWorker) {
    struct Case {
        const char* what;
        ReadStep step;
        std::size_t line_bytes;
        AfterRead after;
    };
    const Case cases[] = {
        {"nothing yet", ReadStep::kMore, 0, AfterRead::kWait},
        {"part of a line", ReadStep::kMore, 10, AfterRead::kWait},
        {"the end before any byte", ReadStep::kComplete, 0, AfterRead::kAnswerEmpty},
        {"a line", ReadStep::kComplete, 1, AfterRead::kToWorker},
        {"a line cut at the bound", ReadStep::kComplete, 1u << 20, AfterRead::kToWorker},
        {"a reset before any byte", ReadStep::kFailed, 0, AfterRead::kDrop},
        {"a reset inside a line", ReadStep::kFailed, 10, AfterRead::kDrop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(after_read(c.step, c.line_bytes), c.after) << c.what;
    }
}

// One step of a turn as the loop takes it, and what the plan answers.
struct Step {
    // kNext is the only kind that checks something on the spot; the others just feed the plan.
    enum Kind { kBegin, kReported, kNext, kSpent } kind;
    int fd = -1;  // kReported: the connection; kNext: the one expected (-1: none)
    Peer peer = kOther;
    std::size_t bytes = 0;  // kSpent
};

Step begin() {
    return {Step::kBegin};
}
Step owner(int fd) {
    return {Step::kReported, fd, kOwner};
}
Step other(int fd) {
    return {Step::kReported, fd, kOther};
}
Step next(int fd) {
    return {Step::kNext, fd};
}
// An empty optional from next() is turned into -1 before the comparison, and no real descriptor is
// negative, so -1 can stand for "nothing to read".
Step none() {
    return {Step::kNext, -1};
}
// The -1 only fills the descriptor's place, since the fields are initialised in order and a cost
// names no connection.
Step spent(Peer peer, std::size_t bytes) {
    return {Step::kSpent, -1, peer, bytes};
}

// Each row is a script run against one plan, so leftovers carry across a second begin(). In the
// left-over row, 7 uses up the budget while 8 waits; the next turn reports 9 and then the owner's
// 3, and the reads come out as 3, 8, 9.
TEST(ConnectionTurn, TheOwnersConnectionsAreReadFirstAndOthersWithinTheBudget) {
    constexpr std::size_t kBudget = 100;
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // Both expectations describe the plan after the last step. Spending 500 out of 100 must
        // leave 0: the type is unsigned, so a plain subtraction would wrap to a huge budget.
        std::size_t budget_left;
        bool others_waiting;
    };
    const Case cases[] = {
        {"nothing reported", {begin(), none()}, kBudget, false},
        {"the owner's first, each kind in the order reported",
         {begin(), other(7), owner(3), other(8), owner(4), next(3), next(4), next(7), next(8),
          none()},
         kBudget,
         false},
        {"the owner's reads cost nothing",
         {begin(), owner(3), owner(4), next(3), spent(kOwner, 1000), next(4), none()},
         kBudget,
         false},
        {"other users' reads cost their bytes",
         {begin(), other(7), next(7), spent(kOther, 30)},
         kBudget - 30,
         false},
        {"a read that found only the end costs one",
         {begin(), other(7), next(7), spent(kOther, 0)},
         kBudget - 1,
         false},
        {"a spent budget leaves the rest for the next turn",
         {begin(), other(7), other(8), other(9), next(7), spent(kOther, 500), none()},
         0,
         true},
        {"left-over connections go first in the next turn",
         {begin(), other(7), other(8), next(7), spent(kOther, kBudget), none(), begin(), other(9),
          owner(3), next(3), next(8), next(9), none()},
         kBudget,
         false},
        {"the owner's connections are read when the budget is spent",
         {begin(), other(7), other(8), next(7), spent(kOther, kBudget), none(), begin(), owner(3),
          next(3)},
         kBudget,
         true},
        {"a turn's budget is whole again",
         {begin(), other(7), next(7), spent(kOther, 60), begin()},
         kBudget,
         false},
    };
    for (const Case& c : cases) {
        // A new plan for each row keeps one script's waiting connections and spending out of the
        // next.
        TurnPlan plan(kBudget);
        int index = 0;
        for (const Step& step : c.steps) {
            // Steps are counted from 1 in failure messages, and begin() counts as a step.
            ++index;
            switch (step.kind) {
                case Step::kBegin:
                    plan.begin_turn();
                    break;
                case Step::kReported:
                    plan.reported(step.fd, step.peer);
                    break;
                case Step::kNext: {
                    // Asking is itself a step: a connection handed out here is not offered again,
                    // so a script lists next() once for each expected read.
                    const std::optional<int> read = plan.next();
                    EXPECT_EQ(read.value_or(-1), step.fd) << c.what << ", step " << index;
                    break;
                }
                case Step::kSpent:
                    plan.spent(step.peer, step.bytes);
                    break;
            }
        }
        EXPECT_EQ(plan.budget_left(), c.budget_left) << c.what;
        EXPECT_EQ(plan.others_waiting(), c.others_waiting) << c.what;
    }
}

// With a budget of 10, 9 bytes spent leave 1 and another user's connection is still read at once;
// 10 leave 0 and it is not. The owner's is read in both states.
TEST(ConnectionTurn, ANewConnectionsWaitingBytesAreReadAtOnceWithinTheBudget) {
    struct Case {
        const char* what;
        Peer peer;
        std::size_t spent_before;
        bool read_now;
    };
    const Case cases[] = {
        {"the owner's, budget whole", kOwner, 0, true},
        {"the owner's, budget spent", kOwner, 10, true},
        {"another user's, budget whole", kOther, 0, true},
        {"another user's, budget partly spent", kOther, 9, true},
        {"another user's, budget spent", kOther, 10, false},
    };
    for (const Case& c : cases) {
        TurnPlan plan(10);
        plan.begin_turn();
        // Zero is skipped because spent() charges another user one even for an empty read, which
        // would leave 9 in the rows that need a whole budget.
        if (c.spent_before > 0) plan.spent(kOther, c.spent_before);
        EXPECT_EQ(plan.read_new_now(c.peer), c.read_now) << c.what;
    }
}

}  // namespace
}  // namespace kelvra
