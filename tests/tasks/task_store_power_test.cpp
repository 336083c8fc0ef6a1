// The task store under a simulated power cut: whatever was not flushed is
// lost, and every change the store answered must still be there.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/fault_env.h"
#include "task_test_support.h"
#include "tasks/task_state_machine.h"
#include "tasks/task_store.h"

namespace kelvra {
namespace {

using task_test::draft;
using task_test::exists;
using task_test::Folder;
using task_test::kNow;

// Each answered change is followed by a power cut; the next opening must
// show it, through creation, update, cancellation and attachment.
TEST(TaskStorePowerCut, EveryAnsweredChangeSurvives) {
    Folder folder;
    {
        auto first = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(first);
    }
    FaultEnv env(default_env());
    auto reopen = [&] {
        env.cut_power();
        auto store = open_task_store(folder.store_path(), kNow, env);
        EXPECT_TRUE(store) << store.error();
        return std::move(*store);
    };
    TaskStore store = reopen();
    auto created = create_task(store, draft("t1"), kNow);
    ASSERT_TRUE(created);
    store = reopen();
    ASSERT_TRUE(find_task(store, "t1")->has_value());

    TaskPatch patch;
    patch.title = "after the cut";
    ASSERT_TRUE(update_task(store, "t1", 1, patch, kNow));
    store = reopen();
    EXPECT_EQ((*find_task(store, "t1"))->title, "after the cut");

    ASSERT_TRUE(attach_task_checkpoint(
        store, "t1", 2,
        CheckpointReference{"cp-1", CheckpointKind::kContentSnapshot, "l", std::nullopt, 1}, kNow));
    store = reopen();
    EXPECT_EQ((*find_task(store, "t1"))->resume.lastCheckpointId, "cp-1");

    ASSERT_TRUE(request_task_cancel(store, "t1", 3, kNow));
    store = reopen();
    EXPECT_EQ((*find_task(store, "t1"))->state, TaskState::kCancelRequested);
    EXPECT_EQ(store.document.generation, 4u);
}

// The restart recovery's commit is durable before the Core serves.
TEST(TaskStorePowerCut, RestartRecoveryIsDurable) {
    Folder folder;
    {
        auto store = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        StoredTask running = task_test::stored("r1", TaskState::kRunning);
        store->document.records.emplace("r1", running);
        ASSERT_TRUE(commit_task_store(*store));
    }
    FaultEnv env(default_env());
    ASSERT_TRUE(open_task_store(folder.store_path(), kNow, env));
    env.cut_power();
    auto store = open_task_store(folder.store_path(), kNow + 5, default_env());
    ASSERT_TRUE(store);
    const TaskView r1 = **find_task(*store, "r1");
    EXPECT_EQ(r1.state, TaskState::kPaused);
    EXPECT_EQ(r1.resume.restartCount, 1u);  // recovered once, not again
    EXPECT_EQ(r1.updatedUnix, kNow);
}

// The power goes off before each call of a commit in turn. A commit that
// was not answered never renamed, so the next opening finds the old
// document; one answered without a note made every flush and survives; one
// answered with a note (the power went after the rename, before the folder
// flush) was in effect, and the cut may take it back. Never a damaged or
// missing document.
TEST(TaskStorePowerCut, CutBeforeEachCallOfACommit) {
    std::uint64_t calls = 0;
    {
        Folder folder;
        auto store = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        FaultEnv counter(default_env());
        store->env = &counter;
        ASSERT_TRUE(update_task(*store, "t1", 1, TaskPatch{}, kNow));
        calls = counter.calls(EnvOp::kAny);
    }
    ASSERT_GT(calls, 5u);
    std::uint64_t unanswered = 0;
    std::uint64_t noted = 0;
    for (std::uint64_t n = 1; n <= calls + 1; ++n) {
        SCOPED_TRACE("cut before call " + std::to_string(n));
        Folder folder;
        auto store = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        std::vector<std::string> notes;
        store->notes.incomplete = [&notes](const std::string& text) { notes.push_back(text); };
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kAny, n, 0, FaultAction::kPowerCut);
        store->env = &env;
        auto updated = update_task(*store, "t1", 1, TaskPatch{}, kNow);
        EXPECT_EQ(store->document.records.at("t1").revision, updated ? 2u : 1u);
        env.cut_power();
        auto reopened = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        const std::uint64_t revision = (*find_task(*reopened, "t1"))->revision;
        if (!updated) {
            ++unanswered;
            EXPECT_EQ(revision, 1u);
        } else if (notes.empty()) {
            EXPECT_EQ(revision, 2u);
        } else {
            ++noted;
            EXPECT_TRUE(revision == 1u || revision == 2u) << revision;
        }
        EXPECT_FALSE(exists(folder.store_path() + ".new"));
    }
    EXPECT_GT(unanswered, 5u);
    EXPECT_GT(noted, 0u);
}

// The folder flush after the rename fails for each kind of change: the
// change is answered, memory holds it, the file holds the same, the Core's
// note names the folder, and the next change goes on from the new revision
// (the old one is a conflict, so nothing can write a second record of the
// same revision).
TEST(TaskStoreFolderFlush, AFailedFlushAfterTheRenameLeavesAnswerMemoryAndFileAgreeing) {
    struct Row {
        const char* name;
        std::function<TaskChangeResult<TaskView>(TaskStore&)> change;
    };
    const std::vector<Row> rows = {
        {"create", [](TaskStore& s) { return create_task(s, draft("t2"), kNow); }},
        {"update",
         [](TaskStore& s) {
             TaskPatch patch;
             patch.title = "changed";
             return update_task(s, "t1", 1, patch, kNow);
         }},
        {"cancel request", [](TaskStore& s) { return request_task_cancel(s, "t1", 1, kNow); }},
        {"checkpoint attach",
         [](TaskStore& s) {
             return attach_task_checkpoint(
                 s, "t1", 1,
                 CheckpointReference{"cp-1", CheckpointKind::kContentSnapshot, "l", std::nullopt,
                                     1},
                 kNow);
         }},
        {"transition",
         [](TaskStore& s) {
             auto permit = issue_transition_permit("t1", 1, TaskState::kWaitingApproval, kNow);
             return transition_task(s, "t1", 1, TaskState::kWaitingApproval, *permit, kNow,
                                    std::nullopt);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder folder;
        {
            auto first = open_task_store(folder.store_path(), kNow, default_env());
            ASSERT_TRUE(first);
            ASSERT_TRUE(create_task(*first, draft("t1"), kNow));
        }
        std::vector<std::string> notes;
        FaultEnv env(default_env());
        auto store = open_task_store(
            folder.store_path(), kNow, env,
            TaskStoreNotes{[&notes](const std::string& text) { notes.push_back(text); }, {}});
        ASSERT_TRUE(store) << store.error();
        env.fail_from(EnvOp::kFsync, 1, EIO, "/tasks");
        auto answered = row.change(*store);
        ASSERT_TRUE(answered) << answered.error();
        env.clear_faults();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], "task store changed but its folder was not flushed: " + folder.path() +
                                "/tasks: Input/output error (os error 5)");

        const std::string id = answered->taskId;
        auto on_disk = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(on_disk) << on_disk.error();
        EXPECT_EQ(on_disk->document, store->document);
        EXPECT_EQ(store->document.generation, 2u);
        const TaskView in_memory = **find_task(*store, id);
        EXPECT_EQ(in_memory, *answered);
        EXPECT_EQ(**find_task(*on_disk, id), *answered);

        TaskPatch retry;
        retry.objective = "retried";
        auto stale = update_task(*store, id, answered->revision - 1, retry, kNow);
        if (answered->revision > 1) {
            ASSERT_FALSE(stale);
            EXPECT_EQ(stale.error().kind, TaskChangeErrorKind::kRevisionConflict) << stale.error();
            EXPECT_TRUE(stale.error().text.starts_with("REVISION_CONFLICT")) << stale.error();
        }
        auto next = update_task(*store, id, answered->revision, retry, kNow);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->revision, answered->revision + 1);
        auto reopened = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(reopened->document, store->document);
    }
}

// The power goes off at each named step of a commit. Before the rename the
// change is refused and the next opening finds the old document; after it
// the change was in effect and is answered (the lost folder flush is noted),
// and the cut may still take it back. Either way the next opening finds a
// whole store.
TEST(TaskStorePowerCut, CutAtEachNamedStep) {
    struct Case {
        const char* step;
        bool answered;
    };
    const Case cases[] = {
        {"task_store.staged", false},
        {"task_store.backed_up", false},
        {"task_store.renamed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Folder folder;
        {
            auto store = open_task_store(folder.store_path(), kNow, default_env());
            ASSERT_TRUE(store);
            ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        }
        FaultEnv env(default_env());
        env.cut_power_at(c.step);
        std::vector<std::string> notes;
        auto store = open_task_store(
            folder.store_path(), kNow, env,
            TaskStoreNotes{[&notes](const std::string& text) { notes.push_back(text); }, {}});
        ASSERT_TRUE(store);
        EXPECT_EQ(create_task(*store, draft("t2"), kNow).has_value(), c.answered);
        EXPECT_EQ(find_task(*store, "t2")->has_value(), c.answered);
        EXPECT_EQ(notes.size(), c.answered ? 1u : 0u);
        env.cut_power();
        auto reopened = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_TRUE(find_task(*reopened, "t1")->has_value());
        if (!c.answered) {
            EXPECT_FALSE(find_task(*reopened, "t2")->has_value());
        }
    }
}

// A store created in a folder that did not exist: its first answered
// change needs the folder itself to be durable too.
TEST(TaskStorePowerCut, TheFirstChangeInANewFolderSurvives) {
    Folder fresh;
    FaultEnv env(default_env());
    auto store = open_task_store(fresh.store_path(), kNow, env);
    ASSERT_TRUE(store);
    ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
    env.cut_power();
    auto reopened = open_task_store(fresh.store_path(), kNow, default_env());
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(find_task(*reopened, "t1")->has_value());
}

}  // namespace
}  // namespace kelvra
