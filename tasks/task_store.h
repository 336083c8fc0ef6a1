#pragma once
// The task store: every task of the owner in one document, tasks/tasks.json,
// held whole in memory and rewritten through the staged writer after every
// change.
//
// Durability order of a commit: a leftover "tasks.json.new" is removed, the
// new text is written to a freshly created "tasks.json.new" and flushed, the
// live file gets a second name "tasks.json.bak" (a hard link, or a bounded
// copy where the file system has none; a failed backup stops the commit with
// the live file untouched, and anything but a regular file at the backup
// name is moved aside first), the staged file is renamed over the live one
// in a single step and the folder is flushed, which makes the new name
// durable. The live name always holds a whole document, and a failed rename
// leaves the old one in force.
//
// Once the rename has succeeded the change is in effect: memory keeps it and
// the commit answers success, because every reader, this Core's next start
// included, already sees it. A failed folder flush after it goes to
// `notes.incomplete` (the Core logs it); only in that case can a power cut
// still take an answered change back. Every state a crash leaves is repaired
// by the next opening (a staged file without a live file is moved into
// place, one beside a live file is discarded).
//
// Limits: 16 MiB of text and 2048 records, both as read and as written.
// Used only under the service-state lock; no lock of its own.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"
#include "protocol/record_texts.h"
#include "protocol/staged_writer.h"
#include "tasks/task_records.h"

namespace kelvra {

inline constexpr std::uint64_t kTaskStoreMaxBytes = 16777216;  // 16 MiB
inline constexpr std::size_t kTaskStoreMaxRecords = 2048;

// Where commits report what they did beside their change: a step that could
// not be finished after the change took effect, and a repair made on the way.
struct TaskStoreNotes {
    WriteNote incomplete;
    WriteNote repaired;
};

struct TaskStore {
    std::string path;  // the live file
    TaskStoreDocument document;
    // The seam every commit goes through, supplied by whoever builds the store
    // (open_task_store passes its own): a store without one cannot commit.
    Env* env = nullptr;
    TaskStoreNotes notes;
    // Remembered work, never a second truth: a change of one task does not
    // validate and serialise the other 2047 again.
    RecordTexts<StoredTask> written;
    // The storage of the last file text, kept: building megabytes of text in
    // fresh memory at every commit costs more than the copy itself.
    std::string text;
};

// What the Core tells apart in a failed change of one task: a stale
// expected revision (the caller reads the task again) against every other
// refusal. The text is the same either way.
enum class TaskChangeErrorKind { kOther, kRevisionConflict };
template <class T>
using TaskChangeResult = KindedResult<T, TaskChangeErrorKind>;

// What a failed change puts back: the generation and the one record the
// change touches (nothing when the change creates it).
struct TaskStoreSnapshot {
    std::uint64_t generation = 0;
    std::string taskId;
    std::optional<StoredTask> record;
};

// Opens (and on first start creates) the store at `path`; pauses the tasks a
// previous Core left RUNNING and commits that once. Every failure is the
// text that stops the Core's start. The store keeps `notes` for its commits.
[[nodiscard]] TextResult<TaskStore> open_task_store(const std::string& path, std::uint64_t now,
                                                    Env& env, TaskStoreNotes notes = {});

// Validates the identifier (name "taskId") and looks the trimmed one up.
// Nothing when there is no such task; never changes the store.
[[nodiscard]] TextResult<std::optional<TaskView>> find_task(const TaskStore& store,
                                                            std::string_view task_id);

// Validates and writes the in-memory document; never changes the document
// (only the store's remembered record texts). Succeeds once the new document
// is the live file, even when the folder flush after it failed (a note).
[[nodiscard]] TextResult<void> commit_task_store(TaskStore& store);

[[nodiscard]] TextResult<TaskStoreDocument> load_task_store(const nlohmann::json& value);
[[nodiscard]] TextResult<void> validate_task_store(const TaskStoreDocument& document);
// A staged file whose live file is missing is moved into place. Only ENOENT
// counts as missing: any other failure to inspect either file is
// "cannot inspect task store: {}".
[[nodiscard]] TextResult<void> recover_pending_task_store(const std::string& path, Env& env);
// Pauses every RUNNING record (revision + 1, restartCount + 1,
// "CORE_RESTART_RECOVERY"); raises `generation` once when anything changed.
bool recover_task_store_on_restart(TaskStoreDocument& document, std::uint64_t now);

// ---- changes (all follow: test, snapshot, change, commit, read back) -----------

TaskStoreSnapshot take_task_snapshot(const TaskStore& store, const std::string& task_id);
void restore_task_snapshot(TaskStore& store, TaskStoreSnapshot snapshot);

// The stored record for change in place: "task was not found",
// "REVISION_CONFLICT expected={e} actual={a}".
[[nodiscard]] TaskChangeResult<StoredTask*> find_task_at_revision(TaskStoreDocument& document,
                                                                  std::string_view task_id,
                                                                  std::uint64_t expected_revision);

// Raises the generation and commits; a failed commit puts `snapshot` back
// and answers the commit's message.
[[nodiscard]] TextResult<void> commit_task_change(TaskStore& store, TaskStoreSnapshot snapshot);

// Creates a DRAFT task at revision 1; the draft's rules, "taskId already
// exists", "task store reached the 2048-record safety limit".
[[nodiscard]] TextResult<TaskView> create_task(TaskStore& store, const TaskDraft& draft,
                                               std::uint64_t now);
// Applies a patch at the expected revision; "terminal tasks cannot be
// edited"; an empty patch still raises the revision.
[[nodiscard]] TaskChangeResult<TaskView> update_task(TaskStore& store, std::string_view task_id,
                                                     std::uint64_t expected_revision,
                                                     const TaskPatch& patch, std::uint64_t now);

TaskList list_tasks(const TaskStore& store);
// READY, PAUSED and CANCEL_REQUESTED tasks and any other whose
// resumeRequired is true, ascending taskId.
std::vector<TaskView> list_resumable_tasks(const TaskStore& store);

}  // namespace kelvra
