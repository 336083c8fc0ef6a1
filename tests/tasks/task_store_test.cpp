/*
 * Opens, changes and reopens task stores on disk, and checks that the answer, the document in
 * memory and the bytes of the file agree. A test starts by placing a file or opening a store in a
 * Folder, then acts through the store's calls or edits its records in memory and commits. Failures
 * are injected by a StepFaultEnv, passed to the open or put into the store's env pointer once the
 * setup is done, so that only the calls under test are counted. Such an env is a local object, so
 * the pointer must go back to the default env before the store is used for anything else. A second
 * open of the same path then shows what a restart would find.
 */
#include "tasks/task_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "protocol/staged_writer.h"
#include "task_test_support.h"
#include "tasks/task_json.h"
#include "tasks/task_state_machine.h"

namespace kelvra {
namespace {

using task_test::draft;
using task_test::exists;
using task_test::Folder;
using task_test::kNow;
using task_test::put;
using task_test::slurp;
using task_test::StepFaultEnv;
using task_test::stored;

// Builds the text of a store file without going through a commit, so a test can place any starting
// state, running tasks included. Two tasks with the same id would leave only the first, because
// emplace does not replace.
std::string document_text(std::vector<StoredTask> tasks, std::uint64_t generation = 0) {
    TaskStoreDocument document;
    document.generation = generation;
    // The key is safe to take from the task being moved: the map's pair builds its key, a copy of
    // the id, before it builds the value that takes over the task.
    for (auto& t : tasks) document.records.emplace(t.taskId, std::move(t));
    return serialize_task_store(document);
}

TEST(TaskStoreOpen, FirstOpenCreatesTheFolderAndAnEmptyStore) {
    Folder folder;
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(slurp(folder.store_path()),
              "{\n  \"schemaVersion\": 1,\n  \"generation\": 0,\n  \"records\": {}\n}");
    // A backup is a copy of an earlier live file, and a first open has none.
    EXPECT_FALSE(exists(folder.store_path() + ".bak"));
    struct stat st {};
    ASSERT_EQ(::stat((folder.path() + "/tasks").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: full
    // access for the owner and none for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A bare file name has no folder part, so there is nothing to create or flush, and the open
    // refuses it.
    EXPECT_EQ(open_task_store("tasks.json", kNow, default_env()).error(),
              "task store path has no parent");
}

TEST(TaskStoreOpen, RestartRecoveryPausesRunningTasksOnce) {
    Folder folder;
    StoredTask a = stored("a", TaskState::kRunning);
    // Set so that the recovery has a heartbeat to clear; the error code on the next line must come
    // through unchanged.
    a.resume.lastHeartbeatUnix = 5;
    a.lastErrorCode = "KEEP";
    StoredTask b = stored("b", TaskState::kRunning);
    // Both counters are already at their maximum, where adding one would wrap to 0. They must stay
    // there, while task a goes from revision 1 to 2 and from 0 restarts to 1.
    b.resume.restartCount = UINT64_MAX;
    b.revision = UINT64_MAX;
    StoredTask c = stored("c", TaskState::kCancelRequested);
    put(folder.store_path(), document_text({a, b, c}, 7));
    // A live file exists, so this leftover must be dropped and not read: it is not JSON, and
    // adopting it would fail the open.
    put(folder.store_path() + ".new", "left behind");

    StepFaultEnv env;
    env.counted = {"rename"};
    auto store = open_task_store(folder.store_path(), kNow, env);
    ASSERT_TRUE(store) << store.error();
    // Written once for the whole pass: one commit renames once (the staged
    // file over the live one).
    EXPECT_EQ(env.calls.size(), 1u);
    // The placed document had generation 7. Two tasks are paused, yet it rises by one, because the
    // generation counts commits and not changed records.
    EXPECT_EQ(store->document.generation, 8u);
    const StoredTask& pa = store->document.records.at("a");
    EXPECT_EQ(pa.state, TaskState::kPaused);
    EXPECT_EQ(pa.revision, 2u);
    EXPECT_EQ(pa.updatedUnix, kNow);
    EXPECT_EQ(pa.resume.restartCount, 1u);
    EXPECT_TRUE(pa.resume.resumeRequired);
    EXPECT_EQ(pa.resume.lastPauseReason, "CORE_RESTART_RECOVERY");
    EXPECT_FALSE(pa.resume.lastHeartbeatUnix);
    EXPECT_EQ(pa.lastErrorCode, "KEEP");
    EXPECT_EQ(store->document.records.at("b").revision, UINT64_MAX);
    EXPECT_EQ(store->document.records.at("b").resume.restartCount, UINT64_MAX);
    // A pending cancel request is not a running task, so the pass leaves the whole record as it
    // was, revision included.
    EXPECT_EQ(store->document.records.at("c"), c);
    EXPECT_FALSE(exists(folder.store_path() + ".new"));

    // Nothing running: nothing written, the generation stays.
    auto again = open_task_store(folder.store_path(), kNow + 1, default_env());
    ASSERT_TRUE(again);
    // The second open passes a later time, so a repeated recovery would show up in updatedUnix as
    // well as in the generation and restart count.
    EXPECT_EQ(again->document, store->document);
}

// With no live file, a valid staged file is what an interrupted commit left behind. It becomes the
// live file byte for byte, and its generation stays 3 because adopting it is not a new commit.
TEST(TaskStoreOpen, StagedFileRecovery) {
    Folder folder;
    const std::string staged = document_text({stored("s")}, 3);
    put(folder.store_path() + ".new", staged);
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->document.generation, 3u);
    EXPECT_EQ(slurp(folder.store_path()), staged);
    EXPECT_FALSE(exists(folder.store_path() + ".new"));
}

// Only "does not exist" lets the store be created afresh: a live file that
// cannot be inspected must never be replaced by an empty store.
TEST(TaskStoreOpen, AnUninspectableStoreStopsTheOpen) {
    Folder folder;
    put(folder.store_path(), document_text({stored("keep")}, 4));
    // The open inspects paths more than once. Failing the first and then the second lstat shows
    // that neither result is taken to mean a missing file.
    for (std::size_t nth : {1u, 2u}) {
        StepFaultEnv env;
        env.counted = {"lstat"};
        env.fail_at = nth;
        env.error = EACCES;
        auto store = open_task_store(folder.store_path(), kNow, env);
        ASSERT_FALSE(store) << nth;
        EXPECT_EQ(store.error(), "cannot inspect task store: Permission denied (os error 13)")
            << nth;
    }
    // The staged file's inspection counts too when the live one is missing.
    Folder other;
    put(other.store_path() + ".new", document_text({stored("keep")}, 4));
    StepFaultEnv env;
    env.counted = {"lstat"};
    env.fail_at = 2;
    env.error = EIO;
    EXPECT_EQ(open_task_store(other.store_path(), kNow, env).error(),
              "cannot inspect task store: Input/output error (os error 5)");
    // The staged file holds the one copy of the task here, so a stopped open must neither remove
    // it nor put an empty store in the live place.
    EXPECT_TRUE(exists(other.store_path() + ".new"));
    EXPECT_FALSE(exists(other.store_path()));
    EXPECT_EQ(slurp(folder.store_path()), document_text({stored("keep")}, 4));
}

TEST(TaskStoreOpen, LimitsAsRead) {
    Folder folder;
    TaskStoreDocument full;
    // Ids t0 to t2048 make 2049 records, one over the limit. Erasing t0 below leaves exactly 2048,
    // which must open.
    for (int i = 0; i < 2049; ++i) {
        StoredTask t = stored("t" + std::to_string(i));
        full.records.emplace(t.taskId, t);
    }
    put(folder.store_path(), serialize_task_store(full));
    EXPECT_EQ(open_task_store(folder.store_path(), kNow, default_env()).error(),
              "task store exceeds the record safety limit");
    full.records.erase("t0");
    put(folder.store_path(), serialize_task_store(full));
    EXPECT_TRUE(open_task_store(folder.store_path(), kNow, default_env()));

    // One byte over the limit and not valid JSON, so the size message also shows that the size is
    // checked before the text is parsed.
    put(folder.store_path(), std::string(kTaskStoreMaxBytes + 1, ' '));
    EXPECT_EQ(open_task_store(folder.store_path(), kNow, default_env()).error(),
              "task store exceeds the 16 MiB safety limit");
    std::filesystem::remove(folder.store_path());
    std::filesystem::create_directory(folder.store_path());
    EXPECT_EQ(open_task_store(folder.store_path(), kNow, default_env()).error(),
              "cannot read task store: not a regular file");
}

TEST(TaskStoreChanges, CreateUpdateAndTheRecordLimit) {
    Folder folder;
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store);
    // The id and title come back trimmed; the capabilities come back trimmed, in lower case and
    // sorted, so read precedes write in the result.
    TaskDraft d = draft("  t1 ", {" Repository.Write", "repository.read"});
    d.title = "  report  ";
    auto created = create_task(*store, d, kNow);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->taskId, "t1");
    EXPECT_EQ(created->title, "report");
    EXPECT_EQ(created->requestedCapabilities,
              (std::vector<std::string>{"repository.read", "repository.write"}));
    EXPECT_EQ(store->document.generation, 1u);
    EXPECT_EQ(create_task(*store, draft("t1"), kNow).error(), "taskId already exists");
    TaskDraft zero = draft("t2");
    zero.grantRevision = 0;
    EXPECT_EQ(create_task(*store, zero, kNow).error(), "grantRevision must be greater than zero");

    // A patch that sets nothing is still a change: it takes revision 1 to 2 and moves the update
    // time.
    TaskPatch empty;
    auto bumped = update_task(*store, "t1", 1, empty, kNow + 1);
    ASSERT_TRUE(bumped);
    EXPECT_EQ(bumped->revision, 2u);
    EXPECT_EQ(bumped->updatedUnix, kNow + 1);
    TaskPatch bad;
    // The title is valid and the cursor is one byte too long. The patch must be refused as a
    // whole, so the title may not be applied before the cursor is checked.
    bad.title = "fine";
    bad.resumeCursor = std::string(2049, 'c');
    EXPECT_EQ(update_task(*store, "t1", 2, bad, kNow).error(),
              "resumeCursor must contain between 1 and 2048 characters");
    EXPECT_EQ(store->document.records.at("t1").title, "report");

    // Together with t1 these 2047 records fill the store to exactly 2048. They go straight into
    // memory so that one commit writes them, and that commit must still pass.
    for (int i = 2; i <= 2048; ++i) {
        StoredTask t = stored("bulk" + std::to_string(i));
        store->document.records.emplace(t.taskId, t);
    }
    ASSERT_TRUE(commit_task_store(*store));
    EXPECT_EQ(create_task(*store, draft("one-more"), kNow).error(),
              "task store reached the 2048-record safety limit");
}

TEST(TaskStoreChanges, AChangePastSixteenMiBIsRefused) {
    Folder folder;
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store);
    // Big records bring the document just under the limit; their size is
    // measured once, so the document is written only a few times.
    auto big = [](int i) {
        // Ids are padded to a fixed width so that the records have equal sizes, which the size
        // estimate below relies on.
        char id[16];
        std::snprintf(id, sizeof id, "big%05d", i);
        StoredTask t = stored(id);
        t.objective = std::string(4000, 'o');
        t.resume.resumeCursor = std::string(2048, 'c');
        for (int r = 0; r < 8; ++r) {
            t.checkpointRefs.push_back(
                CheckpointReference{"cp-" + std::to_string(r), CheckpointKind::kGitCommit,
                                    std::string(1000, 'l'), std::string(64, 'a'), 1});
        }
        return t;
    };
    TaskStoreDocument probe;
    probe.records.emplace("big00000", big(0));
    const std::size_t one = serialize_task_store(probe).size();
    probe.records.emplace("big00001", big(1));
    // The difference between two records and one includes the separator between them, so it is the
    // true cost of a further record.
    const std::size_t per_record = serialize_task_store(probe).size() - one;
    // With n records the document takes one + (n - 1) * per_record bytes. Rounding the division
    // down and adding 1 gives the largest n that fits, so the space left is smaller than one
    // record.
    const std::size_t count = (kTaskStoreMaxBytes - one) / per_record + 1;  // stays under
    for (std::size_t i = 0; i < count; ++i) {
        StoredTask t = big(static_cast<int>(i));
        store->document.records.emplace(t.taskId, std::move(t));
    }
    ASSERT_TRUE(commit_task_store(*store));
    StoredTask t = store->document.records.begin()->second;
    std::uint64_t revision = t.revision;
    TaskChangeResult<TaskView> attached;
    TaskStoreDocument before;
    std::string on_disk;
    // Big records already hold references 0 to 7. Each new one adds over 1000 bytes, so the
    // remaining space runs out well before the task reaches 64 references, and the size limit is
    // the one that is hit.
    for (int r = 8; r < 64; ++r) {
        // Taken anew before each attempt, so after the break both copies show the state just
        // before the refused change.
        before = store->document;
        on_disk = slurp(folder.store_path());
        attached = attach_task_checkpoint(
            *store, t.taskId, revision,
            CheckpointReference{"cp-" + std::to_string(r), CheckpointKind::kGitCommit,
                                std::string(1000, 'l'), std::string(64, 'a'), 1},
            kNow);
        if (!attached) break;
        // A successful attach raises the revision; repeating the old one would end the loop with a
        // conflict instead of the size error.
        revision = attached->revision;
    }
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error(), "task store exceeds the 16 MiB safety limit");
    EXPECT_EQ(store->document, before);
    EXPECT_EQ(slurp(folder.store_path()), on_disk);
}

// A failure at every file-system call of a commit. Before the rename the
// commit fails with the step's message, memory stays as it was and the next
// open finds the old document; once the rename has succeeded the change is
// in effect, and memory, the answer and the file all hold it (a failed folder
// flush after it is only a note).
TEST(TaskStoreCommit, AFailureAtEachStepLeavesMemoryAndFileAgreeing) {
    Folder probe_folder;
    std::size_t steps = 0;
    {
        auto store = open_task_store(probe_folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        // With no fault set, this env just records the calls of one update. Their number is the
        // range of steps the loop below fails one at a time.
        StepFaultEnv counter;
        store->env = &counter;
        ASSERT_TRUE(update_task(*store, "t1", 1, TaskPatch{}, kNow));
        steps = counter.calls.size();
        ASSERT_GT(steps, 8u);
    }
    // The beginnings of the messages a refused commit may give. A failure before the rename must
    // name one of these steps.
    const std::vector<std::string> texts = {
        "cannot stage task store: ",        "cannot write staged task store: ",
        "cannot flush staged task store: ", "cannot back up task store: ",
        "cannot commit task store: ",
    };
    std::size_t failures = 0;
    std::size_t noted = 0;
    for (std::size_t step = 1; step <= steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        Folder folder;
        auto store = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        const TaskStoreDocument before = store->document;
        std::vector<std::string> notes;
        store->notes.incomplete = [&notes](const std::string& text) { notes.push_back(text); };
        StepFaultEnv env;
        env.fail_at = step;
        env.error = ENOSPC;
        store->env = &env;
        TaskPatch patch;
        patch.title = "changed";
        auto updated = update_task(*store, "t1", 1, patch, kNow);
        const std::string failed_call = env.calls.at(step - 1);
        // Searches only the calls before the failed one, so a rename that itself failed does not
        // count as done. For step 1 the range is empty and the result is false.
        const auto renamed = std::find(env.calls.begin(), env.calls.begin() + (step - 1),
                                       "rename") != env.calls.begin() + (step - 1);
        store->env = &default_env();
        auto reopened = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        // Checked after the reopen, so a staged file left by the failed commit may be cleared by
        // either the commit or the next open.
        EXPECT_FALSE(exists(folder.store_path() + ".new"));
        if (updated) {
            // A call whose failure the commit may ignore (removing a staged
            // file that is not there), or one after the rename.
            EXPECT_TRUE(failed_call == "unlink" || failed_call == "lstat" || renamed)
                << failed_call;
            EXPECT_EQ(updated->title, "changed");
            EXPECT_EQ(store->document.records.at("t1").title, "changed");
            EXPECT_EQ(reopened->document, store->document) << failed_call;
            // No note means the failed call was one the commit could ignore; a note is allowed
            // only once the rename has happened.
            if (!notes.empty()) {
                ++noted;
                EXPECT_TRUE(renamed);
                EXPECT_EQ(notes.at(0),
                          "task store changed but its folder was not flushed: " + folder.path() +
                              "/tasks: No space left on device (os "
                              "error 28)");
            }
            continue;
        }
        ++failures;
        EXPECT_FALSE(renamed) << failed_call << ": " << updated.error();
        EXPECT_EQ(store->document, before) << failed_call;
        EXPECT_EQ(reopened->document, before) << failed_call << ": " << updated.error();
        bool known = false;
        for (const auto& t : texts) known |= updated.error().text.starts_with(t);
        EXPECT_TRUE(known) << updated.error();
        EXPECT_TRUE(updated.error().text.find("No space left on device") != std::string::npos)
            << updated.error();
        // The store keeps working after the failure.
        EXPECT_TRUE(update_task(*store, "t1", 1, patch, kNow));
    }
    // These counts keep the test from passing when the loop never reached one of the two outcomes.
    EXPECT_GT(failures, 6u);
    EXPECT_GT(noted, 0u);
}

TEST(TaskStoreCommit, AFailedRenameLeavesTheLiveFileInForce) {
    Folder folder;
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store);
    ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
    const std::string live = slurp(folder.store_path());
    // One rename replaces the live file; when it fails the live file stays
    // as it was, with its backup beside it.
    StepFaultEnv env;
    env.counted = {"rename"};
    env.fail_at = 1;
    store->env = &env;
    auto updated = update_task(*store, "t1", 1, TaskPatch{}, kNow);
    store->env = &default_env();
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "cannot commit task store: " + folder.store_path() +
                                   ": Input/output error (os error 5)");
    EXPECT_EQ(slurp(folder.store_path()), live);
    // The backup written during the first create could not contain t1. Matching the live text
    // shows that this commit refreshed the backup before it tried the rename.
    EXPECT_EQ(slurp(folder.store_path() + ".bak"), live);
    auto found = find_task(*store, "t1");
    EXPECT_EQ((*found)->revision, 1u);
}

TEST(TaskStoreCommit, ACommitNeverReusesALeftoverStagedFile) {
    Folder folder;
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store);
    // Placed after the open, which would have cleared it, so the commit itself has to deal with
    // it. It is far longer than the new document: writing over it without truncating would leave
    // trailing bytes that break the next open.
    put(folder.store_path() + ".new", std::string(100000, 'x'));
    ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
    auto reopened = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->document, store->document);
}

TEST(TaskStoreValidation, KeysAndSchema) {
    TaskStoreDocument document;
    // The key differs from the id by one trailing space; keys are compared exactly and not trimmed
    // first.
    document.records.emplace("t1 ", stored("t1"));
    EXPECT_EQ(validate_task_store(document).error(), "task store key does not match taskId");
    // Removes the mismatched record so that the schema version is the only fault left.
    document.records.clear();
    document.schemaVersion = 2;
    EXPECT_EQ(validate_task_store(document).error(), "unsupported task store schema");

    struct Case {
        const char* text;
        const char* error;
    };
    // The version is judged before the other fields: a document with version 3 and nothing else is
    // reported as unsupported, not as lacking records. A negative number or a string counts as no
    // version at all.
    const Case cases[] = {
        {"[]", "task store schemaVersion is missing"},
        {R"({"schemaVersion":-1})", "task store schemaVersion is missing"},
        {R"({"schemaVersion":"1"})", "task store schemaVersion is missing"},
        {R"({"schemaVersion":3})", "unsupported task store schema version 3"},
        {R"({"schemaVersion":1,"generation":0})",
         "invalid task store document: missing field `records`"},
        {R"({"schemaVersion":1,"generation":0,"records":[]})",
         "invalid task store document: invalid type: sequence, expected a map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load_task_store(nlohmann::json::parse(c.text)).error(), c.error) << c.text;
    }
}

TEST(TaskStoreReads, FindAndLists) {
    Folder folder;
    auto store = open_task_store(folder.store_path(), kNow, default_env());
    ASSERT_TRUE(store);
    // A malformed id is an error, while a well-formed id that is not in the store is a successful
    // answer holding nothing. Callers have to check both levels.
    EXPECT_EQ(find_task(*store, "a b").error(), "taskId contains unsupported characters");
    EXPECT_FALSE(find_task(*store, "none").value());
    EXPECT_TRUE(list_resumable_tasks(*store).empty());
    EXPECT_EQ(list_tasks(*store).generation, 0u);
}

}  // namespace
}  // namespace kelvra
