// The task store under a simulated power cut: whatever was not flushed is
// lost, and every change the store answered must still be there.

#include <gtest/gtest.h>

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
    FaultEnv env;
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
    FaultEnv env;
    ASSERT_TRUE(open_task_store(folder.store_path(), kNow, env));
    env.cut_power();
    auto store = open_task_store(folder.store_path(), kNow + 5, default_env());
    ASSERT_TRUE(store);
    const TaskView r1 = **find_task(*store, "r1");
    EXPECT_EQ(r1.state, TaskState::kPaused);
    EXPECT_EQ(r1.resume.restartCount, 1u);  // recovered once, not again
    EXPECT_EQ(r1.updatedUnix, kNow);
}

// The power goes off before each call of a commit in turn: the change was
// not answered, and the next opening finds the old or the new document,
// never a damaged or missing one.
TEST(TaskStorePowerCut, CutBeforeEachCallOfACommit) {
    std::uint64_t calls = 0;
    {
        Folder folder;
        auto store = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        FaultEnv counter;
        store->env = &counter;
        ASSERT_TRUE(update_task(*store, "t1", 1, TaskPatch{}, kNow));
        calls = counter.calls(EnvOp::kAny);
    }
    ASSERT_GT(calls, 5u);
    for (std::uint64_t n = 1; n <= calls + 1; ++n) {
        SCOPED_TRACE("cut before call " + std::to_string(n));
        Folder folder;
        auto store = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(store);
        ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        FaultEnv env;
        env.fail_nth(EnvOp::kAny, n, 0, FaultAction::kPowerCut);
        store->env = &env;
        auto updated = update_task(*store, "t1", 1, TaskPatch{}, kNow);
        // Only a cut at the very last call (closing the flushed folder)
        // leaves the change answered; then it must have survived.
        if (n < calls) {
            EXPECT_FALSE(updated);
        }
        env.cut_power();
        auto reopened = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        const std::uint64_t revision = (*find_task(*reopened, "t1"))->revision;
        if (updated) {
            EXPECT_EQ(revision, 2u);
        } else {
            EXPECT_TRUE(revision == 1u || revision == 2u) << revision;
        }
        EXPECT_FALSE(exists(folder.store_path() + ".new"));
    }
}

// The named steps of a commit, and the first commit of a new store.
TEST(TaskStorePowerCut, CutAtEachNamedStep) {
    for (const char* step : {"task_store.staged", "task_store.backed_up", "task_store.renamed"}) {
        SCOPED_TRACE(step);
        Folder folder;
        {
            auto store = open_task_store(folder.store_path(), kNow, default_env());
            ASSERT_TRUE(store);
            ASSERT_TRUE(create_task(*store, draft("t1"), kNow));
        }
        FaultEnv env;
        env.cut_power_at(step);
        auto store = open_task_store(folder.store_path(), kNow, env);
        ASSERT_TRUE(store);
        EXPECT_FALSE(create_task(*store, draft("t2"), kNow));
        env.cut_power();
        auto reopened = open_task_store(folder.store_path(), kNow, default_env());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_TRUE(find_task(*reopened, "t1")->has_value());
    }
}

// A store created in a folder that did not exist: its first answered
// change needs the folder itself to be durable too.
TEST(TaskStorePowerCut, TheFirstChangeInANewFolderSurvives) {
    Folder fresh;
    FaultEnv env;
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
