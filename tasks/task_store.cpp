/*
 * Holds the whole set of tasks in memory and writes it out as one JSON text through the staged
 * writer. Opening finishes an interrupted replacement, parses and validates the file, pauses tasks
 * left RUNNING and hands back the store that later calls work on. Creating and updating share one
 * path: test the input, take a snapshot, edit the record in place, commit, then read the task back
 * through `find_task`. A task's own revision turns away edits based on an old reading, while the
 * document's generation rises once per committed change. A failed commit puts the snapshot back,
 * so memory does not run ahead of the file.
 */
#include "tasks/task_store.h"

#include <cerrno>
#include <vector>

#include "protocol/saturating.h"
#include "protocol/staged_writer.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "tasks/task_json.h"

namespace kelvra {
namespace {

// Shared by the size test before reading, the bounded read itself and the size test before
// writing, so the limit reads the same wherever it is met.
constexpr std::string_view kSizeLimit = "task store exceeds the 16 MiB safety limit";

// Built anew for each commit, because the two note hooks come from the store being committed. The
// texts are prefixes; each names the step at which the writer stopped.
StagedWriteOptions commit_options(const TaskStore& store) {
    StagedWriteOptions options;
    options.texts.stage_create = "cannot stage task store: ";
    options.texts.stage_write = "cannot write staged task store: ";
    options.texts.stage_flush = "cannot flush staged task store: ";
    options.texts.backup = "cannot back up task store: ";
    options.texts.commit = "cannot commit task store: ";
    options.texts.flush = "task store changed but its folder was not flushed: ";
    options.texts.moved_aside = "task store backup was not a regular file: ";
    // The staged bytes must be on disk before the rename, or a power cut could leave the live name
    // on a file whose content never arrived.
    options.flush_staged = true;
    options.keep_backup = true;
    options.backup_failure = BackupFailure::kStop;
    // 16u << 20 is 16777216, the same as `kTaskStoreMaxBytes`, so a store of the largest permitted
    // size still fits when the backup has to be copied. Change the two together.
    options.backup_read_limit = 16u << 20;
    options.flush_folder = true;
    options.crash_prefix = "task_store";
    options.exclusive_stage = true;
    // Every task write requires its backup; a FIFO or folder left at that
    // name must not stop them all for good.
    options.move_aside_irregular_backup = true;
    options.note = store.notes.incomplete;
    options.repaired = store.notes.repaired;
    // The live store is replaced by one rename and never goes missing, so a
    // failed rename leaves it in force with nothing to restore.
    return options;
}

std::string inspect_failure(int error_number) {
    return "cannot inspect task store: " + system_error_text(error_number);
}

// Whether the file exists; only ENOENT means it does not. Any other failure
// could hide a live store, which must never be replaced by an empty one.
TextResult<bool> file_exists(Env& env, const std::string& path) {
    // lstat judges the name itself and does not follow a link, so even a symbolic link that points
    // nowhere counts as an existing file.
    auto meta = env.lstat(path);
    if (meta) return true;
    if (meta.error() == ENOENT) return false;
    return text_error(inspect_failure(meta.error()));
}

// The document's own rules, tested before any record's.
TextResult<void> validate_frame(const TaskStoreDocument& document) {
    if (document.schemaVersion != 1) return text_error("unsupported task store schema");
    // Exactly 2048 records pass here; `create_task` refuses the next one before it gets this far.
    if (document.records.size() > kTaskStoreMaxRecords) {
        return text_error("task store exceeds the record safety limit");
    }
    return {};
}

// Lookups go by the map key while views are made from the record, so a key that differs from
// `taskId` would answer a request with a task of another name. Opening and committing both use
// this test.
TextResult<void> validate_record(const std::string& key, const StoredTask& task) {
    if (key != task.taskId) return text_error("task store key does not match taskId");
    return validate_stored_task(task);
}

TaskChangeResult<StoredTask*> editable_task(TaskStore& store, std::string_view task_id,
                                            std::uint64_t expected_revision) {
    return find_task_at_revision(store.document, task_id, expected_revision);
}

}  // namespace

// Looks the id up exactly as given, without trimming, so callers pass the normalised form. With
// revision 4 stored and 3 expected, the text is "REVISION_CONFLICT expected=3 actual=4".
TaskChangeResult<StoredTask*> find_task_at_revision(TaskStoreDocument& document,
                                                    std::string_view task_id,
                                                    std::uint64_t expected_revision) {
    const auto it = document.records.find(std::string(task_id));
    if (it == document.records.end()) return text_error("task was not found");
    if (it->second.revision != expected_revision) {
        return kinded_error(TaskChangeErrorKind::kRevisionConflict,
                            "REVISION_CONFLICT expected=" + std::to_string(expected_revision) +
                                " actual=" + std::to_string(it->second.revision));
    }
    // The pointer leads into the document itself: edits through it are visible at once, before any
    // commit, and only a snapshot taken beforehand can undo them.
    return &it->second;
}

// Called after the record has been edited, with a snapshot taken before the edit. A snapshot taken
// later would restore the very change that failed.
TextResult<void> commit_task_change(TaskStore& store, TaskStoreSnapshot snapshot) {
    // Raised before the commit because the generation is part of the text written. If 7 becomes 8
    // and the commit fails, the snapshot brings back 7.
    store.document.generation = sat::increment(store.document.generation);
    if (auto committed = commit_task_store(store); !committed) {
        restore_task_snapshot(store, std::move(snapshot));
        return committed;
    }
    return {};
}

// An unknown id leaves `record` empty, which `restore_task_snapshot` reads as "this task did not
// exist before".
TaskStoreSnapshot take_task_snapshot(const TaskStore& store, const std::string& task_id) {
    TaskStoreSnapshot snapshot;
    snapshot.generation = store.document.generation;
    snapshot.taskId = task_id;
    if (const auto it = store.document.records.find(task_id); it != store.document.records.end()) {
        snapshot.record = it->second;
    }
    return snapshot;
}

void restore_task_snapshot(TaskStore& store, TaskStoreSnapshot snapshot) {
    store.document.generation = snapshot.generation;
    if (snapshot.record) {
        store.document.records.insert_or_assign(std::move(snapshot.taskId),
                                                std::move(*snapshot.record));
    } else {
        // No earlier record means the failed change had created the task, so undoing it is a
        // removal.
        store.document.records.erase(snapshot.taskId);
    }
}

// The full check for a document just read, ending at the first record that fails. Commits apply
// the same two tests, but hand the record test to the remembered texts.
TextResult<void> validate_task_store(const TaskStoreDocument& document) {
    if (auto valid = validate_frame(document); !valid) return valid;
    for (const auto& [key, task] : document.records) {
        if (auto valid = validate_record(key, task); !valid) return valid;
    }
    return {};
}

// The version is tested before the rest is read, so a document of schema 2 is reported as an
// unsupported version and not as a list of malformed fields.
TextResult<TaskStoreDocument> load_task_store(const nlohmann::json& value) {
    const nlohmann::json* schema = nullptr;
    if (value.is_object()) {
        const auto it = value.find("schemaVersion");
        if (it != value.end()) schema = &*it;
    }
    // A negative, fractional or textual version is reported as missing too. In this JSON library a
    // value built in code from a plain int is signed, so it also fails here.
    if (schema == nullptr || !schema->is_number_unsigned()) {
        return text_error("task store schemaVersion is missing");
    }
    const auto version = schema->get<std::uint64_t>();
    if (version != 1) {
        return text_error("unsupported task store schema version " + std::to_string(version));
    }
    auto document = read_task_store_document(value);
    if (!document) return text_error("invalid task store document: " + document.error());
    return std::move(*document);
}

TextResult<void> recover_pending_task_store(const std::string& path, Env& env) {
    auto live = file_exists(env, path);
    if (!live) return std::unexpected(live.error());
    // With a live file present a staged one is left alone here; `open_task_store` disposes of it
    // once the live file has been read and validated.
    if (*live) return {};
    auto staged = file_exists(env, staged_path_for(path));
    if (!staged) return std::unexpected(staged.error());
    if (!*staged) return {};
    auto recovered = recover_staged_document(env, path, "cannot recover pending task store: ");
    if (!recovered) return std::unexpected(recovered.error());
    return {};
}

// Works on the document alone and writes nothing; a true answer tells the caller that a commit is
// due.
bool recover_task_store_on_restart(TaskStoreDocument& document, std::uint64_t now) {
    bool changed = false;
    for (auto& [key, task] : document.records) {
        if (task.state != TaskState::kRunning) continue;
        task.state = TaskState::kPaused;
        // The raised revision makes an edit prepared before the restart fail with a revision
        // conflict, so it cannot land on a task that has since been paused.
        task.revision = sat::increment(task.revision);
        task.updatedUnix = now;
        task.resume.restartCount = sat::increment(task.resume.restartCount);
        task.resume.resumeRequired = true;
        task.resume.lastPauseReason = "CORE_RESTART_RECOVERY";
        task.resume.lastHeartbeatUnix.reset();
        changed = true;
    }
    // Three paused tasks raise three revisions but the generation only once, since they are
    // committed together.
    if (changed) document.generation = sat::increment(document.generation);
    return changed;
}

// Everything before the final call works in memory, so a refusal for a bad record or for size
// leaves the files untouched.
TextResult<void> commit_task_store(TaskStore& store) {
    const TaskStoreDocument& document = store.document;
    if (auto valid = validate_frame(document); !valid) return valid;
    // Each record passes through `validate_record` and the member writer by way of the remembered
    // texts, which spare the unchanged ones.
    auto members = store.written.texts(document.records, validate_record, task_store_record_member);
    if (!members) return std::unexpected(std::move(members.error()));

    // The generation differs from commit to commit, so the head is built fresh and kept apart from
    // the remembered record texts.
    const std::string head = task_store_head(document.schemaVersion, document.generation);
    // The size is computed from the parts, so an oversized document is refused before megabytes of
    // text are put together. Exactly 16777216 bytes still pass.
    if (task_store_text_size(head, *members) > kTaskStoreMaxBytes) {
        return text_error(std::string(kSizeLimit));
    }
    assemble_task_store_text(store.text, head, *members);
    return write_staged_document(*store.env, store.path, store.text, commit_options(store));
}

TextResult<TaskStore> open_task_store(const std::string& path, std::uint64_t now, Env& env,
                                      TaskStoreNotes notes) {
    if (path.find('/') == std::string::npos) return text_error("task store path has no parent");
    // Folders created here are flushed into their parents, so the store's
    // first answered change cannot lose the folder that holds it.
    std::vector<std::string> created;
    // Must run before the folders are made, since afterwards nothing is missing. For
    // /data/a/b/tasks.json with only /data present, it collects /data/a/b and then /data/a.
    for (std::string dir = parent_dir(path); dir != "." && dir != "/"; dir = parent_dir(dir)) {
        auto meta = env.stat(dir);
        if (meta || meta.error() != ENOENT) break;
        created.push_back(dir);
    }
    if (auto made = create_dirs(env, parent_dir(path)); !made) {
        return text_error("cannot create task store directory: " + system_error_text(made.error()));
    }
    // A folder's name is an entry in its parent, so it is the parent that has to be flushed.
    for (const std::string& dir : created) {
        if (auto synced = fsync_dir(env, parent_dir(dir)); !synced) {
            return text_error("cannot create task store directory: " +
                              system_error_text(synced.error()));
        }
    }
    // Has to come before the test for a live file below: a staged file without a live one would
    // otherwise look like a first start, and an empty store would be written over it.
    if (auto recovered = recover_pending_task_store(path, env); !recovered) {
        return std::unexpected(recovered.error());
    }

    TaskStore store;
    store.path = path;
    // Only the address is kept, so the caller's `Env` must outlive the store.
    store.env = &env;
    store.notes = std::move(notes);
    auto live = file_exists(env, path);
    if (!live) return std::unexpected(live.error());
    // A first start writes the empty document at once, so an unwritable location stops the start
    // and not the first change.
    if (!*live) {
        if (auto committed = commit_task_store(store); !committed) {
            return std::unexpected(committed.error());
        }
        return store;
    }

    auto meta = env.lstat(path);
    if (!meta) return text_error(inspect_failure(meta.error()));
    if (static_cast<std::uint64_t>(meta->st_size) > kTaskStoreMaxBytes) {
        return text_error(std::string(kSizeLimit));
    }
    // Bounded again although the size was just tested, because the file may have grown since.
    auto text = read_regular_file(env, path, kTaskStoreMaxBytes);
    if (!text) {
        return text_error(
            file_read_failure_text("cannot read task store: ", text.error(), kSizeLimit));
    }
    if (!is_valid_utf8(*text)) {
        return text_error("cannot read task store: stream did not contain valid UTF-8");
    }
    // A key given twice counts with its later occurrence.
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    auto value = parse_strict_json(*text, options);
    if (!value) return text_error("invalid task store JSON: " + value.error());

    auto document = load_task_store(*value);
    if (!document) return std::unexpected(document.error());
    if (auto valid = validate_task_store(*document); !valid) return std::unexpected(valid.error());
    store.document = std::move(*document);

    // A commit clears a leftover staged file by itself, so only the branch without one has to
    // delete it.
    if (recover_task_store_on_restart(store.document, now)) {
        if (auto committed = commit_task_store(store); !committed) {
            return std::unexpected(committed.error());
        }
    } else {
        const std::string staged = staged_path_for(path);
        if (env.lstat(staged)) (void)env.unlink(staged);  // a failed deletion is harmless
    }
    return store;
}

// A malformed id is an error, while a well-formed id without a task is a success holding nothing;
// callers must tell the two apart.
TextResult<std::optional<TaskView>> find_task(const TaskStore& store, std::string_view task_id) {
    auto id = validate_identifier("taskId", task_id);
    if (!id) return std::unexpected(id.error());
    const auto it = store.document.records.find(*id);
    if (it == store.document.records.end()) return std::optional<TaskView>{};
    return std::optional<TaskView>(make_task_view(it->second));
}

// Every refusal comes before the snapshot and the insertion, so a rejected draft leaves the store
// as it was. Of the grant only the form is tested here; the admissions judge the grant itself.
TextResult<TaskView> create_task(TaskStore& store, const TaskDraft& draft, std::uint64_t now) {
    auto task_id = validate_identifier("taskId", draft.taskId);
    if (!task_id) return std::unexpected(task_id.error());
    auto grant_id = validate_identifier("grantId", draft.grantId);
    if (!grant_id) return std::unexpected(grant_id.error());
    if (draft.grantRevision == 0) return text_error("grantRevision must be greater than zero");
    if (auto title = validate_bounded_text("title", draft.title, kTaskTitleMaxBytes); !title) {
        return std::unexpected(title.error());
    }
    if (auto objective =
            validate_bounded_text("objective", draft.objective, kTaskObjectiveMaxBytes);
        !objective) {
        return std::unexpected(objective.error());
    }
    auto capabilities = normalize_capabilities(draft.requestedCapabilities);
    if (!capabilities) return std::unexpected(capabilities.error());
    // Compared in normalised form, so an id that differs only by surrounding blanks is already
    // taken.
    if (store.document.records.contains(*task_id)) return text_error("taskId already exists");
    // Counts before adding: with 2047 records the new task becomes the 2048th, with 2048 it is
    // refused.
    if (store.document.records.size() >= kTaskStoreMaxRecords) {
        return text_error("task store reached the 2048-record safety limit");
    }

    StoredTask task;
    task.taskId = *task_id;
    task.revision = 1;
    task.state = TaskState::kDraft;
    task.grantBinding = GrantBinding{*grant_id, draft.grantRevision};
    task.title = trim_unicode(draft.title);
    task.objective = trim_unicode(draft.objective);
    task.requestedCapabilities = std::move(*capabilities);
    task.resume.policy = draft.resumePolicy;
    task.createdUnix = now;
    task.updatedUnix = now;

    // Taken while the id is still unknown, so a failed commit erases the new record again.
    TaskStoreSnapshot snapshot = take_task_snapshot(store, *task_id);
    store.document.records.emplace(*task_id, std::move(task));
    if (auto committed = commit_task_change(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    auto found = find_task(store, *task_id);
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return text_error("created task disappeared after commit");
    return std::move(**found);
}

TaskChangeResult<TaskView> update_task(TaskStore& store, std::string_view task_id,
                                       std::uint64_t expected_revision, const TaskPatch& patch,
                                       std::uint64_t now) {
    auto id = validate_identifier("taskId", task_id);
    if (!id) return std::unexpected(id.error());
    // Taken before the record is handed out for editing. For an unknown id it is simply dropped
    // when the lookup below fails.
    TaskStoreSnapshot snapshot = take_task_snapshot(store, *id);
    auto record = editable_task(store, *id, expected_revision);
    if (!record) return std::unexpected(record.error());
    StoredTask& task = **record;
    if (is_terminal_task_state(task.state)) return text_error("terminal tasks cannot be edited");

    // Every carried field is tested before any is applied.
    if (patch.title) {
        if (auto v = validate_bounded_text("title", *patch.title, kTaskTitleMaxBytes); !v) {
            return std::unexpected(v.error());
        }
    }
    if (patch.objective) {
        if (auto v = validate_bounded_text("objective", *patch.objective, kTaskObjectiveMaxBytes);
            !v) {
            return std::unexpected(v.error());
        }
    }
    // Kept aside until the last test has passed, since the cursor test can still refuse the patch.
    std::optional<std::vector<std::string>> capabilities;
    if (patch.requestedCapabilities) {
        auto normalized = normalize_capabilities(*patch.requestedCapabilities);
        if (!normalized) return std::unexpected(normalized.error());
        capabilities = std::move(*normalized);
    }
    if (patch.resumeCursor) {
        if (auto v = validate_bounded_text("resumeCursor", *patch.resumeCursor,
                                           kTaskResumeCursorMaxBytes);
            !v) {
            return std::unexpected(v.error());
        }
    }

    if (patch.title) task.title = trim_unicode(*patch.title);
    if (patch.objective) task.objective = trim_unicode(*patch.objective);
    if (capabilities) task.requestedCapabilities = std::move(*capabilities);
    // Stored exactly as given, whereas title and objective are trimmed.
    if (patch.resumeCursor) task.resume.resumeCursor = *patch.resumeCursor;
    // After an edit at revision 4 the task stands at 5, and a second edit still expecting 4 is
    // refused.
    task.revision = sat::increment(task.revision);
    task.updatedUnix = now;

    if (auto committed = commit_task_change(store, std::move(snapshot)); !committed) {
        return std::unexpected(committed.error());
    }
    auto found = find_task(store, *id);
    if (!found) return std::unexpected(found.error());
    if (!found->has_value()) return text_error("updated task disappeared after commit");
    return std::move(**found);
}

TaskList list_tasks(const TaskStore& store) {
    TaskList list;
    list.schemaVersion = store.document.schemaVersion;
    list.generation = store.document.generation;
    list.records.reserve(store.document.records.size());
    for (const auto& [key, task] : store.document.records) {
        list.records.push_back(make_task_view(task));
    }
    return list;
}

std::vector<TaskView> list_resumable_tasks(const TaskStore& store) {
    std::vector<TaskView> out;
    for (const auto& [key, task] : store.document.records) {
        // A state outside these three, such as DRAFT, is listed only through the flag. A task
        // paused by the restart recovery meets both conditions but appears once.
        const bool listed = task.state == TaskState::kReady || task.state == TaskState::kPaused ||
                            task.state == TaskState::kCancelRequested || task.resume.resumeRequired;
        if (listed) out.push_back(make_task_view(task));
    }
    return out;
}

}  // namespace kelvra
