/*
 * Tests the task state machine from its transition table outwards. A StoreWithTask fixture commits
 * one task to a store on disk, and the transition, cancel and checkpoint tests then change it
 * through calls that must quote the task's current revision. A transition also needs a permit
 * issued for the same task, revision, target and time window. The admission tests work on plain
 * task views instead, with GrantProbe standing in for the grant check and the returned permit or
 * refusal text being compared. Refusals are matched by their exact text, so rewording an error or
 * reordering two checks can fail a test here.
 */
#include "tasks/task_state_machine.h"

#include <gtest/gtest.h>

#include <set>

#include "task_test_support.h"
#include "tasks/task_json.h"

namespace kelvra {
namespace {

using task_test::Folder;
using task_test::kNow;
using task_test::stored;

// The order matters: BitSetsMatchTheirHexForm pairs these entries by index with its expected masks
// and reads bit n as the state at position n. Moving an entry here without reworking the masks
// breaks that test. A new state also has to be added here, or the pairwise test will pass over it.
constexpr TaskState kAll[] = {
    TaskState::kDraft,    TaskState::kWaitingApproval, TaskState::kReady,
    TaskState::kRunning,  TaskState::kPaused,          TaskState::kCancelRequested,
    TaskState::kCanceled, TaskState::kSucceeded,       TaskState::kFailed,
};

// The table as the owner's and executor's roads draw it, written out pair by
// pair rather than as the bit sets the code uses.
const std::set<std::pair<TaskState, TaskState>> kLegal = {
    {TaskState::kDraft, TaskState::kWaitingApproval},
    {TaskState::kDraft, TaskState::kReady},
    {TaskState::kDraft, TaskState::kCancelRequested},
    {TaskState::kWaitingApproval, TaskState::kReady},
    {TaskState::kWaitingApproval, TaskState::kCancelRequested},
    {TaskState::kWaitingApproval, TaskState::kFailed},
    {TaskState::kReady, TaskState::kRunning},
    {TaskState::kReady, TaskState::kPaused},
    {TaskState::kReady, TaskState::kCancelRequested},
    {TaskState::kReady, TaskState::kFailed},
    {TaskState::kRunning, TaskState::kPaused},
    {TaskState::kRunning, TaskState::kCancelRequested},
    {TaskState::kRunning, TaskState::kSucceeded},
    {TaskState::kRunning, TaskState::kFailed},
    {TaskState::kPaused, TaskState::kReady},
    {TaskState::kPaused, TaskState::kRunning},
    {TaskState::kPaused, TaskState::kCancelRequested},
    {TaskState::kPaused, TaskState::kFailed},
    {TaskState::kCancelRequested, TaskState::kCanceled},
    {TaskState::kCancelRequested, TaskState::kFailed},
};

// A store on disk holding one task in the given state.
class StoreWithTask {
  public:
    // Writes the task through a real open and commit, so a test starts from a store that has
    // already been saved once. The fatal gtest assertions need a function returning void and
    // cannot be used in a constructor, hence the aborts on failure.
    explicit StoreWithTask(StoredTask task) {
        auto opened = open_task_store(folder_.store_path(), kNow, default_env());
        if (!opened) std::abort();
        store = std::move(*opened);
        // Copied before the task is moved into the records below, because the moved-from task can
        // no longer be relied on for its id.
        id = task.taskId;
        store.document.records.emplace(task.taskId, std::move(task));
        if (!commit_task_store(store)) std::abort();
    }
    // Both dereferences are unchecked, so this may be called only while the task is in the store.
    // It returns a copy, which lets a test keep a view from before a change and compare it later.
    TaskView view() const { return **find_task(store, id); }
    TaskStore store;
    std::string id;

  private:
    Folder folder_;
};

// Walks all 81 ordered pairs of the nine states, including each state to itself. Twenty of them
// are legal and the other 61 must be refused. A fresh store per pair keeps one move from affecting
// the next.
TEST(TaskTransitionTable, EveryPairFollowsTheTable) {
    for (const TaskState from : kAll) {
        for (const TaskState to : kAll) {
            // Names the pair in any failure message, since the assertions below look the same on
            // every pass of the loop.
            SCOPED_TRACE(std::string(task_state_name(from)) + " -> " +
                         std::string(task_state_name(to)));
            const bool legal = kLegal.contains({from, to});
            EXPECT_EQ(is_legal_task_transition(from, to), legal);

            // Revision 7 rather than the helper's usual 1 shows that the new revision is counted
            // up from the stored one, giving 8, and is not a fixed number.
            StoredTask task = stored("t1", from);
            task.revision = 7;
            StoreWithTask fixture(task);
            // Taken after the fixture's own commit, so a legal move must raise the generation by
            // exactly one from here, and a refused move must leave the whole document equal to
            // this copy.
            const auto before = fixture.store.document;
            // A permit is issued even for an illegal pair. Since it fits the id, revision, target
            // and time of the call below, a refusal there can come only from the transition table.
            auto permit = issue_transition_permit("t1", 7, to, kNow);
            ASSERT_TRUE(permit);
            auto moved = transition_task(fixture.store, "t1", 7, to, *permit, kNow);
            if (legal) {
                ASSERT_TRUE(moved) << moved.error();
                EXPECT_EQ(moved->state, to);
                EXPECT_EQ(moved->revision, 8u);
                EXPECT_EQ(fixture.store.document.generation, before.generation + 1);
            } else {
                ASSERT_FALSE(moved);
                EXPECT_EQ(moved.error(), "illegal task transition from " +
                                             std::string(task_state_display_name(from)) + " to " +
                                             std::string(task_state_display_name(to)));
                EXPECT_EQ(fixture.store.document, before);
            }
        }
    }
}

// Checks the same table as kLegal in its packed form. Draft, for example, is 0x026, which has bits
// 1, 2 and 5 set: WaitingApproval, Ready and CancelRequested by their positions in kAll. The last
// three masks are zero because Canceled, Succeeded and Failed have no way out.
TEST(TaskTransitionTable, BitSetsMatchTheirHexForm) {
    const std::uint16_t expected[] = {0x026, 0x124, 0x138, 0x1B0, 0x12C, 0x140, 0, 0, 0};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(legal_transition_set(kAll[i]), expected[i]) << i;
    }
}

TEST(TaskPermit, WindowAndFitAreTestedBeforeTheLookup) {
    StoreWithTask fixture(stored("t1", TaskState::kReady));
    auto permit = issue_transition_permit("t1", 1, TaskState::kPaused, kNow);
    ASSERT_TRUE(permit);
    // The permit is valid from kNow up to but not including kNow + 10. The cases below try both
    // outer edges, and the last call of the test tries kNow + 9.
    EXPECT_EQ(permit->expiresUnix, kNow + 10);
    const std::string mismatch = "verified task transition does not admit this task change";

    struct Case {
        const char* what;
        std::string id;
        std::uint64_t expected;
        TaskState target;
        std::uint64_t now;
    };
    // Every row differs from the permit in one field, so that field alone explains the refusal.
    // The missing task t2 gets the mismatch text and not a lookup error, which shows that the
    // permit is compared before the store is searched.
    const Case cases[] = {
        {"another target", "t1", 1, TaskState::kRunning, kNow},
        {"another revision", "t1", 2, TaskState::kPaused, kNow},
        {"at expiry", "t1", 1, TaskState::kPaused, kNow + 10},
        {"before issue", "t1", 1, TaskState::kPaused, kNow - 1},
        {"missing task", "t2", 1, TaskState::kPaused, kNow},
    };
    for (const Case& c : cases) {
        auto moved = transition_task(fixture.store, c.id, c.expected, c.target, *permit, c.now);
        ASSERT_FALSE(moved) << c.what;
        EXPECT_EQ(moved.error(), mismatch) << c.what;
    }
    // The last second of the window still admits, with the id given in blanks.
    auto moved = transition_task(fixture.store, "  t1 ", 1, TaskState::kPaused, *permit, kNow + 9);
    // The same permit still works after five refusals, so a failed attempt does not use it up. The
    // padded id also shows that blanks are trimmed before the id is compared with the permit.
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->state, TaskState::kPaused);
}

TEST(TaskPermit, ZeroTimeAndSaturatingExpiry) {
    EXPECT_EQ(issue_transition_permit("t1", 1, TaskState::kReady, 0).error(),
              "task transition admission timestamp must be non-zero");
    // Adding ten seconds to UINT64_MAX - 3 would wrap round to 6 and give a permit that expires
    // long before it was issued. The expiry is held at the largest value instead.
    auto late = issue_transition_permit("t1", 1, TaskState::kReady, UINT64_MAX - 3);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->expiresUnix, UINT64_MAX);
}

// Walks one task through Ready, Running, Paused, Ready, CancelRequested and Canceled, checking
// which fields each arrival sets, clears or leaves alone. The steps depend on each other, because
// later checks look at values left by earlier ones.
TEST(TaskTransition, EffectsByTarget) {
    // Starts with an old error code and leftover pause details so that the move to Running has
    // something to clear.
    StoredTask task = stored("t1", TaskState::kReady);
    task.lastErrorCode = "OLD";
    task.resume.lastPauseReason = "VERIFIED_RUNTIME_PAUSE";
    task.resume.resumeRequired = true;
    StoreWithTask fixture(task);
    // Reads the current revision from the store before each move, so the steps can be chained
    // without counting revisions by hand. The result is dereferenced even after a failed
    // expectation, so a step must be a legal move.
    auto step = [&](TaskState target, std::uint64_t now,
                    std::optional<std::string_view> code = std::nullopt) {
        const TaskView before = fixture.view();
        auto permit = issue_transition_permit("t1", before.revision, target, now);
        auto moved =
            transition_task(fixture.store, "t1", before.revision, target, *permit, now, code);
        EXPECT_TRUE(moved) << moved.error();
        return *moved;
    };
    TaskView running = step(TaskState::kRunning, kNow);
    EXPECT_FALSE(running.resume.resumeRequired);
    EXPECT_FALSE(running.resume.lastPauseReason);
    EXPECT_EQ(running.resume.lastHeartbeatUnix, kNow);
    // No code was passed to this step, and the old one is gone: a transition replaces the error
    // code, with nothing if none is given, and does not keep the previous value.
    EXPECT_FALSE(running.lastErrorCode);
    EXPECT_EQ(running.updatedUnix, kNow);

    TaskView paused = step(TaskState::kPaused, kNow + 1, "E_PAUSE");
    EXPECT_TRUE(paused.resume.resumeRequired);
    // Running cleared this reason one step earlier, so its presence here shows that the move to
    // Paused writes it again. The heartbeat goes the other way: set on entering Running and
    // dropped on pausing.
    EXPECT_EQ(paused.resume.lastPauseReason, "VERIFIED_RUNTIME_PAUSE");
    EXPECT_FALSE(paused.resume.lastHeartbeatUnix);
    EXPECT_EQ(paused.lastErrorCode, "E_PAUSE");

    TaskView ready = step(TaskState::kReady, kNow + 2);
    // Going back to Ready keeps the resume flag and the pause reason. They are cleared on entering
    // Running, as the first step showed.
    EXPECT_TRUE(ready.resume.resumeRequired);
    EXPECT_EQ(ready.resume.lastPauseReason, "VERIFIED_RUNTIME_PAUSE");

    TaskView canceling = step(TaskState::kCancelRequested, kNow + 3);
    EXPECT_EQ(canceling.cancelRequestedUnix, kNow + 3);
    EXPECT_TRUE(canceling.resume.resumeRequired);

    TaskView canceled = step(TaskState::kCanceled, kNow + 4);
    EXPECT_EQ(canceled.completedUnix, kNow + 4);
    // The time of the request survives completion, so a canceled task carries both moments, here
    // one second apart.
    EXPECT_EQ(canceled.cancelRequestedUnix, kNow + 3);
    EXPECT_FALSE(canceled.resume.resumeRequired);
    // Five moves from revision 1 give 6, one per transition.
    EXPECT_EQ(canceled.revision, 6u);

    // A code with a control character is refused before anything changes.
    StoreWithTask other(stored("t2", TaskState::kReady));
    auto permit = issue_transition_permit("t2", 1, TaskState::kFailed, kNow);
    // The permit fits and Ready to Failed is a legal move, so the tab in the error code is the one
    // thing left to refuse.
    auto refused =
        transition_task(other.store, "t2", 1, TaskState::kFailed, *permit, kNow, "BAD\tCODE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "errorCode contains control characters");
}

// At UINT64_MAX a plain increment would wrap to 0. The move must still succeed, with the revision
// staying where it is.
TEST(TaskTransition, RevisionStopsAtTheLargestValue) {
    StoredTask task = stored("t1", TaskState::kReady);
    task.revision = UINT64_MAX;
    StoreWithTask fixture(task);
    auto permit = issue_transition_permit("t1", UINT64_MAX, TaskState::kPaused, kNow);
    auto moved =
        transition_task(fixture.store, "t1", UINT64_MAX, TaskState::kPaused, *permit, kNow);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(moved->revision, UINT64_MAX);
}

// Grant test doubles: admit everything, or refuse with a text, and record
// what was asked.
struct GrantProbe {
    std::optional<std::string> refusal;
    std::vector<std::string> asked;
    GrantAdmissionCheck check() {
        // The lambda holds a pointer to this probe, so the probe must outlive the check and stay
        // at the same address. In return, a refusal set later takes effect on a check that was
        // already made, which the tests below rely on.
        return [this](std::string_view, std::uint64_t, std::span<const std::string> caps,
                      std::uint64_t) -> TextResult<void> {
            // Recorded before the refusal is looked at and overwritten on every call, so asked
            // holds the capabilities of the latest call, refused or not.
            asked.assign(caps.begin(), caps.end());
            if (refusal) return text_error(*refusal);
            return {};
        };
    }
};

// Admission functions take a view and not a store, so these tests can build one in memory and skip
// the disk.
TaskView view_of(StoredTask task) {
    return make_task_view(task);
}

TEST(TaskAdmission, LifecycleActions) {
    GrantProbe grant;
    auto check = grant.check();
    struct Case {
        TaskLifecycleAction action;
        TaskState from;
        bool with_checkpoint;
        std::optional<TaskState> target;  // nothing: refused
    };
    // A paused task appears twice under ADMIT_READY. Without a checkpoint it may go back to Ready,
    // but with one it is refused here and has to take the checkpointed resume tested in
    // ExecutorRoads.
    const Case cases[] = {
        {TaskLifecycleAction::kAwaitApproval, TaskState::kDraft, false,
         TaskState::kWaitingApproval},
        {TaskLifecycleAction::kAwaitApproval, TaskState::kReady, false, std::nullopt},
        {TaskLifecycleAction::kAdmitReady, TaskState::kDraft, false, TaskState::kReady},
        {TaskLifecycleAction::kAdmitReady, TaskState::kWaitingApproval, false, TaskState::kReady},
        {TaskLifecycleAction::kAdmitReady, TaskState::kPaused, false, TaskState::kReady},
        {TaskLifecycleAction::kAdmitReady, TaskState::kPaused, true, std::nullopt},
        {TaskLifecycleAction::kAdmitReady, TaskState::kRunning, false, std::nullopt},
        {TaskLifecycleAction::kPauseReady, TaskState::kReady, false, TaskState::kPaused},
        {TaskLifecycleAction::kPauseReady, TaskState::kRunning, false, std::nullopt},
        {TaskLifecycleAction::kAcknowledgeCancel, TaskState::kCancelRequested, false,
         TaskState::kCanceled},
        {TaskLifecycleAction::kAcknowledgeCancel, TaskState::kRunning, false, std::nullopt},
    };
    for (const Case& c : cases) {
        StoredTask task = stored("t1", c.from);
        if (c.with_checkpoint) task.resume.lastCheckpointId = "cp-1";
        auto permit = admit_lifecycle_action(view_of(task), c.action, &check, kNow);
        const std::string what = std::string(task_lifecycle_action_name(c.action)) + " from " +
                                 std::string(task_state_name(c.from));
        if (c.target) {
            ASSERT_TRUE(permit) << what << ": " << permit.error();
            EXPECT_EQ(permit->target, *c.target) << what;
            EXPECT_EQ(permit->revision, 1u);
        } else {
            ASSERT_FALSE(permit) << what;
            EXPECT_EQ(permit.error(),
                      "task lifecycle action " +
                          std::string(task_lifecycle_action_display_name(c.action)) +
                          " is not admitted from state " +
                          std::string(task_state_display_name(c.from)));
        }
    }
    // ADMIT_READY cannot go ahead without a grant check, so a null pointer is refused with its own
    // text and is not taken as consent.
    EXPECT_EQ(admit_lifecycle_action(view_of(stored("t1")), TaskLifecycleAction::kAdmitReady,
                                     nullptr, kNow)
                  .error(),
              "ADMIT_READY requires a verified active grant");
    // The grant's own words must reach the caller unchanged, with no prefix added by the
    // admission.
    grant.refusal = "verified active grant does not admit task capability: repository.read";
    EXPECT_EQ(admit_lifecycle_action(view_of(stored("t1")), TaskLifecycleAction::kAdmitReady,
                                     &check, kNow)
                  .error(),
              *grant.refusal);
    EXPECT_EQ(admit_lifecycle_action(view_of(stored("t1")), TaskLifecycleAction::kAwaitApproval,
                                     nullptr, 0)
                  .error(),
              "task transition admission timestamp must be non-zero");
}

TEST(TaskAdmission, ExecutorRoads) {
    GrantProbe grant;
    auto check = grant.check();
    // Two running tasks serve most of the cases: rw asks for read and write and has cp-2 as its
    // latest of two checkpoints, while ro keeps the helper's single read capability and has no
    // checkpoint set here.
    StoredTask rw = stored("t1", TaskState::kRunning);
    rw.requestedCapabilities = {"repository.read", "repository.write"};
    rw.checkpointRefs = {
        CheckpointReference{"cp-1", CheckpointKind::kContentSnapshot, "l1", std::nullopt, kNow},
        CheckpointReference{"cp-2", CheckpointKind::kContentSnapshot, "l2", std::nullopt, kNow}};
    rw.resume.lastCheckpointId = "cp-2";
    StoredTask ro = stored("t2", TaskState::kRunning);

    EXPECT_EQ(admit_executor_running(view_of(ro), check, kNow).error(),
              "EXECUTOR_RUNNING_REQUIRES_READY current=Running");
    StoredTask ready = stored("t3", TaskState::kReady);
    ASSERT_TRUE(admit_executor_running(view_of(ready), check, kNow));
    // Shows that the capabilities handed to the grant check are those the task itself requested.
    EXPECT_EQ(grant.asked, std::vector<std::string>{"repository.read"});

    // Read-only success.
    EXPECT_EQ(admit_read_only_success(view_of(rw), check, kNow).error(),
              "EXECUTOR_SUCCESS_REQUIRES_READ_ONLY_CAPABILITIES expected=repository.read-only");
    EXPECT_EQ(admit_read_only_success(view_of(ready), check, kNow).error(),
              "EXECUTOR_SUCCESS_REQUIRES_RUNNING current=Ready");
    auto ro_ok = admit_read_only_success(view_of(ro), check, kNow);
    ASSERT_TRUE(ro_ok);
    EXPECT_EQ(ro_ok->target, TaskState::kSucceeded);

    // Checkpointed success: exact capabilities, the latest checkpoint only.
    EXPECT_EQ(admit_checkpointed_success(view_of(ro), check, "cp-1", kNow).error(),
              "EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_EXACT_RW_CAPABILITIES");
    // cp-1 is attached to the task but is older than cp-2, so being attached is not enough. In the
    // next two calls a blank inside the id is refused as a bad character, while blanks around it
    // are trimmed.
    EXPECT_EQ(admit_checkpointed_success(view_of(rw), check, "cp-1", kNow).error(),
              "EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_LATEST_ATTACHED_CHECKPOINT");
    EXPECT_EQ(admit_checkpointed_success(view_of(rw), check, "cp 2", kNow).error(),
              "checkpointId contains unsupported characters");
    ASSERT_TRUE(admit_checkpointed_success(view_of(rw), check, " cp-2 ", kNow));
    EXPECT_EQ(grant.asked, (std::vector<std::string>{"repository.read", "repository.write"}));

    // Mutation pause: a captured checkpoint's prefix, no grant test.
    for (const char* bad : {"CP-1", "cp", "x-cp-1"}) {
        // The prefix must be exactly cp- at the start: the three inputs fail on upper case, a
        // missing hyphen and leading text.
        EXPECT_EQ(admit_mutation_pause(view_of(rw), bad, kNow).error(),
                  "EXECUTOR_MUTATION_PAUSE_REQUIRES_PHYSICAL_CHECKPOINT")
            << bad;
    }
    // cp-9 is not among the checkpoints attached to rw, yet the pause is admitted. Unlike success
    // and resume, this road does not compare the id with the latest attached checkpoint.
    auto pause = admit_mutation_pause(view_of(rw), "  cp-9  ", kNow);
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->target, TaskState::kPaused);
    EXPECT_EQ(admit_mutation_pause(view_of(ready), "cp-1", kNow).error(),
              "EXECUTOR_MUTATION_PAUSE_REQUIRES_RUNNING current=Ready");

    // Checkpointed resume.
    StoredTask paused = rw;
    paused.state = TaskState::kPaused;
    paused.resume.resumeRequired = true;
    EXPECT_EQ(admit_checkpointed_resume(view_of(paused), check, "cp-1", kNow).error(),
              "CHECKPOINTED_RESUME_REQUIRES_LATEST_ATTACHED_CHECKPOINT");
    auto resume = admit_checkpointed_resume(view_of(paused), check, "cp-2", kNow);
    ASSERT_TRUE(resume);
    // Resume leads to Ready and not straight to Running, so the task still has to pass
    // admit_executor_running, with its own grant check, before it runs again.
    EXPECT_EQ(resume->target, TaskState::kReady);
    // The task is still Paused here, so the refusal reads oddly as requiring Paused with
    // current=Paused. The same text covers both a wrong state and a resume flag that is not set.
    paused.resume.resumeRequired = false;
    EXPECT_EQ(admit_checkpointed_resume(view_of(paused), check, "cp-2", kNow).error(),
              "CHECKPOINTED_RESUME_REQUIRES_PAUSED current=Paused");

    grant.refusal = "verified active grant expired before task transition admission";
    EXPECT_EQ(admit_executor_running(view_of(ready), check, kNow).error(), *grant.refusal);
}

TEST(TaskAdmission, ReadySessionWindow) {
    GrantProbe grant;
    auto check = grant.check();
    StoredTask task = stored("t1", TaskState::kReady);
    task.revision = 4;
    const TaskView view = view_of(task);
    EXPECT_EQ(admit_ready_task_session(view, 4, check, 0).error(),
              "Ready-task session admission timestamp must be non-zero");
    // The caller's revision must equal the one in the view, 4, so a session cannot start from a
    // stale reading of the task.
    EXPECT_EQ(admit_ready_task_session(view, 3, check, kNow).error(),
              "TASK_REVISION_CONFLICT expected=3 actual=4");
    EXPECT_EQ(admit_ready_task_session(view_of(stored("t2")), 1, check, kNow).error(),
              "EXECUTOR_SESSION_REQUIRES_READY");
    auto admission = admit_ready_task_session(view, 4, check, kNow);
    ASSERT_TRUE(admission);
    // The probe returns no grant details, so the grant id and revision in the admission come from
    // the task view.
    EXPECT_EQ(admission->grantId, "grant-1");
    EXPECT_EQ(admission->grantRevision, 2u);
    EXPECT_EQ(admission->expiresUnix, kNow + 10);
}

TEST(TaskCancelRequest, FromLiveStatesOnceAndNeverFromTerminal) {
    StoreWithTask fixture(stored("t1", TaskState::kRunning));
    // Set directly in the loaded document so that the check further down can tell whether a cancel
    // request keeps the heartbeat. It does, whereas a pause clears it.
    fixture.store.document.records.at("t1").resume.lastHeartbeatUnix = kNow - 5;
    auto first = request_task_cancel(fixture.store, "t1", 1, kNow);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->state, TaskState::kCancelRequested);
    EXPECT_EQ(first->revision, 2u);
    EXPECT_EQ(first->cancelRequestedUnix, kNow);
    EXPECT_TRUE(first->resume.resumeRequired);
    EXPECT_EQ(first->resume.lastPauseReason, "CANCEL_REQUESTED");
    EXPECT_EQ(first->resume.lastHeartbeatUnix, kNow - 5);
    const auto generation = fixture.store.document.generation;
    // Repeating the request succeeds without doing anything. The view is the same, including the
    // first request time of kNow, and the generation stays put, so nothing was committed.
    auto second = request_task_cancel(fixture.store, "t1", 2, kNow + 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(fixture.store.document.generation, generation);

    StoreWithTask done(stored("t2", TaskState::kSucceeded));
    EXPECT_EQ(request_task_cancel(done.store, "t2", 1, kNow).error(),
              "terminal tasks cannot request cancellation");
    // The task is terminal and the revision is wrong as well. The answer is the conflict, which
    // fixes the order: revision first, then state.
    EXPECT_EQ(request_task_cancel(done.store, "t2", 5, kNow).error(),
              "REVISION_CONFLICT expected=5 actual=1");
    EXPECT_EQ(request_task_cancel(done.store, "nope", 1, kNow).error(), "task was not found");
}

TEST(TaskCheckpointAttach, LimitBeforeDuplicateAndAnyState) {
    // A canceled task is used on purpose, since attaching must work even in a terminal state.
    StoreWithTask fixture(stored("t1", TaskState::kCanceled));
    std::uint64_t revision = 1;
    for (int i = 1; i <= 64; ++i) {
        CheckpointReference reference{"cp-" + std::to_string(i), CheckpointKind::kGitCommit, "loc",
                                      std::nullopt, kNow};
        auto attached = attach_task_checkpoint(fixture.store, "t1", revision, reference, kNow);
        ASSERT_TRUE(attached) << i << ": " << attached.error();
        // Each attachment raises the revision by one, so the next call must quote the new value.
        // After 64 of them, revision 1 has become 65.
        revision = attached->revision;
        EXPECT_EQ(attached->resume.lastCheckpointId, reference.checkpointId);
    }
    EXPECT_EQ(revision, 65u);
    // The 65th answers with the limit even when its id repeats one attached.
    CheckpointReference again{"cp-1", CheckpointKind::kGitCommit, "loc", std::nullopt, kNow};
    EXPECT_EQ(attach_task_checkpoint(fixture.store, "t1", revision, again, kNow).error(),
              "task reached the 64-checkpoint reference limit");
    EXPECT_EQ(fixture.view().revision, 65u);

    StoreWithTask other(stored("t2"));
    CheckpointReference first{"cp-a", CheckpointKind::kContentSnapshot, "one", std::nullopt, 1};
    ASSERT_TRUE(attach_task_checkpoint(other.store, "t2", 1, first, kNow));
    // Kind, location, hash and time all differ from the first reference, so the repeated id alone
    // causes the refusal.
    CheckpointReference same_id{"cp-a", CheckpointKind::kPatchBundle, "two", std::string(64, 'a'),
                                2};
    EXPECT_EQ(attach_task_checkpoint(other.store, "t2", 2, same_id, kNow).error(),
              "checkpointId already exists on this task");
    // The id is new and the digest is one character short of 64, which leaves the hash as the
    // reason. Revision 2 still fits because the refused duplicate before it did not raise it.
    CheckpointReference bad_hash{"cp-b", CheckpointKind::kPatchBundle, "two", std::string(63, 'a'),
                                 2};
    EXPECT_EQ(attach_task_checkpoint(other.store, "t2", 2, bad_hash, kNow).error(),
              "checkpoint evidenceHash must be a 64-character hexadecimal digest");
}

TEST(TaskLifecyclePolicy, ConstantDocument) {
    // Compares the serialized text, so key order and spacing count as well as the values. The ten
    // seconds stated here must agree with the kNow + 10 expiry checked in the permit tests.
    EXPECT_EQ(describe_lifecycle_policy().dump(),
              R"({"actions":["AWAIT_APPROVAL","ADMIT_READY","PAUSE_READY","ACKNOWLEDGE_CANCEL"],)"
              R"("executorOwnedStates":["RUNNING","SUCCEEDED","FAILED"],)"
              R"("genericTransitionExposed":false,"permitTtlSeconds":10,)"
              R"("taskExecutionExposed":false})");
}

}  // namespace
}  // namespace kelvra
