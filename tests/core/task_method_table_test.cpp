// The task methods' lock rules as the router sees them: every task method
// holds the state lock except the lifecycle policy, which answers while
// another request holds it.

#include <gtest/gtest.h>

#include <mutex>

#include "core/method_router.h"
#include "tasks/task_state_machine.h"

namespace kelvra {
namespace {

TEST(TaskMethodTable, LockRules) {
    const MethodTable table = build_method_table();
    for (const char* name :
         {"task.get", "task.list", "task.create", "task.update", "task.resumable.list",
          "task.cancel.request", "task.checkpoint.attach"}) {
        const MethodEntry* entry = table.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->lock, StateLock::kHeld) << name;
    }
    ASSERT_NE(table.find("task.lifecycle.policy"), nullptr);
    EXPECT_EQ(table.find("task.lifecycle.policy")->lock, StateLock::kNone);
}

TEST(TaskMethodTable, PolicyAnswersWhileTheStateIsLocked) {
    CoreState state;
    auto service = std::make_shared<CoreService>(std::move(state), std::string(64, 'k'),
                                                 build_method_table(), default_env());
    MutexLock held(service->state_lock);
    const CoreResponse r = dispatch_method(
        CoreRequest{"id-1", std::string(64, 'k'), "task.lifecycle.policy", nullptr}, *service);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result, describe_lifecycle_policy());
}

}  // namespace
}  // namespace kelvra
