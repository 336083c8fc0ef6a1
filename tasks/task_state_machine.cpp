/*
 * Decides when a task may change state, then carries the change out in the store. Admission
 * functions judge a TaskView, in most cases with a grant check, and issue_transition_permit binds
 * the task id, revision, target and a time window into a permit. transition_task checks that
 * permit, tests the move against kLegalTransitions, edits the record inside the store's document
 * and commits it. Cancel requests and checkpoint attachments edit the record without a permit. An
 * edit by any of these three raises the revision, so a permit issued for an earlier revision no
 * longer fits.
 */
#include "tasks/task_state_machine.h"

#include <array>

#include "protocol/saturating.h"

namespace kelvra {
namespace {

// The bit position is the enumerator's value, so DRAFT (0) gives 0x001 and FAILED (8) gives 0x100.
// Nine states fit in 16 bits; reordering TaskState moves the bits and the table rows together.
constexpr std::uint16_t bit(TaskState state) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(state));
}

// Indexed by the current state; no state reaches itself and nothing goes
// back to DRAFT.
constexpr std::array<std::uint16_t, kTaskStateCount> kLegalTransitions = {
    /* DRAFT */ bit(TaskState::kWaitingApproval) | bit(TaskState::kReady) |
        bit(TaskState::kCancelRequested),
    /* WAITING_APPROVAL */ bit(TaskState::kReady) | bit(TaskState::kCancelRequested) |
        bit(TaskState::kFailed),
    /* READY */ bit(TaskState::kRunning) | bit(TaskState::kPaused) |
        bit(TaskState::kCancelRequested) | bit(TaskState::kFailed),
    /* RUNNING */ bit(TaskState::kPaused) | bit(TaskState::kCancelRequested) |
        bit(TaskState::kSucceeded) | bit(TaskState::kFailed),
    /* PAUSED */ bit(TaskState::kReady) | bit(TaskState::kRunning) |
        bit(TaskState::kCancelRequested) | bit(TaskState::kFailed),
    /* CANCEL_REQUESTED */ bit(TaskState::kCanceled) | bit(TaskState::kFailed),
    /* CANCELED */ 0,
    /* SUCCEEDED */ 0,
    /* FAILED */ 0,
};
// Pins the six non-terminal rows to literal masks, so a reordered enumeration or an edited row
// stops the build. DRAFT, for example, has bits 1, 2 and 5: 0x002 + 0x004 + 0x020 = 0x026.
static_assert(kLegalTransitions[0] == 0x026 && kLegalTransitions[1] == 0x124 &&
              kLegalTransitions[2] == 0x138 && kLegalTransitions[3] == 0x1B0 &&
              kLegalTransitions[4] == 0x12C && kLegalTransitions[5] == 0x140);

// One text serves a wrong task id, revision or target and a permit outside its time window; the
// caller cannot tell from it which test failed.
constexpr std::string_view kPermitMismatch =
    "verified task transition does not admit this task change";

struct ActionNames {
    std::string_view json;
    std::string_view display;
};
// Looked up by the numeric value of the action, so the rows must stay in the order of the
// TaskLifecycleAction values.
constexpr std::array<ActionNames, 4> kActionNames = {{
    {"AWAIT_APPROVAL", "AwaitApproval"},
    {"ADMIT_READY", "AdmitReady"},
    {"PAUSE_READY", "PauseReady"},
    {"ACKNOWLEDGE_CANCEL", "AcknowledgeCancel"},
}};

std::string current(const TaskView& task) {
    return std::string(task_state_display_name(task.state));
}

// Puts the task's bound grant id and revision to the caller's check. The capabilities are a
// separate argument because the success admissions ask about a fixed list, while the others pass
// the task's own.
TextResult<void> grant_admits(const GrantAdmissionCheck& grant, const TaskView& task,
                              std::span<const std::string> capabilities, std::uint64_t now) {
    return grant(task.grantBinding.grantId, task.grantBinding.grantRevision, capabilities, now);
}

bool holds_reference(const TaskView& task, std::string_view checkpoint_id) {
    for (const auto& reference : task.checkpointRefs) {
        if (reference.checkpointId == checkpoint_id) return true;
    }
    return false;
}

// The checkpointId, trimmed, must be the latest attached one.
TextResult<bool> is_latest_checkpoint(const TaskView& task, std::string_view checkpoint_id) {
    // An ill-formed id is an error, whereas a well-formed id that is not the latest answers false;
    // callers turn false into their own message.
    auto trimmed = validate_identifier("checkpointId", checkpoint_id);
    if (!trimmed) return std::unexpected(trimmed.error());
    // Both places must agree: the id is the recorded latest one and is also present in
    // checkpointRefs. attach_task_checkpoint writes the two together.
    return task.resume.lastCheckpointId && *task.resume.lastCheckpointId == *trimmed &&
           holds_reference(task, *trimmed);
}

// Looks the task up again after a commit, so the caller gets the stored record as a view instead
// of the reference that was edited. A task that is gone becomes an error with the caller's text.
TextResult<TaskView> read_back(const TaskStore& store, std::string_view task_id,
                               std::string_view missing_text) {
    auto found = find_task(store, task_id);
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return text_error(std::string(missing_text));
    return std::move(**found);
}

}  // namespace

std::string_view task_lifecycle_action_name(TaskLifecycleAction action) {
    return kActionNames[static_cast<std::size_t>(action)].json;
}

std::string_view task_lifecycle_action_display_name(TaskLifecycleAction action) {
    return kActionNames[static_cast<std::size_t>(action)].display;
}

// The state is used directly as an index with no range check, so it must be one of the nine
// enumerators.
std::uint16_t legal_transition_set(TaskState from) {
    return kLegalTransitions[static_cast<std::size_t>(from)];
}

// Tests one bit of the row: PAUSED to READY is 0x12C & 0x004, which is non-zero and legal; READY
// to SUCCEEDED is 0x138 & 0x080, which is 0 and refused.
bool is_legal_task_transition(TaskState from, TaskState to) {
    return (legal_transition_set(from) & bit(to)) != 0;
}

// Checks only the timestamp; state and grant are the admission functions' work, done before they
// call this. The permit is a plain value tied to one revision, and the saturating add keeps a very
// late timestamp from wrapping to an early expiry.
TextResult<TaskTransitionPermit> issue_transition_permit(std::string_view task_id,
                                                         std::uint64_t revision, TaskState target,
                                                         std::uint64_t now) {
    if (now == 0) return text_error("task transition admission timestamp must be non-zero");
    return TaskTransitionPermit{
        .taskId = std::string(task_id),
        .revision = revision,
        .issuedUnix = now,
        .expiresUnix = sat::add(now, kTaskPermitTtlSeconds),
        .target = target,
    };
}

TextResult<TaskTransitionPermit> admit_lifecycle_action(const TaskView& task,
                                                        TaskLifecycleAction action,
                                                        const GrantAdmissionCheck* grant,
                                                        std::uint64_t now) {
    bool admitted = false;
    // A placeholder until the switch sets the real target; it is read only after the action was
    // admitted.
    TaskState target = TaskState::kDraft;
    switch (action) {
        case TaskLifecycleAction::kAwaitApproval:
            admitted = task.state == TaskState::kDraft;
            target = TaskState::kWaitingApproval;
            break;
        case TaskLifecycleAction::kAdmitReady:
            // A paused task that holds a checkpoint resumes only through the
            // checkpointed resume.
            admitted = task.state == TaskState::kDraft ||
                       task.state == TaskState::kWaitingApproval ||
                       (task.state == TaskState::kPaused && !task.resume.lastCheckpointId);
            target = TaskState::kReady;
            break;
        // Covers a task that has not started running. The pause of a running task goes through
        // admit_mutation_pause.
        case TaskLifecycleAction::kPauseReady:
            admitted = task.state == TaskState::kReady;
            target = TaskState::kPaused;
            break;
        case TaskLifecycleAction::kAcknowledgeCancel:
            admitted = task.state == TaskState::kCancelRequested;
            target = TaskState::kCanceled;
            break;
    }
    if (!admitted) {
        return text_error("task lifecycle action " +
                          std::string(task_lifecycle_action_display_name(action)) +
                          " is not admitted from state " + current(task));
    }
    // Only ADMIT_READY consults the grant, so the other three actions may pass a null pointer. The
    // check covers the task's full list of requested capabilities at this moment.
    if (action == TaskLifecycleAction::kAdmitReady) {
        if (grant == nullptr) return text_error("ADMIT_READY requires a verified active grant");
        if (auto admits = grant_admits(*grant, task, task.requestedCapabilities, now); !admits) {
            return std::unexpected(admits.error());
        }
    }
    return issue_transition_permit(task.taskId, task.revision, target, now);
}

// The grant is asked again here even though ADMIT_READY already asked it, because time has passed
// since and the check takes the current time.
AdmissionResult<TaskTransitionPermit> admit_executor_running(const TaskView& task,
                                                             const GrantAdmissionCheck& grant,
                                                             std::uint64_t now) {
    if (task.state != TaskState::kReady) {
        return kinded_error(AdmissionErrorKind::kWrongState,
                            "EXECUTOR_RUNNING_REQUIRES_READY current=" + current(task));
    }
    if (auto admits = grant_admits(grant, task, task.requestedCapabilities, now); !admits) {
        return std::unexpected(admits.error());
    }
    return issue_transition_permit(task.taskId, task.revision, TaskState::kRunning, now);
}

TextResult<TaskTransitionPermit> admit_checkpointed_resume(const TaskView& task,
                                                           const GrantAdmissionCheck& grant,
                                                           std::string_view checkpoint_id,
                                                           std::uint64_t now) {
    // transition_task sets resumeRequired when it pauses a task, so a task paused that way meets
    // both conditions.
    if (task.state != TaskState::kPaused || !task.resume.resumeRequired) {
        return text_error("CHECKPOINTED_RESUME_REQUIRES_PAUSED current=" + current(task));
    }
    auto latest = is_latest_checkpoint(task, checkpoint_id);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) return text_error("CHECKPOINTED_RESUME_REQUIRES_LATEST_ATTACHED_CHECKPOINT");
    if (auto admits = grant_admits(grant, task, task.requestedCapabilities, now); !admits) {
        return std::unexpected(admits.error());
    }
    // The target is READY although the table also allows PAUSED to RUNNING; the task then still
    // has to pass admit_executor_running, with its own grant check.
    return issue_transition_permit(task.taskId, task.revision, TaskState::kReady, now);
}

AdmissionResult<TaskTransitionPermit> admit_read_only_success(const TaskView& task,
                                                              const GrantAdmissionCheck& grant,
                                                              std::uint64_t now) {
    if (task.state != TaskState::kRunning) {
        return kinded_error(AdmissionErrorKind::kWrongState,
                            "EXECUTOR_SUCCESS_REQUIRES_RUNNING current=" + current(task));
    }
    // The list must hold exactly this one entry. A task that also asked for "repository.write" is
    // refused here and has to finish through admit_checkpointed_success.
    if (task.requestedCapabilities.size() != 1 ||
        task.requestedCapabilities[0] != "repository.read") {
        return kinded_error(
            AdmissionErrorKind::kNotReadOnly,
            "EXECUTOR_SUCCESS_REQUIRES_READ_ONLY_CAPABILITIES expected=repository.read-only");
    }
    static const std::array<std::string, 1> kRead = {"repository.read"};
    if (auto admits = grant_admits(grant, task, kRead, now); !admits) {
        return std::unexpected(admits.error());
    }
    return issue_transition_permit(task.taskId, task.revision, TaskState::kSucceeded, now);
}

// Takes no grant, since pausing gives the task no further rights. The checkpoint id is judged by
// its form alone and is not looked up among the attached references.
TextResult<TaskTransitionPermit> admit_mutation_pause(const TaskView& task,
                                                      std::string_view checkpoint_id,
                                                      std::uint64_t now) {
    if (task.state != TaskState::kRunning) {
        return text_error("EXECUTOR_MUTATION_PAUSE_REQUIRES_RUNNING current=" + current(task));
    }
    auto trimmed = validate_identifier("checkpointId", checkpoint_id);
    if (!trimmed) return std::unexpected(trimmed.error());
    // Tested on the trimmed id and case-sensitive: " cp-12 " passes, "CP-12" does not.
    if (!trimmed->starts_with("cp-")) {
        return text_error("EXECUTOR_MUTATION_PAUSE_REQUIRES_PHYSICAL_CHECKPOINT");
    }
    return issue_transition_permit(task.taskId, task.revision, TaskState::kPaused, now);
}

TextResult<TaskTransitionPermit> admit_checkpointed_success(const TaskView& task,
                                                            const GrantAdmissionCheck& grant,
                                                            std::string_view checkpoint_id,
                                                            std::uint64_t now) {
    if (task.state != TaskState::kRunning) {
        return text_error("EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_RUNNING current=" +
                          current(task));
    }
    // Held as std::string objects because the grant check takes a span of strings; static, so they
    // are built once.
    static const std::array<std::string, 2> kReadWrite = {"repository.read", "repository.write"};
    // Compares by position, which relies on the ascending order that normalize_capabilities
    // produces: "repository.read" sorts before "repository.write". The same two entries in reverse
    // order would be refused.
    if (task.requestedCapabilities.size() != 2 || task.requestedCapabilities[0] != kReadWrite[0] ||
        task.requestedCapabilities[1] != kReadWrite[1]) {
        return text_error("EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_EXACT_RW_CAPABILITIES");
    }
    auto latest = is_latest_checkpoint(task, checkpoint_id);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest) {
        return text_error("EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_LATEST_ATTACHED_CHECKPOINT");
    }
    if (auto admits = grant_admits(grant, task, kReadWrite, now); !admits) {
        return std::unexpected(admits.error());
    }
    return issue_transition_permit(task.taskId, task.revision, TaskState::kSucceeded, now);
}

// Admits a session without issuing a transition permit; the task stays READY. The revision is
// compared before the state, so a caller with an outdated view learns of the conflict first.
AdmissionResult<ReadySessionAdmission> admit_ready_task_session(const TaskView& task,
                                                                std::uint64_t expected_revision,
                                                                const GrantAdmissionCheck& grant,
                                                                std::uint64_t now) {
    if (now == 0) return text_error("Ready-task session admission timestamp must be non-zero");
    if (expected_revision != task.revision) {
        return kinded_error(AdmissionErrorKind::kRevisionConflict,
                            "TASK_REVISION_CONFLICT expected=" + std::to_string(expected_revision) +
                                " actual=" + std::to_string(task.revision));
    }
    if (task.state != TaskState::kReady) {
        return kinded_error(AdmissionErrorKind::kWrongState, "EXECUTOR_SESSION_REQUIRES_READY");
    }
    if (auto admits = grant_admits(grant, task, task.requestedCapabilities, now); !admits) {
        return std::unexpected(admits.error());
    }
    // The expected revision equals the task's revision by now. Grant id and grant revision are
    // copied along, so the admission names the exact binding that was checked.
    return ReadySessionAdmission{
        .taskId = task.taskId,
        .grantId = task.grantBinding.grantId,
        .taskRevision = expected_revision,
        .grantRevision = task.grantBinding.grantRevision,
        .issuedUnix = now,
        .expiresUnix = sat::add(now, kTaskPermitTtlSeconds),
    };
}

// Works in a fixed order: permit, record lookup, legality, error code, edits, commit. Each refusal
// before the edits leaves the record as it was.
TaskChangeResult<TaskView> transition_task(TaskStore& store, std::string_view task_id,
                                           std::uint64_t expected_revision, TaskState target,
                                           const TaskTransitionPermit& permit, std::uint64_t now,
                                           std::optional<std::string_view> error_code) {
    auto id = validate_identifier("taskId", task_id);
    if (!id) return std::unexpected(id.error());
    // The permit is judged before the store is read, so a permit that does
    // not fit says so even for a task that does not exist.
    if (permit.taskId != *id || permit.revision != expected_revision || permit.target != target ||
        !(permit.issuedUnix <= now && now < permit.expiresUnix)) {
        return text_error(std::string(kPermitMismatch));
    }
    // Taken before the record is touched, since a later one would already contain the new values;
    // commit_task_change receives it at the end.
    TaskStoreSnapshot snapshot = take_task_snapshot(store, *id);
    auto record = find_task_at_revision(store.document, *id, expected_revision);
    if (!record) return std::unexpected(record.error());
    // A reference into the store's own document, so the assignments below take effect there before
    // the commit.
    StoredTask& task = **record;
    // Still needed after the permit check: a permit carries only the target, and
    // issue_transition_permit does not look at the current state.
    if (!is_legal_task_transition(task.state, target)) {
        return text_error("illegal task transition from " +
                          std::string(task_state_display_name(task.state)) + " to " +
                          std::string(task_state_display_name(target)));
    }
    if (error_code) {
        if (auto code = validate_code_text("errorCode", *error_code); !code) {
            return std::unexpected(code.error());
        }
    }
    task.state = target;
    task.revision = sat::increment(task.revision);
    task.updatedUnix = now;
    // A transition without an error code clears the one left by an earlier transition. The text is
    // stored as given, since validate_code_text hands back no trimmed form.
    task.lastErrorCode =
        error_code ? std::optional<std::string>(std::string(*error_code)) : std::nullopt;
    // Keeps the resume fields in line with the new state. READY changes none of them, so
    // resumeRequired stays true after a resume until RUNNING clears it.
    switch (target) {
        case TaskState::kRunning:
            task.resume.resumeRequired = false;
            task.resume.lastPauseReason.reset();
            task.resume.lastHeartbeatUnix = now;
            break;
        case TaskState::kPaused:
            task.resume.resumeRequired = true;
            task.resume.lastPauseReason = "VERIFIED_RUNTIME_PAUSE";
            task.resume.lastHeartbeatUnix.reset();
            break;
        case TaskState::kCancelRequested:
            task.resume.resumeRequired = true;
            task.cancelRequestedUnix = now;
            break;
        case TaskState::kCanceled:
        case TaskState::kSucceeded:
        case TaskState::kFailed:
            task.resume.resumeRequired = false;
            task.resume.lastHeartbeatUnix.reset();
            task.completedUnix = now;
            break;
        case TaskState::kDraft:
        case TaskState::kWaitingApproval:
        case TaskState::kReady:
            break;
    }
    if (auto committed = commit_task_change(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    return read_back(store, *id, "transitioned task disappeared after commit");
}

// Needs no permit, so cancellation does not depend on an admission or a grant. The task only
// reaches CANCEL_REQUESTED here; ACKNOWLEDGE_CANCEL later admits the step to CANCELED.
TaskChangeResult<TaskView> request_task_cancel(TaskStore& store, std::string_view task_id,
                                               std::uint64_t expected_revision, std::uint64_t now) {
    auto id = validate_identifier("taskId", task_id);
    if (!id) return std::unexpected(id.error());
    TaskStoreSnapshot snapshot = take_task_snapshot(store, *id);
    auto record = find_task_at_revision(store.document, *id, expected_revision);
    if (!record) return std::unexpected(record.error());
    StoredTask& task = **record;
    if (is_terminal_task_state(task.state)) {
        return text_error("terminal tasks cannot request cancellation");
    }
    // A repeated request succeeds without a commit and keeps the first cancelRequestedUnix and the
    // revision.
    if (task.state == TaskState::kCancelRequested) return make_task_view(task);
    // Assigned without consulting the table, which agrees: DRAFT, WAITING_APPROVAL, READY, RUNNING
    // and PAUSED all carry the 0x020 bit.
    task.state = TaskState::kCancelRequested;
    task.cancelRequestedUnix = now;
    task.updatedUnix = now;
    task.revision = sat::increment(task.revision);
    task.resume.resumeRequired = true;
    task.resume.lastPauseReason = "CANCEL_REQUESTED";
    if (auto committed = commit_task_change(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    return read_back(store, *id, "cancel-requested task disappeared after commit");
}

// Leaves the task's state alone but raises its revision: a permit issued at revision 5 no longer
// fits once an attachment makes it 6. Attach first, then ask for admission.
TaskChangeResult<TaskView> attach_task_checkpoint(TaskStore& store, std::string_view task_id,
                                                  std::uint64_t expected_revision,
                                                  const CheckpointReference& reference,
                                                  std::uint64_t now) {
    if (auto valid = validate_checkpoint_reference(reference); !valid) {
        return std::unexpected(valid.error());
    }
    auto id = validate_identifier("taskId", task_id);
    if (!id) return std::unexpected(id.error());
    TaskStoreSnapshot snapshot = take_task_snapshot(store, *id);
    auto record = find_task_at_revision(store.document, *id, expected_revision);
    if (!record) return std::unexpected(record.error());
    StoredTask& task = **record;
    // The limit is tested before the duplicate, so a full task always
    // answers with its limit.
    if (task.checkpointRefs.size() >= kTaskMaxCheckpointRefs) {
        return text_error("task reached the 64-checkpoint reference limit");
    }
    for (const auto& attached : task.checkpointRefs) {
        if (attached.checkpointId == reference.checkpointId) {
            return text_error("checkpointId already exists on this task");
        }
    }
    // From here on a paused task is refused by ADMIT_READY and must use admit_checkpointed_resume
    // with this id.
    task.resume.lastCheckpointId = reference.checkpointId;
    task.checkpointRefs.push_back(reference);
    task.revision = sat::increment(task.revision);
    task.updatedUnix = now;
    if (auto committed = commit_task_change(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    return read_back(store, *id, "checkpointed task disappeared after commit");
}

nlohmann::json describe_lifecycle_policy() {
    nlohmann::json policy = nlohmann::json::object();
    // These strings repeat the JSON names in kActionNames, so a renamed or added action has to be
    // changed in both places.
    policy["actions"] = {"AWAIT_APPROVAL", "ADMIT_READY", "PAUSE_READY", "ACKNOWLEDGE_CANCEL"};
    policy["executorOwnedStates"] = {"RUNNING", "SUCCEEDED", "FAILED"};
    policy["genericTransitionExposed"] = false;
    policy["permitTtlSeconds"] = kTaskPermitTtlSeconds;
    policy["taskExecutionExposed"] = false;
    return policy;
}

}  // namespace kelvra
