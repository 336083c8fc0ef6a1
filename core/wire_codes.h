/*
 * Names the text codes that the Core's answers carry, with no logic or state of its own. Codes
 * shared by several families come first, and the rest stand under the source file that answers
 * them. A method passes a constant straight to core_error, or hands it to a helper such as
 * string_param or task_store_error as the code for its own failure. Each constant is an inline
 * constexpr array, so the program holds one copy that lives to its end and a pointer to it stays
 * valid. Some texts begin with the whole of another code, so a comparison must cover the full
 * string.
 */
#pragma once
// Every code the Core answers, written once: a method family answers with
// these names, a client reads the text on the right. The families map library
// error kinds to codes (core/method_support.h lists the codes kinds decide);
// a code is never derived from an error's words.

namespace kelvra::wire {

// answered by several families
inline constexpr char kAuditWriteFailed[] = "AUDIT_WRITE_FAILED";
// The Core had no file descriptor left for the step: its own failure, never
// a state of what the call names.
inline constexpr char kCoreOutOfDescriptors[] = "CORE_OUT_OF_DESCRIPTORS";
inline constexpr char kExecutorSessionDurableStateMismatch[] =
    "EXECUTOR_SESSION_DURABLE_STATE_MISMATCH";
inline constexpr char kExecutorSessionVerifyFailed[] = "EXECUTOR_SESSION_VERIFY_FAILED";
// Not what task.create answers for a grant it cannot bind: that method also accepts a pending
// grant and has the wider GRANT_NOT_USABLE for the rest.
inline constexpr char kGrantNotActive[] = "GRANT_NOT_ACTIVE";
// task.create answers this when the draft names another revision than the grant has, for example 3
// against 4. The message is built from both numbers, and no task is stored.
inline constexpr char kGrantRevisionConflict[] = "GRANT_REVISION_CONFLICT";
// Concerns the id alone. A checkpoint member that is missing or cannot be read in
// task.checkpoint.attach is answered with INVALID_CHECKPOINT instead.
inline constexpr char kInvalidCheckpointId[] = "INVALID_CHECKPOINT_ID";
inline constexpr char kInvalidGrantId[] = "INVALID_GRANT_ID";
// task.get hands this to string_param as the code for a taskId it cannot read. It speaks of the
// parameter, before any lookup; TASK_NOT_FOUND is a separate code.
inline constexpr char kInvalidTaskId[] = "INVALID_TASK_ID";
inline constexpr char kInvalidTaskRevision[] = "INVALID_TASK_REVISION";
inline constexpr char kInvalidWorkspaceGrant[] = "INVALID_WORKSPACE_GRANT";
inline constexpr char kTaskCapabilityNotGranted[] = "TASK_CAPABILITY_NOT_GRANTED";
inline constexpr char kTaskRevisionConflict[] = "TASK_REVISION_CONFLICT";

// approval_methods.cpp
inline constexpr char kApprovalChallengeFailed[] = "APPROVAL_CHALLENGE_FAILED";
inline constexpr char kApprovalConfirmDenied[] = "APPROVAL_CONFIRM_DENIED";
inline constexpr char kGrantAlreadyRevoked[] = "GRANT_ALREADY_REVOKED";
inline constexpr char kGrantMutationFailed[] = "GRANT_MUTATION_FAILED";
inline constexpr char kGrantNotPending[] = "GRANT_NOT_PENDING";
inline constexpr char kInvalidApprovalAction[] = "INVALID_APPROVAL_ACTION";
inline constexpr char kInvalidApprovalChallenge[] = "INVALID_APPROVAL_CHALLENGE";
inline constexpr char kInvalidApprovalConfirmation[] = "INVALID_APPROVAL_CONFIRMATION";
inline constexpr char kInvalidGrantRevision[] = "INVALID_GRANT_REVISION";

// checkpoint_methods.cpp
inline constexpr char kCheckpointCreateFailed[] = "CHECKPOINT_CREATE_FAILED";
// The disk, create and input codes of this group each have a twin with SAFETY in the restore
// group, so a client can tell which checkpoint the failure concerns.
inline constexpr char kCheckpointDiskDenied[] = "CHECKPOINT_DISK_DENIED";
inline constexpr char kCheckpointInputInvalid[] = "CHECKPOINT_INPUT_INVALID";
inline constexpr char kCheckpointPathDenied[] = "CHECKPOINT_PATH_DENIED";
inline constexpr char kCheckpointPathUnresolved[] = "CHECKPOINT_PATH_UNRESOLVED";
// Easily confused with CHECKPOINT_ATTACH_FAILED, which is the one task.checkpoint.attach passes on
// for a failed store call. The two texts are not interchangeable.
inline constexpr char kCheckpointReferenceAttachFailed[] = "CHECKPOINT_REFERENCE_ATTACH_FAILED";
inline constexpr char kInvalidCheckpointPaths[] = "INVALID_CHECKPOINT_PATHS";
inline constexpr char kTaskStateNotCheckpointable[] = "TASK_STATE_NOT_CHECKPOINTABLE";

// checkpoint_restore.cpp
inline constexpr char kCheckpointRestoreFailed[] = "CHECKPOINT_RESTORE_FAILED";
// Extends CHECKPOINT_RESTORE_FAILED, so a client that tests only the start of the text would take
// the two for one and lose the news that the restore was rolled back.
inline constexpr char kCheckpointRestoreFailedRolledBack[] =
    "CHECKPOINT_RESTORE_FAILED_ROLLED_BACK";
inline constexpr char kCheckpointRestorePathDenied[] = "CHECKPOINT_RESTORE_PATH_DENIED";
inline constexpr char kCheckpointRestorePathUnresolved[] = "CHECKPOINT_RESTORE_PATH_UNRESOLVED";
// Breaks the pattern of the executor codes, which append ROLLBACK_FAILED after the failed step:
// here the text has no FAILED after RESTORE. A client therefore cannot form this code by adding a
// suffix to CHECKPOINT_RESTORE_FAILED.
inline constexpr char kCheckpointRestoreRollbackFailed[] = "CHECKPOINT_RESTORE_ROLLBACK_FAILED";
inline constexpr char kCheckpointRestoreTargetInvalid[] = "CHECKPOINT_RESTORE_TARGET_INVALID";
inline constexpr char kCheckpointSafetyAttachFailed[] = "CHECKPOINT_SAFETY_ATTACH_FAILED";
inline constexpr char kCheckpointSafetyCreateFailed[] = "CHECKPOINT_SAFETY_CREATE_FAILED";
inline constexpr char kCheckpointSafetyDiskDenied[] = "CHECKPOINT_SAFETY_DISK_DENIED";
inline constexpr char kCheckpointSafetyInputInvalid[] = "CHECKPOINT_SAFETY_INPUT_INVALID";
inline constexpr char kTaskStateNotRestorable[] = "TASK_STATE_NOT_RESTORABLE";
inline constexpr char kWorkspaceRootInvalid[] = "WORKSPACE_ROOT_INVALID";

// checkpoint_steps.cpp
inline constexpr char kCheckpointGrantBindingMismatch[] = "CHECKPOINT_GRANT_BINDING_MISMATCH";
inline constexpr char kCheckpointReferenceMismatch[] = "CHECKPOINT_REFERENCE_MISMATCH";
// Distinct from TASK_NOT_FOUND, although it ends in the same words; a search for the shorter text
// would match both.
inline constexpr char kCheckpointTaskNotFound[] = "CHECKPOINT_TASK_NOT_FOUND";
inline constexpr char kCheckpointVerifyFailed[] = "CHECKPOINT_VERIFY_FAILED";

// refusal_recorder.cpp
inline constexpr char kUnauthorized[] = "UNAUTHORIZED";

// config_methods.cpp
inline constexpr char kInvalidConfig[] = "INVALID_CONFIG";

// connection_handler.cpp
inline constexpr char kEmptyRequest[] = "EMPTY_REQUEST";
inline constexpr char kInvalidRequest[] = "INVALID_REQUEST";
inline constexpr char kReadFailed[] = "READ_FAILED";

// executor_context_methods.cpp
inline constexpr char kExecutorSearchFailed[] = "EXECUTOR_SEARCH_FAILED";
inline constexpr char kInvalidExecutorGitMode[] = "INVALID_EXECUTOR_GIT_MODE";
inline constexpr char kInvalidExecutorReadPath[] = "INVALID_EXECUTOR_READ_PATH";
inline constexpr char kInvalidExecutorSearchQuery[] = "INVALID_EXECUTOR_SEARCH_QUERY";

// executor_mutation_methods.cpp
inline constexpr char kAuditWriteFailedRollbackFailed[] = "AUDIT_WRITE_FAILED_ROLLBACK_FAILED";
// Forms a pair with the code above: the same failed audit write, told apart by whether the
// rollback worked. Both begin with the shared AUDIT_WRITE_FAILED, which says nothing about a
// rollback.
inline constexpr char kAuditWriteFailedRolledBack[] = "AUDIT_WRITE_FAILED_ROLLED_BACK";
// Three steps in this group have such a pair of codes: the audit write, the checkpoint attach and
// the pause. A new step that can be rolled back needs both texts, or the client cannot tell which
// state it was left in.
inline constexpr char kExecutorMutationCheckpointAttachFailedRollbackFailed[] =
    "EXECUTOR_MUTATION_CHECKPOINT_ATTACH_FAILED_ROLLBACK_FAILED";
inline constexpr char kExecutorMutationCheckpointAttachFailedRolledBack[] =
    "EXECUTOR_MUTATION_CHECKPOINT_ATTACH_FAILED_ROLLED_BACK";
inline constexpr char kExecutorMutationCheckpointFailed[] = "EXECUTOR_MUTATION_CHECKPOINT_FAILED";
inline constexpr char kExecutorMutationCheckpointNotVerified[] =
    "EXECUTOR_MUTATION_CHECKPOINT_NOT_VERIFIED";
inline constexpr char kExecutorMutationGrantDenied[] = "EXECUTOR_MUTATION_GRANT_DENIED";
inline constexpr char kExecutorMutationNoChange[] = "EXECUTOR_MUTATION_NO_CHANGE";
inline constexpr char kExecutorMutationPathMismatch[] = "EXECUTOR_MUTATION_PATH_MISMATCH";
inline constexpr char kExecutorMutationPathUnresolved[] = "EXECUTOR_MUTATION_PATH_UNRESOLVED";
inline constexpr char kExecutorMutationPauseDenied[] = "EXECUTOR_MUTATION_PAUSE_DENIED";
inline constexpr char kExecutorMutationPauseFailedRollbackFailed[] =
    "EXECUTOR_MUTATION_PAUSE_FAILED_ROLLBACK_FAILED";
inline constexpr char kExecutorMutationPauseFailedRolledBack[] =
    "EXECUTOR_MUTATION_PAUSE_FAILED_ROLLED_BACK";
inline constexpr char kExecutorMutationReadFailed[] = "EXECUTOR_MUTATION_READ_FAILED";
// The same demand has a code of its own for mutation, for checkpointed success and for resume, so
// the code alone names the operation that was refused.
inline constexpr char kExecutorMutationRequiresExactRwCapabilities[] =
    "EXECUTOR_MUTATION_REQUIRES_EXACT_RW_CAPABILITIES";
inline constexpr char kExecutorMutationTargetInvalid[] = "EXECUTOR_MUTATION_TARGET_INVALID";
inline constexpr char kExecutorMutationTargetLimit[] = "EXECUTOR_MUTATION_TARGET_LIMIT";
inline constexpr char kExecutorMutationTargetNotText[] = "EXECUTOR_MUTATION_TARGET_NOT_TEXT";
inline constexpr char kExecutorMutationWriteDenied[] = "EXECUTOR_MUTATION_WRITE_DENIED";
inline constexpr char kExecutorMutationWriteFailed[] = "EXECUTOR_MUTATION_WRITE_FAILED";
// Begins with the whole of EXECUTOR_SESSION_RELEASE_FAILED from the session group. The added words
// matter to a client, since they place the failure after the mutation rather than before it.
inline constexpr char kExecutorSessionReleaseFailedAfterMutation[] =
    "EXECUTOR_SESSION_RELEASE_FAILED_AFTER_MUTATION";
inline constexpr char kExecutorSingleWriteLimit[] = "EXECUTOR_SINGLE_WRITE_LIMIT";
inline constexpr char kInvalidExecutorWriteContent[] = "INVALID_EXECUTOR_WRITE_CONTENT";
inline constexpr char kInvalidExecutorWritePath[] = "INVALID_EXECUTOR_WRITE_PATH";

// executor_session_methods.cpp
inline constexpr char kAuditWriteFailedResumeRollbackFailed[] =
    "AUDIT_WRITE_FAILED_RESUME_ROLLBACK_FAILED";
// RESUME keeps this pair apart from the mutation pair, which is otherwise worded alike, so an
// audit failure shows which operation was rolled back.
inline constexpr char kAuditWriteFailedResumeRolledBack[] = "AUDIT_WRITE_FAILED_RESUME_ROLLED_BACK";
inline constexpr char kExecutorCancelAckDenied[] = "EXECUTOR_CANCEL_ACK_DENIED";
inline constexpr char kExecutorCancelAckFailed[] = "EXECUTOR_CANCEL_ACK_FAILED";
inline constexpr char kExecutorCancelAckRequiresRequest[] = "EXECUTOR_CANCEL_ACK_REQUIRES_REQUEST";
inline constexpr char kExecutorCheckpointedSuccessAdmissionDenied[] =
    "EXECUTOR_CHECKPOINTED_SUCCESS_ADMISSION_DENIED";
// Checkpointed success and resume each have three checkpoint codes, for a binding mismatch, an
// invalid checkpoint and a required one. A change to one set usually calls for a look at the
// other.
inline constexpr char kExecutorCheckpointedSuccessCheckpointBindingMismatch[] =
    "EXECUTOR_CHECKPOINTED_SUCCESS_CHECKPOINT_BINDING_MISMATCH";
inline constexpr char kExecutorCheckpointedSuccessCheckpointInvalid[] =
    "EXECUTOR_CHECKPOINTED_SUCCESS_CHECKPOINT_INVALID";
inline constexpr char kExecutorCheckpointedSuccessCheckpointRequired[] =
    "EXECUTOR_CHECKPOINTED_SUCCESS_CHECKPOINT_REQUIRED";
inline constexpr char kExecutorCheckpointedSuccessFailed[] = "EXECUTOR_CHECKPOINTED_SUCCESS_FAILED";
inline constexpr char kExecutorCheckpointedSuccessRequiresExactRwCapabilities[] =
    "EXECUTOR_CHECKPOINTED_SUCCESS_REQUIRES_EXACT_RW_CAPABILITIES";
inline constexpr char kExecutorResumeCheckpointBindingMismatch[] =
    "EXECUTOR_RESUME_CHECKPOINT_BINDING_MISMATCH";
inline constexpr char kExecutorResumeCheckpointInvalid[] = "EXECUTOR_RESUME_CHECKPOINT_INVALID";
inline constexpr char kExecutorResumeCheckpointRequired[] = "EXECUTOR_RESUME_CHECKPOINT_REQUIRED";
inline constexpr char kExecutorResumeGrantDenied[] = "EXECUTOR_RESUME_GRANT_DENIED";
inline constexpr char kExecutorResumeReadyDenied[] = "EXECUTOR_RESUME_READY_DENIED";
inline constexpr char kExecutorResumeReadyFailed[] = "EXECUTOR_RESUME_READY_FAILED";
inline constexpr char kExecutorResumeRequiresExactRwCapabilities[] =
    "EXECUTOR_RESUME_REQUIRES_EXACT_RW_CAPABILITIES";
inline constexpr char kExecutorResumeRequiresPaused[] = "EXECUTOR_RESUME_REQUIRES_PAUSED";
inline constexpr char kExecutorResumeSessionAdmissionFailed[] =
    "EXECUTOR_RESUME_SESSION_ADMISSION_FAILED";
// A failed claim during a resume has just the two rollback outcomes here and no plain form;
// EXECUTOR_SESSION_CLAIM_FAILED is the text without a resume.
inline constexpr char kExecutorResumeSessionClaimFailedRollbackFailed[] =
    "EXECUTOR_RESUME_SESSION_CLAIM_FAILED_ROLLBACK_FAILED";
inline constexpr char kExecutorResumeSessionClaimFailedRolledBack[] =
    "EXECUTOR_RESUME_SESSION_CLAIM_FAILED_ROLLED_BACK";
inline constexpr char kExecutorSessionAdmissionDenied[] = "EXECUTOR_SESSION_ADMISSION_DENIED";
inline constexpr char kExecutorSessionClaimFailed[] = "EXECUTOR_SESSION_CLAIM_FAILED";
inline constexpr char kExecutorSessionHeartbeatFailed[] = "EXECUTOR_SESSION_HEARTBEAT_FAILED";
inline constexpr char kExecutorSessionHeartbeatNotReady[] = "EXECUTOR_SESSION_HEARTBEAT_NOT_READY";
inline constexpr char kExecutorSessionObserveFailed[] = "EXECUTOR_SESSION_OBSERVE_FAILED";
inline constexpr char kExecutorSessionReleaseFailed[] = "EXECUTOR_SESSION_RELEASE_FAILED";
inline constexpr char kExecutorSessionRequiresReady[] = "EXECUTOR_SESSION_REQUIRES_READY";
// One of several admission denials that differ by the step named: session, success and
// checkpointed success in this group, running in the lifecycle group.
inline constexpr char kExecutorSuccessAdmissionDenied[] = "EXECUTOR_SUCCESS_ADMISSION_DENIED";
inline constexpr char kExecutorSuccessFailed[] = "EXECUTOR_SUCCESS_FAILED";
inline constexpr char kExecutorSuccessNotReadOnly[] = "EXECUTOR_SUCCESS_NOT_READ_ONLY";
inline constexpr char kExecutorSuccessRequiresRunning[] = "EXECUTOR_SUCCESS_REQUIRES_RUNNING";

// grant_methods.cpp
inline constexpr char kGrantStageFailed[] = "GRANT_STAGE_FAILED";

// guard_methods.cpp
inline constexpr char kInvalidGuardRequest[] = "INVALID_GUARD_REQUEST";

// method_router.cpp
inline constexpr char kMethodNotFound[] = "METHOD_NOT_FOUND";
inline constexpr char kSerializeFailed[] = "SERIALIZE_FAILED";

// method_support.cpp
inline constexpr char kExecutorContextPathDenied[] = "EXECUTOR_CONTEXT_PATH_DENIED";
inline constexpr char kExecutorFileReadFailed[] = "EXECUTOR_FILE_READ_FAILED";
inline constexpr char kExecutorFileReadLimit[] = "EXECUTOR_FILE_READ_LIMIT";
inline constexpr char kExecutorFileReadNotFile[] = "EXECUTOR_FILE_READ_NOT_FILE";
inline constexpr char kExecutorFileReadNotText[] = "EXECUTOR_FILE_READ_NOT_TEXT";
inline constexpr char kExecutorGitOutputLimit[] = "EXECUTOR_GIT_OUTPUT_LIMIT";
inline constexpr char kExecutorGitOutputNotText[] = "EXECUTOR_GIT_OUTPUT_NOT_TEXT";
inline constexpr char kExecutorGitReadFailed[] = "EXECUTOR_GIT_READ_FAILED";
inline constexpr char kExecutorGitRootInvalid[] = "EXECUTOR_GIT_ROOT_INVALID";
inline constexpr char kExecutorGitUnavailable[] = "EXECUTOR_GIT_UNAVAILABLE";
inline constexpr char kExecutorSessionLimitReached[] = "EXECUTOR_SESSION_LIMIT_REACHED";
inline constexpr char kExecutorSessionNotFound[] = "EXECUTOR_SESSION_NOT_FOUND";
inline constexpr char kExecutorSessionOwned[] = "EXECUTOR_SESSION_OWNED";
inline constexpr char kExecutorSessionOwnerMismatch[] = "EXECUTOR_SESSION_OWNER_MISMATCH";
inline constexpr char kExecutorSessionTaskRevisionMismatch[] =
    "EXECUTOR_SESSION_TASK_REVISION_MISMATCH";
// task.create gives look_up_grant_view the words of the message but no code, so the lookup itself
// settles the code. That is why lookup codes are listed under the support file and not under each
// caller.
inline constexpr char kGrantNotFound[] = "GRANT_NOT_FOUND";
inline constexpr char kInvalidExecutorSessionId[] = "INVALID_EXECUTOR_SESSION_ID";
// task.get passes look_up_task no code either, so a missing task is not answered with a code of
// that method's own.
inline constexpr char kTaskNotFound[] = "TASK_NOT_FOUND";

// running_context.cpp
inline constexpr char kExecutorContextGrantDenied[] = "EXECUTOR_CONTEXT_GRANT_DENIED";
inline constexpr char kExecutorContextRequiresRunning[] = "EXECUTOR_CONTEXT_REQUIRES_RUNNING";

// task_lifecycle_methods.cpp
inline constexpr char kExecutorRunningAdmissionDenied[] = "EXECUTOR_RUNNING_ADMISSION_DENIED";
inline constexpr char kExecutorRunningRequiresReady[] = "EXECUTOR_RUNNING_REQUIRES_READY";
inline constexpr char kTaskExecutorRunningFailed[] = "TASK_EXECUTOR_RUNNING_FAILED";
inline constexpr char kTaskTransitionDenied[] = "TASK_TRANSITION_DENIED";
inline constexpr char kTaskTransitionFailed[] = "TASK_TRANSITION_FAILED";

// task_methods.cpp
inline constexpr char kCheckpointAttachFailed[] = "CHECKPOINT_ATTACH_FAILED";
// task.create answers this once the revision has matched and the grant is neither pending nor
// active. A grant with another revision gets GRANT_REVISION_CONFLICT first, whatever its state.
inline constexpr char kGrantNotUsable[] = "GRANT_NOT_USABLE";
// Covers a missing checkpoint member and a reference that cannot be read. It never means that the
// checkpoint does not exist, because the attach method does not look.
inline constexpr char kInvalidCheckpoint[] = "INVALID_CHECKPOINT";
// Answers both a missing task member and a draft that fails to parse; the message tells them
// apart. The text is also the start of INVALID_TASK_ID, INVALID_TASK_REVISION and
// INVALID_TASK_PATCH.
inline constexpr char kInvalidTask[] = "INVALID_TASK";
// Needs a patch that is present but unreadable; an update without a patch member does not lead
// here.
inline constexpr char kInvalidTaskPatch[] = "INVALID_TASK_PATCH";
inline constexpr char kTaskCancelFailed[] = "TASK_CANCEL_FAILED";
// Used for whatever error create_task returns, with the store's own text as the message. Update,
// cancel and attach go through task_store_error instead.
inline constexpr char kTaskCreateFailed[] = "TASK_CREATE_FAILED";
inline constexpr char kTaskUpdateFailed[] = "TASK_UPDATE_FAILED";

}  // namespace kelvra::wire
