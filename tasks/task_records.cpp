/*
 * Maps task enums to and from their text names, checks and normalises the text fields of task
 * records, and makes views of stored tasks. Names come from constant arrays indexed by enum value,
 * so array order and enumerator order must agree. The validators build on each other:
 * validate_bounded_text is the base, validate_identifier and validate_code_text add character
 * rules, and validate_stored_task runs them over a record and returns the first failure.
 * Validation leaves its input unchanged; validate_identifier and normalize_capabilities hand back
 * a cleaned copy that the caller may use or drop.
 */
#include "tasks/task_records.h"

#include <array>
#include <set>

#include "protocol/text.h"

namespace kelvra {
namespace {

struct StateNames {
    std::string_view json;
    std::string_view display;
};

// Entry i belongs to the TaskState with value i. Adding a state means adding its row at the same
// position and raising kTaskStateCount; a row too few would compile and leave empty names at the
// end.
constexpr std::array<StateNames, kTaskStateCount> kStateNames = {{
    {"DRAFT", "Draft"},
    {"WAITING_APPROVAL", "WaitingApproval"},
    {"READY", "Ready"},
    {"RUNNING", "Running"},
    {"PAUSED", "Paused"},
    {"CANCEL_REQUESTED", "CancelRequested"},
    {"CANCELED", "Canceled"},
    {"SUCCEEDED", "Succeeded"},
    {"FAILED", "Failed"},
}};

// Derived from the table at compile time, so the names listed in refusals cannot drift from those
// that are parsed.
constexpr std::array<std::string_view, kTaskStateCount> kStateJsonNames = [] {
    std::array<std::string_view, kTaskStateCount> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kStateNames[i].json;
    return names;
}();

// Position is the enum value here too: "AUTO_WHEN_SAFE" at index 1 is the ResumePolicy with value
// 1.
constexpr std::array<std::string_view, 3> kPolicyNames = {"MANUAL", "AUTO_WHEN_SAFE", "NEVER"};

constexpr std::array<std::string_view, 5> kKindNames = {
    "GIT_COMMIT", "PATCH_BUNDLE", "CONTENT_SNAPSHOT", "PRODUCT_TRANSACTION", "EXTERNAL_ARTIFACT"};

std::string quoted_name(std::string_view name) {
    return std::string(name);
}

// The text trimmed of Unicode white space. Every record is validated on
// every commit, so the common text whose ends are visible ASCII (never
// white space) is answered as it is, without decoding or copying.
std::string_view trimmed_view(std::string_view text, std::string& storage) {
    const auto visible = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F;
    };
    // An end byte of 0x7F or above takes the slower path, because it may be part of encoded white
    // space; U+3000, for example, ends in byte 0x80. Empty text goes there too, since front() and
    // back() need a byte.
    if (!text.empty() && visible(text.front()) && visible(text.back())) return text;
    storage = trim_unicode(text);
    // The result views either text or storage, so both must outlive it and storage must not be
    // changed while it is in use.
    return storage;
}

bool is_identifier_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// C0 controls, DEL, and C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // Only the lead byte C2 matters. C3 85 is a letter though its second byte lies in the same
        // range, and C2 A0 is a no-break space, not a control. The length test keeps a C2 at the
        // very end from reading past the text.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The index is not checked, so the value must be a real enumerator; parse_task_state yields only
// such values.
std::string_view task_state_name(TaskState state) {
    return kStateNames[static_cast<std::size_t>(state)].json;
}

std::string_view task_state_display_name(TaskState state) {
    return kStateNames[static_cast<std::size_t>(state)].display;
}

// An exact, case-sensitive search whose index becomes the enum value. Unknown text gives nullopt
// and the caller words the refusal.
std::optional<TaskState> parse_task_state(std::string_view text) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i].json == text) return static_cast<TaskState>(i);
    }
    return std::nullopt;
}

// The span refers to a constant with static storage, so it stays valid after the call.
std::span<const std::string_view> task_state_names() {
    return kStateJsonNames;
}

// CANCEL_REQUESTED does not count as terminal; only the finished CANCELED does.
bool is_terminal_task_state(TaskState state) {
    return state == TaskState::kCanceled || state == TaskState::kSucceeded ||
           state == TaskState::kFailed;
}

std::string_view resume_policy_name(ResumePolicy policy) {
    return kPolicyNames[static_cast<std::size_t>(policy)];
}

std::span<const std::string_view> resume_policy_names() {
    return kPolicyNames;
}

std::optional<ResumePolicy> parse_resume_policy(std::string_view text) {
    for (std::size_t i = 0; i < kPolicyNames.size(); ++i) {
        if (kPolicyNames[i] == text) return static_cast<ResumePolicy>(i);
    }
    return std::nullopt;
}

std::string_view checkpoint_kind_name(CheckpointKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

std::span<const std::string_view> checkpoint_kind_names() {
    return kKindNames;
}

// The inverse of checkpoint_kind_name: index 2, "CONTENT_SNAPSHOT", gives back the kind with value
// 2.
std::optional<CheckpointKind> parse_checkpoint_kind(std::string_view text) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == text) return static_cast<CheckpointKind>(i);
    }
    return std::nullopt;
}

// Length is measured in bytes after trimming, so white space alone counts as empty and a
// three-byte character counts as three. The text itself is not altered, and outer white space does
// not cause a refusal.
TextResult<void> validate_bounded_text(std::string_view name, std::string_view text,
                                       std::size_t max) {
    std::string storage;
    const std::string_view trimmed = trimmed_view(text, storage);
    if (trimmed.empty() || trimmed.size() > max) {
        return text_error(quoted_name(name) + " must contain between 1 and " + std::to_string(max) +
                          " characters");
    }
    // The explicit length 3 is needed because the set starts with a NUL; taken as a C string it
    // would be empty and match nothing. Line ends at the edges were trimmed before this, so only
    // inner ones are found.
    if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
        return text_error(quoted_name(name) + " contains forbidden control separators");
    }
    return {};
}

// Returns the trimmed form, so " task-1 " gives "task-1". The length check comes first, which
// means the loop runs over a bounded, non-empty text.
TextResult<std::string> validate_identifier(std::string_view name, std::string_view text) {
    if (auto bounded = validate_bounded_text(name, text, kTaskIdentifierMaxBytes); !bounded) {
        return std::unexpected(bounded.error());
    }
    std::string storage;
    const std::string_view trimmed = trimmed_view(text, storage);
    for (const char c : trimmed) {
        if (!is_identifier_byte(static_cast<unsigned char>(c))) {
            return text_error(quoted_name(name) + " contains unsupported characters");
        }
    }
    return std::string(trimmed);
}

TextResult<void> validate_code_text(std::string_view name, std::string_view text) {
    if (auto bounded = validate_bounded_text(name, text, kTaskIdentifierMaxBytes); !bounded) {
        return bounded;
    }
    // Looks at the untrimmed text, so a trailing line end that the bounded check trims away is
    // still refused here. It also refuses tabs, which the bounded check lets pass.
    if (has_control_character(text)) {
        return text_error(quoted_name(name) + " contains control characters");
    }
    return {};
}

// The count is checked on the list as given, before duplicates merge. The set then sorts and
// removes repeats: " Read ", "read" and "Exec" become "exec" and "read".
TextResult<std::vector<std::string>> normalize_capabilities(std::span<const std::string> list) {
    if (list.empty() || list.size() > kTaskMaxCapabilities) {
        return text_error("requestedCapabilities must contain between 1 and 64 items");
    }
    std::set<std::string> names;
    for (const std::string& entry : list) {
        std::string storage;
        std::string lowered = ascii_lower(trimmed_view(entry, storage));
        if (auto code = validate_code_text("capability", lowered); !code) {
            return std::unexpected(code.error());
        }
        // Compared after trimming, so a star with spaces around it is refused as well.
        if (lowered == "*") return text_error("wildcard capabilities are not admitted");
        names.insert(std::move(lowered));
    }
    return std::vector<std::string>(names.begin(), names.end());
}

TextResult<void> validate_checkpoint_reference(const CheckpointReference& reference) {
    if (auto id = validate_identifier("checkpointId", reference.checkpointId); !id) {
        return std::unexpected(id.error());
    }
    if (auto locator = validate_bounded_text("checkpoint locator", reference.locator,
                                             kCheckpointLocatorMaxBytes);
        !locator) {
        return locator;
    }
    if (reference.evidenceHash) {
        const std::string& hash = *reference.evidenceHash;
        // A wrong length skips the loop, and the first character that is not a hex digit ends it.
        // Both letter cases are accepted, and the hash is not trimmed.
        bool valid = hash.size() == 64;
        for (std::size_t i = 0; valid && i < hash.size(); ++i) valid = is_hex_digit(hash[i]);
        if (!valid) {
            return text_error("checkpoint evidenceHash must be a 64-character hexadecimal digest");
        }
    }
    return {};
}

// Cheap checks on version and revision come first. Results of the cleaning validators are used
// only for success or failure, so the stored texts stay as they are.
TextResult<void> validate_stored_task(const StoredTask& task) {
    if (task.schemaVersion != 1 || task.revision == 0) {
        return text_error("invalid stored task schema or revision");
    }
    if (auto id = validate_identifier("taskId", task.taskId); !id) {
        return std::unexpected(id.error());
    }
    if (auto id = validate_identifier("grantId", task.grantBinding.grantId); !id) {
        return std::unexpected(id.error());
    }
    if (task.grantBinding.grantRevision == 0) {
        return text_error("stored task grantRevision is invalid");
    }
    if (auto title = validate_bounded_text("title", task.title, kTaskTitleMaxBytes); !title) {
        return title;
    }
    if (auto objective = validate_bounded_text("objective", task.objective, kTaskObjectiveMaxBytes);
        !objective) {
        return objective;
    }
    // The normalised list is dropped, so a stored list need not be sorted, lowercase or free of
    // repeats to pass.
    if (auto capabilities = normalize_capabilities(task.requestedCapabilities); !capabilities) {
        return std::unexpected(capabilities.error());
    }
    if (task.checkpointRefs.size() > kTaskMaxCheckpointRefs) {
        return text_error("stored task has too many checkpoint references");
    }
    // Holds views into the task's own ids, which stay put because the task is const and outlives
    // the set. insert reports false for an id already present.
    std::set<std::string_view> seen;
    for (const CheckpointReference& reference : task.checkpointRefs) {
        if (auto valid = validate_checkpoint_reference(reference); !valid) return valid;
        if (!seen.insert(reference.checkpointId).second) {
            return text_error("stored task contains duplicate checkpointId values");
        }
    }
    if (task.resume.resumeCursor) {
        if (auto cursor = validate_bounded_text("resumeCursor", *task.resume.resumeCursor,
                                                kTaskResumeCursorMaxBytes);
            !cursor) {
            return cursor;
        }
    }
    if (task.lastErrorCode) {
        if (auto code = validate_code_text("errorCode", *task.lastErrorCode); !code) return code;
    }
    return {};
}

// Takes over the task's fields except schemaVersion. A field added to both types must be named
// here, or the view keeps its default.
TaskView make_task_view(const StoredTask& task) {
    return TaskView{
        .taskId = task.taskId,
        .revision = task.revision,
        .state = task.state,
        .grantBinding = task.grantBinding,
        .title = task.title,
        .objective = task.objective,
        .requestedCapabilities = task.requestedCapabilities,
        .checkpointRefs = task.checkpointRefs,
        .resume = task.resume,
        .createdUnix = task.createdUnix,
        .updatedUnix = task.updatedUnix,
        .cancelRequestedUnix = task.cancelRequestedUnix,
        .completedUnix = task.completedUnix,
        .lastErrorCode = task.lastErrorCode,
    };
}

bool task_has_snapshot_reference(std::span<const CheckpointReference> references,
                                 std::string_view checkpoint_id, std::string_view evidence_hash) {
    for (const CheckpointReference& reference : references) {
        // The three conditions must hold on the same reference. A reference without a hash cannot
        // match, and the test for its presence must come before it is read. Hashes are compared
        // byte for byte, so letter case counts.
        if (reference.checkpointId == checkpoint_id &&
            reference.kind == CheckpointKind::kContentSnapshot && reference.evidenceHash &&
            *reference.evidenceHash == evidence_hash) {
            return true;
        }
    }
    return false;
}

}  // namespace kelvra
