#pragma once
// A task's records: plain values with no behaviour of their own. The store
// (task_store.h) owns the records; everyone else works on `TaskView` copies.
//
// Lengths are bytes of UTF-8 text. Enumerations keep their declaration
// order, which the transition table (task_state_machine.h) indexes by.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core_error.h"

namespace kelvra {

inline constexpr std::size_t kTaskIdentifierMaxBytes = 128;
inline constexpr std::size_t kTaskTitleMaxBytes = 200;
inline constexpr std::size_t kTaskObjectiveMaxBytes = 4000;
inline constexpr std::size_t kTaskResumeCursorMaxBytes = 2048;
inline constexpr std::size_t kCheckpointLocatorMaxBytes = 1024;
inline constexpr std::size_t kTaskMaxCapabilities = 64;
inline constexpr std::size_t kTaskMaxCheckpointRefs = 64;

enum class TaskState : std::uint8_t {
    kDraft,
    kWaitingApproval,
    kReady,
    kRunning,
    kPaused,
    kCancelRequested,
    kCanceled,
    kSucceeded,
    kFailed,
};
inline constexpr std::size_t kTaskStateCount = 9;

enum class ResumePolicy : std::uint8_t { kManual, kAutoWhenSafe, kNever };

enum class CheckpointKind : std::uint8_t {
    kGitCommit,
    kPatchBundle,
    kContentSnapshot,
    kProductTransaction,
    kExternalArtifact,
};

// JSON strings ("WAITING_APPROVAL") and display names ("WaitingApproval"),
// the latter for message texts and audit evidence. Each `*_names()` lists
// every JSON string of its enumeration in declaration order.
std::string_view task_state_name(TaskState state);
std::string_view task_state_display_name(TaskState state);
std::optional<TaskState> parse_task_state(std::string_view text);
std::span<const std::string_view> task_state_names();
bool is_terminal_task_state(TaskState state);

std::string_view resume_policy_name(ResumePolicy policy);
std::optional<ResumePolicy> parse_resume_policy(std::string_view text);
std::span<const std::string_view> resume_policy_names();

std::string_view checkpoint_kind_name(CheckpointKind kind);
std::optional<CheckpointKind> parse_checkpoint_kind(std::string_view text);
std::span<const std::string_view> checkpoint_kind_names();

struct GrantBinding {
    std::string grantId;
    std::uint64_t grantRevision = 0;

    bool operator==(const GrantBinding&) const = default;
};

struct CheckpointReference {
    std::string checkpointId;
    CheckpointKind kind = CheckpointKind::kContentSnapshot;
    std::string locator;
    std::optional<std::string> evidenceHash;
    std::uint64_t createdUnix = 0;

    bool operator==(const CheckpointReference&) const = default;
};

struct ResumeMetadata {
    ResumePolicy policy = ResumePolicy::kManual;
    std::uint64_t restartCount = 0;
    bool resumeRequired = false;
    std::optional<std::string> resumeCursor;
    std::optional<std::string> lastCheckpointId;
    std::optional<std::string> lastPauseReason;
    std::optional<std::uint64_t> lastHeartbeatUnix;

    bool operator==(const ResumeMetadata&) const = default;
};

// Fifteen members in the file's key order.
struct StoredTask {
    std::uint32_t schemaVersion = 1;
    std::string taskId;
    std::uint64_t revision = 1;
    TaskState state = TaskState::kDraft;
    GrantBinding grantBinding;
    std::string title;
    std::string objective;
    std::vector<std::string> requestedCapabilities;
    std::vector<CheckpointReference> checkpointRefs;
    ResumeMetadata resume;
    std::uint64_t createdUnix = 0;
    std::uint64_t updatedUnix = 0;
    std::optional<std::uint64_t> cancelRequestedUnix;
    std::optional<std::uint64_t> completedUnix;
    std::optional<std::string> lastErrorCode;

    bool operator==(const StoredTask&) const = default;
};

// The copy handed out: a `StoredTask` without `schemaVersion`.
struct TaskView {
    std::string taskId;
    std::uint64_t revision = 1;
    TaskState state = TaskState::kDraft;
    GrantBinding grantBinding;
    std::string title;
    std::string objective;
    std::vector<std::string> requestedCapabilities;
    std::vector<CheckpointReference> checkpointRefs;
    ResumeMetadata resume;
    std::uint64_t createdUnix = 0;
    std::uint64_t updatedUnix = 0;
    std::optional<std::uint64_t> cancelRequestedUnix;
    std::optional<std::uint64_t> completedUnix;
    std::optional<std::string> lastErrorCode;

    bool operator==(const TaskView&) const = default;
};

struct TaskStoreDocument {
    std::uint32_t schemaVersion = 1;
    std::uint64_t generation = 0;
    std::map<std::string, StoredTask> records;  // ascending bytes of the key

    bool operator==(const TaskStoreDocument&) const = default;
};

struct TaskList {
    std::uint32_t schemaVersion = 1;
    std::uint64_t generation = 0;
    std::vector<TaskView> records;  // ascending taskId
};

// What task.create reads from `params.task`.
struct TaskDraft {
    std::string taskId;
    std::string title;
    std::string objective;
    std::string grantId;
    std::uint64_t grantRevision = 0;
    std::vector<std::string> requestedCapabilities;  // empty when not given
    ResumePolicy resumePolicy = ResumePolicy::kManual;
};

// What task.update reads from `params.patch`; absent and null both mean
// "no change", so a patch cannot clear `resumeCursor`.
struct TaskPatch {
    std::optional<std::string> title;
    std::optional<std::string> objective;
    std::optional<std::vector<std::string>> requestedCapabilities;
    std::optional<std::string> resumeCursor;
};

// ---- validation ---------------------------------------------------------------
// Each answers the English message of the first broken rule.

// Trimmed of Unicode white space: 1 to `max` bytes ("{name} must contain
// between 1 and {max} characters"), no NUL, LF or CR ("{name} contains
// forbidden control separators").
[[nodiscard]] TextResult<void> validate_bounded_text(std::string_view name, std::string_view text,
                                                     std::size_t max);
// Bounded to 128 bytes, then only ASCII letters, digits, "-", "." and "_"
// ("{name} contains unsupported characters"). Answers the trimmed text.
[[nodiscard]] TextResult<std::string> validate_identifier(std::string_view name,
                                                          std::string_view text);
// Bounded to 128 bytes, then no C0/C1 control character anywhere in the
// untrimmed text ("{name} contains control characters").
[[nodiscard]] TextResult<void> validate_code_text(std::string_view name, std::string_view text);
// 1 to 64 entries counted before merging; each trimmed and ASCII-lowered,
// a code text, not "*"; answered as an ascending set.
[[nodiscard]] TextResult<std::vector<std::string>> normalize_capabilities(
    std::span<const std::string> list);
[[nodiscard]] TextResult<void> validate_checkpoint_reference(const CheckpointReference& reference);
// The eleven stored-task rules in order.
[[nodiscard]] TextResult<void> validate_stored_task(const StoredTask& task);

TaskView make_task_view(const StoredTask& task);

// True when one reference has this checkpointId, kind CONTENT_SNAPSHOT and
// an evidenceHash equal, byte for byte, to the given one.
bool task_has_snapshot_reference(std::span<const CheckpointReference> references,
                                 std::string_view checkpoint_id, std::string_view evidence_hash);

}  // namespace kelvra
