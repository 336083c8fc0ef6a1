/*
 * Decides whether a stored checkpoint may be written back over its workspace files, and carries
 * the restore out once the owner's proof is at hand. The preflight turns a checkpoint id into the
 * task, the checkpoint summary, a canonical root and one target for each recorded file. The
 * restore begins by running that preflight again, so it works from current state and not from what
 * held when approval was asked for. It then captures the same targets as a safety checkpoint,
 * attaches that to the task, and only afterwards starts the transaction that replaces files. That
 * order must stay, since the transaction is given the safety checkpoint's id and the task revision
 * that the attach returned.
 */
#include "core/checkpoint_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/restore_apply.h"
#include "core/audit_journal.h"
#include "core/checkpoint_steps.h"
#include "core/core_log.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/resource_governor.h"
#include "core/wire_codes.h"
#include "guard/guard_evaluation.h"
#include "protocol/text.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

// Zero and negative clock values become 0. A plain cast would turn -1 into 18446744073709551615, a
// time in the far future.
uint64_t clock_now(Env& env) {
    const int64_t now = env.now_unix();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// Grant and task are taken from the checkpoint passed in. The restore passes the source checkpoint
// for each event, even those about the safety checkpoint, so the evidence text has to tell them
// apart.
AuditEvent restore_event(std::string_view type, AuditDecision decision, std::string_view reason,
                         std::string_view operation, std::string_view capability,
                         const VerifiedCheckpointSummary& checkpoint, std::string_view evidence) {
    return new_audit_event(type, decision, reason, operation, capability, checkpoint.grantId,
                           checkpoint.taskId, evidence);
}

}  // namespace

// Checks run from the stored records to the live files: task state and capabilities, the binding,
// the grant, then each target on disk. A single unfit target refuses the whole checkpoint, so a
// returned reference has a target for every recorded file. The expected revision matters only in
// kRestore mode.
CoreResult<VerifiedCheckpointReference> verify_checkpoint_reference(
    MethodCall& call, const std::string& checkpoint_id, CheckpointReferenceMode mode,
    uint64_t expected_task_revision, uint64_t now) {
    Env& env = call.env();
    const CoreState& state = call.state();
    TRY_ASSIGN(loaded, load_checkpoint_with_task(env, state, checkpoint_id));
    const TaskView& task = loaded.task;
    const VerifiedCheckpointSummary& summary = loaded.checkpoint;
    // An approval given for revision 5 does not carry over to revision 6. In kPreflight mode the
    // number is not looked at.
    if (mode == CheckpointReferenceMode::kRestore && task.revision != expected_task_revision) {
        return core_error(
            wire::kTaskRevisionConflict,
            binds_revision_text("restore approval", "task", expected_task_revision, task.revision));
    }
    if (!checkpoint_allowed_in(task.state)) {
        return core_error(wire::kTaskStateNotRestorable,
                          "task state is not eligible for checkpoint restore");
    }
    // Both are needed because a restore first reads the present files into a safety checkpoint and
    // then overwrites them.
    if (!requests_capability(task, "repository.read") ||
        !requests_capability(task, "repository.write")) {
        return core_error(wire::kTaskCapabilityNotGranted,
                          "checkpoint restore requires repository.read and repository.write");
    }
    // Once this passes, the task and the checkpoint name the same grant at the same revision, so
    // the summary's grant fields can stand for the task's below.
    TRY(require_checkpoint_binding(summary, task));
    TRY_ASSIGN(view, look_up_grant_view(state, summary.grantId, now, "bound grant was not found"));
    // A newer grant revision is refused even if it is active, because the checkpoint was captured
    // under the recorded one.
    if (view.revision != summary.grantRevision) {
        return core_error(
            wire::kGrantRevisionConflict,
            binds_revision_text("checkpoint", "grant", summary.grantRevision, view.revision));
    }
    if (view.state != GrantViewState::kActive) {
        return core_error(wire::kGrantNotActive,
                          "checkpoint restore requires the exact active grant revision");
    }
    // The root is resolved now, from the grant as it stands. The safety checkpoint and the restore
    // transaction both use this result.
    auto root = env.canonical_path(view.grant.root);
    if (!root) {
        return std::unexpected(system_failure(root.error(), wire::kWorkspaceRootInvalid,
                                              system_error_text(root.error())));
    }

    // This moves the contents out of loaded, to which task and summary still refer. Below this
    // point the checkpoint must be read through out; view is separate and stays usable.
    VerifiedCheckpointReference out{.task = std::move(loaded.task),
                                    .checkpoint = std::move(loaded.checkpoint),
                                    .canonicalRoot = std::move(*root),
                                    .targets = {}};
    // Keyed by device and inode because inode numbers repeat across file systems, while two hard
    // links have different paths but share one pair. The value is the first path seen, kept for
    // the error text.
    std::map<std::pair<dev_t, ino_t>, std::string> seen;
    for (const VerifiedCheckpointFile& file : out.checkpoint.files) {
        GuardEvaluationRequest ask{.operation = "checkpoint_restore",
                                   .capability = "repository.write",
                                   .access = AccessMode::kWrite,
                                   .requestedPath = file.relativePath,
                                   .branch = std::nullopt,
                                   .checkpointPresent = true,
                                   .workspace = view.grant};
        const GuardDecision decision = evaluate_guard_request(ask, now, env);
        // The test is on the approval class and not on admitted: a decision of any other class is
        // refused, since this write is meant to rest on the owner's explicit approval.
        if (decision.approvalClass != ApprovalClass::kExplicitApproval) {
            return std::unexpected(guard_refusal(decision, wire::kCheckpointRestorePathDenied));
        }
        if (!decision.canonicalTarget) {
            return core_error(wire::kCheckpointRestorePathUnresolved,
                              "Guard did not return a canonical restore target");
        }
        const std::string& target = *decision.canonicalTarget;
        // lstat does not follow a link in the last path component, so a symbolic link at the
        // target shows up as a link and fails the regular-file test below. A file deleted since
        // the capture is refused here, not created anew.
        auto st = env.lstat(target);
        if (!st) {
            return core_error(
                wire::kCheckpointRestoreTargetInvalid,
                "restore target must already exist: " + system_error_text(st.error()));
        }
        if (!S_ISREG(st->st_mode)) {
            return core_error(wire::kCheckpointRestoreTargetInvalid,
                              "Step 3C2 restores existing regular files only");
        }
        // Two recorded paths that lead to one file would each get the
        // other's content.
        if (const auto [at, fresh] =
                seen.emplace(std::pair{st->st_dev, st->st_ino}, file.relativePath);
            !fresh) {
            return core_error(wire::kCheckpointRestoreTargetInvalid,
                              "restore targets " + at->second + " and " + file.relativePath +
                                  " are the same file");
        }
        // The hidden temporary and backup names add to the file name; one
        // that cannot be made would fail the restore halfway.
        const std::size_t slash = target.rfind('/');
        // For "/work/src/a.txt" the slash is at 9 and the name tested is "a.txt". With no slash,
        // rfind gives npos, and adding 1 wraps to 0, so the whole string is tested.
        if (!restore_temp_name_fits(std::string_view(target).substr(slash + 1))) {
            return core_error(wire::kCheckpointRestoreTargetInvalid,
                              std::string(kRestoreTempNameTooLong));
        }
        out.targets.push_back({file.relativePath, target});
    }
    return out;
}

// A failure leaves the earlier steps in place: audit records stay, and so do the safety checkpoint
// and its attachment once made. The proof is handed to the transaction's callback and is not
// consumed by the steps before it.
CoreResult<nlohmann::json> run_checkpoint_restore(MethodCall& call, OwnerApprovalProof& proof,
                                                  uint64_t now) {
    Env& env = call.env();
    CoreState& state = call.state();
    // Copied up front, so that the later steps do not depend on the proof after it has been
    // consumed.
    const uint64_t approved = proof.subject_revision;
    auto reference = verify_checkpoint_reference(call, proof.subject_id,
                                                 CheckpointReferenceMode::kRestore, approved, now);
    if (!reference) return std::unexpected(reference.error());
    const VerifiedCheckpointSummary& source = reference->checkpoint;
    // For outcomes that are already settled: callers log a failed append and still give the answer
    // they had. The record helper below is for steps not yet taken, where a failure stops the
    // restore.
    const auto append = [&](AuditEvent event, uint64_t at) {
        return append_audit_record(state.audit_journal, std::move(event), at);
    };
    const auto record = [&](AuditEvent event, uint64_t at) {
        return record_before_change(state.audit_journal, std::move(event), at);
    };

    TRY(record(restore_event("OWNER_APPROVAL_VERIFIED", AuditDecision::kAllow,
                             "CHECKPOINT_RESTORE_AUTHORIZED", "checkpoint_restore",
                             "repository.write", source, proof.proof_id),
               now));

    // Refused here, before the safety checkpoint spends a slot of the store
    // or records files that an open transaction would still change.
    const RestoreNote recovery_note = [&](std::string_view line) {
        log_event(env, kTagRecovery, line);
    };
    // The room check runs only if the first step succeeded, and it reuses the same result, so
    // either failure takes the one refusal path below.
    auto ready = finish_before_restore(env, state.checkpoint_root, recovery_note);
    if (ready) ready = check_restore_transaction_room(env, state.checkpoint_root);
    if (!ready) {
        // If the denial cannot be journalled, that is only logged; the caller still learns why the
        // restore was refused.
        if (auto appended = append(restore_event("CHECKPOINT_RESTORE_DENIED", AuditDecision::kDeny,
                                                 "RESTORE_NOT_COMMITTED", "checkpoint_restore",
                                                 "repository.write", source, ready.error()),
                                   now);
            !appended) {
            log_event(env, kTagAuditWriteFailed, "while recording refused checkpoint restore");
        }
        return core_error(wire::kCheckpointRestoreFailed, ready.error());
    }

    // The revision here equals the approved one, because the kRestore preflight has just compared
    // them.
    CheckpointRequest safety_request{.taskId = reference->task.taskId,
                                     .taskRevision = reference->task.revision,
                                     .grantId = source.grantId,
                                     .grantRevision = source.grantRevision,
                                     .files = {},
                                     .workspaceRoot = reference->canonicalRoot};
    // These are exactly the files the restore will replace, so the safety checkpoint covers their
    // content from before the change.
    for (const RestoreTarget& target : reference->targets) {
        safety_request.files.push_back({target.relativePath, target.canonicalTarget});
    }
    // The request names the live targets, so the figure concerns the safety copy, not the content
    // to be restored.
    auto projected = project_checkpoint_bytes(env, safety_request);
    if (!projected) return core_error(wire::kCheckpointSafetyInputInvalid, projected.error());
    TRY(admit_checkpoint_bytes(
        env, state, *projected, wire::kCheckpointSafetyDiskDenied,
        "managed storage cap would be exceeded by the pre-restore safety checkpoint",
        "managed volume free-space reserve would be violated by the safety checkpoint"));

    // The evidence changes along the way: the source hash here, then the safety checkpoint's hash,
    // then its id, and the transaction id once committed. Together they link the entries of one
    // restore.
    TRY(record(restore_event("CHECKPOINT_RESTORE_REQUESTED", AuditDecision::kRecord,
                             "PRE_RESTORE_SAFETY_REQUIRED", "checkpoint_restore",
                             "repository.write", source, source.evidenceHash),
               now));
    auto safety = create_checkpoint(env, state.checkpoint_root, safety_request, now);
    if (!safety) return core_error(wire::kCheckpointSafetyCreateFailed, safety.error());
    TRY(record(restore_event("CHECKPOINT_RESTORE_SAFETY_VERIFIED", AuditDecision::kAllow,
                             "PRE_RESTORE_SAFETY_VERIFIED", "checkpoint_verify", "repository.read",
                             source, safety->evidenceHash),
               now));

    // The approved revision is the one expected by this attach. The view it returns supplies the
    // revision handed to the transaction and the task shown in the answer.
    auto task = attach_task_checkpoint(state.task_store, reference->task.taskId, approved,
                                       checkpoint_reference_to(*safety), now);
    if (!task) {
        return std::unexpected(task_store_error(task.error(), wire::kCheckpointSafetyAttachFailed));
    }
    // The clock is read afresh from here on, since capturing the files may have taken a while
    // since the caller's reading.
    TRY(record(restore_event("CHECKPOINT_RESTORE_COMMIT_AUTHORIZED", AuditDecision::kAllow,
                             "SAFETY_CHECKPOINT_ATTACHED", "checkpoint_restore", "repository.write",
                             source, safety->checkpointId),
               clock_now(env)));

    const std::string source_id = source.checkpointId;
    auto restored = restore_checkpoint(
        env, state.checkpoint_root, source_id, safety->checkpointId, reference->canonicalRoot,
        approved, task->revision,
        [&]() -> TextResult<void> {
            // Runs when the transaction calls it, so the proof is judged by the time of that
            // moment and not by the time the restore was requested. A refused proof goes back to
            // the transaction as its error.
            auto consumed =
                consume_restore_approval_proof(proof, source_id, approved, clock_now(env));
            if (!consumed) return std::unexpected(consumed.error());
            return {};
        },
        clock_now(env), recovery_note);
    if (!restored) {
        const std::string& text = restored.error().text;
        // These two flags drive the event type, the reason and the wire code together, so the
        // journal and the caller are told the same outcome. Every other error kind counts as not
        // committed.
        const bool rolled_back = restored.error().kind == RestoreErrorKind::kRolledBack;
        const bool rollback_failed = restored.error().kind == RestoreErrorKind::kRollbackFailed;
        const char* type = rolled_back       ? "CHECKPOINT_RESTORE_ROLLED_BACK"
                           : rollback_failed ? "CHECKPOINT_RESTORE_ROLLBACK_FAILED"
                                             : "CHECKPOINT_RESTORE_DENIED";
        const char* reason = rolled_back       ? "RESTORE_FAILURE_ROLLED_BACK"
                             : rollback_failed ? "RESTORE_ROLLBACK_FAILED"
                                               : "RESTORE_NOT_COMMITTED";
        const char* code = rolled_back       ? wire::kCheckpointRestoreFailedRolledBack
                           : rollback_failed ? wire::kCheckpointRestoreRollbackFailed
                                             : wire::kCheckpointRestoreFailed;
        // A journal failure here must not hide the restore's own error, so it is logged and the
        // original code and text are returned.
        if (auto appended =
                append(restore_event(type, AuditDecision::kDeny, reason, "checkpoint_restore",
                                     "repository.write", source, text),
                       clock_now(env));
            !appended) {
            log_event(env, kTagAuditWriteFailed,
                      "while recording failed checkpoint restore transaction");
        }
        return core_error(code, text);
    }
    // The files have been replaced by now, so a failed audit append cannot turn the answer into an
    // error. It is logged and reported as commitAuditRecorded false.
    bool recorded = true;
    if (auto appended = append(restore_event("CHECKPOINT_RESTORE_COMMITTED", AuditDecision::kAllow,
                                             "RESTORE_TRANSACTION_COMMITTED", "checkpoint_restore",
                                             "repository.write", source, restored->transactionId),
                               clock_now(env));
        !appended) {
        log_event(env, kTagAuditWriteFailed, "after committed checkpoint restore transaction");
        recorded = false;
    }
    const nlohmann::json restore_value{{"schemaVersion", restored->schemaVersion},
                                       {"transactionId", restored->transactionId},
                                       {"sourceCheckpointId", restored->sourceCheckpointId},
                                       {"safetyCheckpointId", restored->safetyCheckpointId},
                                       {"restoredFiles", restored->restoredFiles},
                                       {"restoredBytes", restored->restoredBytes},
                                       {"rolledBack", restored->rolledBack}};
    // The task is the view from the safety attach. The safety checkpoint is included so that the
    // caller knows which one holds the replaced content.
    return nlohmann::json{{"commitAuditRecorded", recorded},
                          {"restore", restore_value},
                          {"safetyCheckpoint", checkpoint_summary_to_value(*safety)},
                          {"task", task_view_to_value(*task)}};
}

}  // namespace kelvra
