// "executor.mutation.file.replace.once": the executor's one write per run.
//
// It reads its parameters, then the clock once, then takes the service-state
// lock for its context checks. The check of the repository's configuration
// runs git, so it runs without the lock, between two rounds of those checks;
// from the second round on the lock is kept to the answer, and what git said
// is used only while none of the files it read has changed. Whatever it
// changed durably before a later step failed is put back before the answer:
// the replaced file gets its old content back.

#include "core/executor_mutation_methods.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_verify.h"
#include "core/audit_journal.h"
#include "core/checkpoint_steps.h"
#include "core/core_state.h"
#include "core/grant_lifecycle.h"
#include "core/method_support.h"
#include "core/running_context.h"
#include "core/wire_codes.h"
#include "executor/context_path.h"
#include "executor/file_replace.h"
#include "executor/git_settings_check.h"
#include "guard/guard_evaluation.h"
#include "protocol/crypto.h"
#include "protocol/data_paths.h"
#include "protocol/text.h"
#include "protocol/try.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {

namespace {

// Replaced repository metadata (a hook path, a config `core.pager`) would
// run a command at the next `git` read; no executor may write there.
bool names_git_metadata(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.substr(start, end - start) == ".git") return true;
        start = end + 1;
    }
    return false;
}

// ---- executor.mutation.file.replace.once ------------------------------------

AuditEvent mutation_event(std::string_view type, std::string_view reason, const TaskView& task,
                          const std::string& checkpoint_id) {
    return new_audit_event(type, AuditDecision::kAllow, reason, "source_edit", "repository.write",
                           task.grantBinding.grantId, task.taskId, checkpoint_id);
}

// The two codes of a step whose failure puts the replaced file back: the
// file restored, or the restore failed too.
struct RollbackCodes {
    std::string_view rolledBack;
    std::string_view rollbackFailed;
};
constexpr RollbackCodes kAuditRollbackCodes{wire::kAuditWriteFailedRolledBack,
                                            wire::kAuditWriteFailedRollbackFailed};
constexpr RollbackCodes kPauseRollbackCodes{wire::kExecutorMutationPauseFailedRolledBack,
                                            wire::kExecutorMutationPauseFailedRollbackFailed};
constexpr RollbackCodes kAttachRollbackCodes{
    wire::kExecutorMutationCheckpointAttachFailedRolledBack,
    wire::kExecutorMutationCheckpointAttachFailedRollbackFailed};

// The replacement's checks up to its target, in their order, with the
// service-state lock held.
struct EnteredReplacement {
    RunningContext context;
    ResolvedContextPath resolved;
};

CoreResult<EnteredReplacement> enter_replacement(MethodCall& call, const RunParams& run,
                                                 const std::string& path)
    EXCLUSIVE_LOCKS_REQUIRED(call.state_lock()) {
    TRY_ASSIGN(context, enter_running_context(call, run));
    if (!has_exact_rw_capabilities(context.task)) {
        return core_error(wire::kExecutorMutationRequiresExactRwCapabilities,
                          "single-file mutation requires exactly repository.read and "
                          "repository.write");
    }
    auto resolved = resolve_context_path(call.env(), context.view.grant, "read", path, call.now());
    if (!resolved) return std::unexpected(context_path_error(resolved.error()));
    if (names_git_metadata(resolved->relativeTarget)) {
        return core_error(wire::kExecutorMutationWriteDenied,
                          "repository metadata under .git cannot be replaced by an executor");
    }
    return EnteredReplacement{std::move(context), std::move(*resolved)};
}

// How often the configuration is checked again when a file it was read from
// changed while git ran (an owner's commit touches the git folder), before
// the replacement is refused.
constexpr int kConfigurationChecks = 3;

MethodResult replace_entered(MethodCall& call, const RunParams& run, const std::string& content,
                             const EnteredReplacement& entered)
    EXCLUSIVE_LOCKS_REQUIRED(call.state_lock());

MethodResult executor_mutation_file_replace_once(MethodCall& call) {
    TRY_ASSIGN(run, read_run_params(call.params()));
    TRY_ASSIGN(path, string_param(call.params(), "path", wire::kInvalidExecutorWritePath));
    TRY_ASSIGN(content, string_param(call.params(), "content", wire::kInvalidExecutorWriteContent));
    if (content.size() > kSingleWriteLimitBytes) {
        return core_error(
            wire::kExecutorSingleWriteLimit,
            "content exceeds " + std::to_string(kSingleWriteLimitBytes) + " byte limit");
    }
    // A git folder of another name than `.git`, and the files git takes its
    // settings from (an included one could define a filter program, or a
    // command the owner's own git runs), are no executor's to replace. git
    // lists them, on copies and without the lock, as a read runs git: a git
    // slow to finish (many includes, up to its time limit) then holds up
    // only this call. Under the lock again, its answer counts only while
    // the files it came from are unchanged.
    std::string root;
    {
        StateHold held(call);
        TRY_ASSIGN(entered, enter_replacement(call, run, path));
        root = entered.resolved.canonicalRoot;
    }
    for (int attempt = 1;; ++attempt) {
        const GitConfigurationCheck check =
            check_git_configuration(call.env(), call.git_caches(), root);
        // Checked without the lock: what it read may change now, and is
        // looked at again under it.
        call.env().crash_point("replace.configuration_checked");
        StateHold held(call);
        TRY_ASSIGN(entered, enter_replacement(call, run, path));
        GitMetadataVerdict verdict = judge_git_metadata(
            call.env(), check, entered.resolved.canonicalRoot, entered.resolved.canonicalTarget);
        if (verdict.current) {
            if (verdict.refusal) {
                return core_error(wire::kExecutorMutationWriteDenied, std::move(*verdict.refusal));
            }
            return replace_entered(call, run, content, entered);
        }
        if (attempt == kConfigurationChecks) {
            return core_error(wire::kExecutorMutationWriteDenied,
                              "repository configuration changed each of the " +
                                  std::to_string(kConfigurationChecks) +
                                  " times it was checked; try again");
        }
        root = entered.resolved.canonicalRoot;
    }
}

// A record written ahead of its replacement names no file until the
// replacement runs: every way out before that drops it.
class RecordedAhead {
  public:
    RecordedAhead(Env& env, const std::string& records, std::string id)
        : env_(env), records_(records), id_(std::move(id)) {}
    ~RecordedAhead() {
        if (!handed_over_) drop_replacement_record(env_, records_, id_);
    }
    RecordedAhead(const RecordedAhead&) = delete;
    RecordedAhead& operator=(const RecordedAhead&) = delete;
    // The replacement keeps or drops the record from here on.
    void hand_over() { handed_over_ = true; }

  private:
    Env& env_;
    const std::string& records_;
    std::string id_;
    bool handed_over_ = false;
};

// The replacement itself, its target checked: with the lock held to the
// answer.
MethodResult replace_entered(MethodCall& call, const RunParams& run, const std::string& content,
                             const EnteredReplacement& entered) {
    const RunningContext& context = entered.context;
    CoreState& state = call.state();
    const std::string& session_id = context.sessionId;
    const std::uint64_t now = call.now();
    Env& env = call.env();
    const TaskView& task = context.task;
    const ResolvedContextPath& resolved = entered.resolved;
    const std::string& target = resolved.canonicalTarget;

    // Every later step on the workspace goes through this one opened folder.
    auto opened = open_replacement_target(env, resolved.canonicalRoot, target);
    if (!opened) {
        if (opened.error() == EISDIR) {
            return core_error(wire::kExecutorMutationTargetInvalid,
                              "single-file mutation requires an existing regular file");
        }
        return std::unexpected(system_failure(opened.error(), wire::kExecutorMutationTargetInvalid,
                                              system_error_text(opened.error())));
    }
    const ReplacementTarget& replacement = *opened;
    auto inspected = env.lstat_at(replacement.folder(), replacement.name());
    if (!inspected) {
        return core_error(wire::kExecutorMutationTargetInvalid,
                          system_error_text(inspected.error()));
    }
    if (!S_ISREG(inspected->st_mode)) {
        return core_error(wire::kExecutorMutationTargetInvalid,
                          "single-file mutation requires an existing regular file");
    }
    if (static_cast<std::uint64_t>(inspected->st_size) > kSingleWriteLimitBytes) {
        return core_error(wire::kExecutorMutationTargetLimit,
                          "existing file exceeds the single-write safety limit");
    }
    auto old_bytes = read_regular_opened(
        env,
        env.openat(replacement.folder(), replacement.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
        kSingleWriteLimitBytes);
    if (!old_bytes) {
        switch (old_bytes.error().kind) {
            case ReadError::kTooLarge:
                return core_error(wire::kExecutorMutationTargetLimit,
                                  "existing file exceeds the single-write safety limit");
            case ReadError::kNotRegular:
                return core_error(wire::kExecutorMutationTargetInvalid,
                                  "single-file mutation requires an existing regular file");
            case ReadError::kSystem:
                break;
        }
        return core_error(wire::kExecutorMutationReadFailed,
                          system_error_text(old_bytes.error().error_number));
    }
    if (!is_valid_utf8(*old_bytes)) {
        return core_error(wire::kExecutorMutationTargetNotText,
                          "single-file mutation supports UTF-8 text files only");
    }
    if (*old_bytes == content) {
        return core_error(wire::kExecutorMutationNoChange,
                          "replacement content is identical to the current file");
    }

    auto grant = active_grant_of(state, task, now);
    if (!grant) return std::unexpected(grant_lookup_error(grant.error(), wire::kGrantNotActive));
    const std::vector<std::string> rw{"repository.read", "repository.write"};
    if (auto admitted = grant_admits_task(*grant, task, rw, now); !admitted) {
        return core_error(wire::kExecutorMutationGrantDenied, admitted.error());
    }

    // A name too long for the hidden temporary file could only fail after
    // the checkpoint and the audit record were spent.
    if (!replacement_names_fit(replacement.name())) {
        return core_error(wire::kExecutorMutationWriteFailed, replacement_name_too_long_text());
    }
    // Recorded before the checkpoint, in the checkpoint store's folder: the
    // flush that publishes the checkpoint makes the record's entry durable,
    // so the replacement flushes only the record's bytes.
    const std::string& records = state.checkpoint_root;
    const std::string old_sha256 = sha256_hex(*old_bytes);
    auto recorded =
        record_replacement(env, replacement, old_sha256, old_bytes->size(), content, records);
    if (!recorded) return core_error(wire::kExecutorMutationWriteFailed, recorded.error());
    RecordedAhead record_ahead(env, records, recorded->id);

    const CheckpointRequest request{.taskId = task.taskId,
                                    .taskRevision = task.revision,
                                    .grantId = task.grantBinding.grantId,
                                    .grantRevision = task.grantBinding.grantRevision,
                                    .files = {{resolved.relativeTarget, target}},
                                    .workspaceRoot = resolved.canonicalRoot};
    auto summary = create_checkpoint(env, state.checkpoint_root, request, now);
    if (!summary) return core_error(wire::kExecutorMutationCheckpointFailed, summary.error());
    if (!summary->verified) {
        return core_error(wire::kExecutorMutationCheckpointNotVerified,
                          "physical checkpoint did not verify");
    }
    const std::string& checkpoint_id = summary->checkpointId;
    // What the checkpoint holds is what may be replaced, and what an undo
    // puts back: a save made since the read above stays, and so does the
    // checkpoint that holds it.
    if (summary->files.size() != 1 || summary->files.front().sha256 != old_sha256) {
        return core_error(wire::kExecutorMutationWriteFailed,
                          "mutation target changed while its checkpoint was captured; the "
                          "changed file was kept");
    }

    const GuardDecision decision =
        evaluate_guard_request(GuardEvaluationRequest{.operation = "source_edit",
                                                      .capability = "repository.write",
                                                      .access = AccessMode::kWrite,
                                                      .requestedPath = resolved.relativeTarget,
                                                      .branch = std::nullopt,
                                                      .checkpointPresent = true,
                                                      .workspace = context.view.grant},
                               now, env);
    if (!decision.admitted || decision.approvalClass != ApprovalClass::kReversible) {
        return std::unexpected(guard_refusal(decision, wire::kExecutorMutationWriteDenied));
    }
    if (!decision.canonicalTarget) {
        return core_error(wire::kExecutorMutationPathUnresolved,
                          "Guard did not return a canonical write target");
    }
    if (path_components(*decision.canonicalTarget) != path_components(target)) {
        return core_error(wire::kExecutorMutationPathMismatch,
                          "read and write canonical targets do not match");
    }

    TRY(record_before_change(state.audit_journal,
                             mutation_event("EXECUTOR_SINGLE_FILE_MUTATION_AUTHORIZED",
                                            "CHECKPOINT_FIRST_SOURCE_EDIT", task, checkpoint_id),
                             now));
    env.crash_point("mutation.authorized");

    record_ahead.hand_over();
    auto replaced = replace_recorded(env, replacement, *recorded, content, records);
    if (!replaced) return core_error(wire::kExecutorMutationWriteFailed, replaced.error());
    env.crash_point("mutation.replaced");

    // Every undo from here on is the same replacement with the old bytes,
    // over nothing but the bytes this one wrote.
    const auto roll_back = [&]() -> TextResult<void> {
        auto restored =
            replace_file_once(env, replacement, replaced->newSha256, *old_bytes, records);
        if (!restored) return std::unexpected(restored.error());
        return {};
    };
    const auto rolled_back_error = [&](const RollbackCodes& codes, std::string_view label,
                                       const std::string& failure) -> CoreError {
        auto undone = roll_back();
        if (undone) return CoreError{std::string(codes.rolledBack), failure};
        return CoreError{std::string(codes.rollbackFailed),
                         std::string(label) + "=" + failure + "; rollback=" + undone.error()};
    };

    if (auto appended =
            append_audit_record(state.audit_journal,
                                mutation_event("EXECUTOR_SINGLE_FILE_MUTATION_COMMITTED",
                                               "SINGLE_FILE_REPLACE_VERIFIED", task, checkpoint_id),
                                now);
        !appended) {
        return std::unexpected(rolled_back_error(kAuditRollbackCodes, "audit", appended.error()));
    }

    auto permit = admit_mutation_pause(task, checkpoint_id, now);
    if (!permit) {
        (void)roll_back();
        return core_error(wire::kExecutorMutationPauseDenied, permit.error());
    }
    auto paused = transition_task(state.task_store, task.taskId, run.expectedRevision,
                                  TaskState::kPaused, *permit, now);
    if (!paused) {
        return std::unexpected(
            rolled_back_error(kPauseRollbackCodes, "pause", paused.error().text));
    }
    env.crash_point("mutation.paused");

    auto attached = attach_task_checkpoint(state.task_store, task.taskId, paused->revision,
                                           checkpoint_reference_to(*summary), now);
    if (!attached) {
        CoreError answer = rolled_back_error(kAttachRollbackCodes, "attach", attached.error().text);
        (void)state.executor_sessions.release(task.taskId, session_id, now);
        return std::unexpected(std::move(answer));
    }

    auto released = state.executor_sessions.release(task.taskId, session_id, now);
    if (!released) {
        return core_error(wire::kExecutorSessionReleaseFailedAfterMutation, released.error().text);
    }

    nlohmann::json mutation = nlohmann::json::object();
    mutation["bytes"] = content.size();
    mutation["kind"] = "SINGLE_FILE_REPLACE";
    mutation["mutationCount"] = 1;
    mutation["newSha256"] = replaced->newSha256;
    mutation["oldSha256"] = replaced->oldSha256;
    mutation["path"] = to_valid_utf8(resolved.relativeTarget);
    nlohmann::json out = nlohmann::json::object();
    out["checkpoint"] = checkpoint_summary_to_value(*summary);
    out["gitMutationUsed"] = false;
    out["modelExecutionUsed"] = false;
    out["mutation"] = std::move(mutation);
    out["nextMutationRequiresResume"] = true;
    out["releasedSession"] = session_to_value(*released);
    out["rollbackAvailable"] = true;
    out["sessionReleased"] = true;
    out["shellUsed"] = false;
    out["task"] = task_view_to_value(*attached);
    return out;
}

}  // namespace

void register_executor_mutation_methods(MethodTable& table) {
    table.add("executor.mutation.file.replace.once", StateLock::kReleasedDuringRun,
              executor_mutation_file_replace_once);
}

}  // namespace kelvra
