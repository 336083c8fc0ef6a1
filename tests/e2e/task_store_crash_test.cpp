// The task store under process death: a Core ended at each named step of a
// commit, and a Core killed with SIGKILL while clients change tasks, starts
// again with every acknowledged change in place.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/core_fixture_support.h"
#include "support/test_seed.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each draft names grant g1, which both tests stage before their first task.create.
json draft(const std::string& id) {
    return read_only_draft(id, "g1");
}

// Each row runs three Cores over one data folder: the first commits t0 and stops cleanly, the
// second is told through the environment where to end and gets the create of t1, the third starts
// normally and shows what survived.
TEST(TaskStoreCrash, EndedAtEachCommitStepStartsWhole) {
    struct Case {
        const char* step;
        // Whether t1 is found after the restart. The rename is the turning point: a Core ended
        // before it comes back with the old task list, one ended after it comes back with the new
        // one.
        bool created_after_restart;
    };
    const Case cases[] = {
        {"task_store.staged", false},
        {"task_store.backed_up", false},
        {"task_store.renamed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        CoreFixture core;
        const std::string workspace = core.localappdata() + "/work";
        fs::create_directories(workspace + "/src");
        ASSERT_TRUE(core.start());
        ASSERT_TRUE(
            core.call("guard.grant.stage", {{"grant", read_only_grant("g1", workspace)}}).ok);
        // t0 is the acknowledged baseline; it must survive whichever step the next commit is cut
        // at.
        ASSERT_TRUE(core.call("task.create", {{"task", draft("t0")}}).ok);
        ASSERT_TRUE(core.stop());

        ::setenv("KELVRA_CRASH_AT", c.step, 1);
        // The result is kept in a variable so that the unsetenv runs before ASSERT_TRUE can leave
        // the test. A variable left set would also reach the Cores started later.
        const auto started = core.start();
        ::unsetenv("KELVRA_CRASH_AT");
        ASSERT_TRUE(started);
        const CoreResponse created = core.call("task.create", {{"task", draft("t1")}});
        // No row gets a good answer, not even the renamed one, where t1 is found later. A missing
        // answer therefore does not mean that the change was lost.
        EXPECT_FALSE(created.ok);
        // The exit shows that the Core really ended, rather than refusing the create and living
        // on.
        EXPECT_EQ(core.wait_exit(), 137);

        ASSERT_TRUE(core.start());
        const CoreResponse found = core.call("task.get", {{"taskId", "t1"}});
        EXPECT_EQ(found.ok, c.created_after_restart);
        EXPECT_TRUE(core.call("task.get", {{"taskId", "t0"}}).ok);
        const CoreResponse list = core.call("task.list");
        ASSERT_TRUE(list.ok);
        // The generation counts committed task changes here: t0 alone gives 1, t0 and t1 give 2.
        // Staging the grant does not move it.
        EXPECT_EQ(list.result->at("generation"), c.created_after_restart ? 2 : 1);
        EXPECT_FALSE(fs::exists(core.path("tasks/tasks.json.new")));
        EXPECT_TRUE(core.stop());
    }
}

// Clients edit tasks without pause; the Core is killed once a randomly
// chosen number of edits has been acknowledged (never after a guessed
// delay), restarted, and must show every acknowledged revision.
TEST(TaskStoreCrash, KilledDuringTaskWritesKeepsEveryAcknowledgedChange) {
    CoreFixture core;
    const std::string workspace = core.localappdata() + "/work";
    fs::create_directories(workspace + "/src");
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.call("guard.grant.stage", {{"grant", read_only_grant("g1", workspace)}}).ok);
    constexpr int kClients = 4;
    std::map<std::string, std::uint64_t> acknowledged;  // taskId -> revision answered
    for (int i = 0; i < kClients; ++i) {
        const std::string id = "t" + std::to_string(i);
        ASSERT_TRUE(core.call("task.create", {{"task", draft(id)}}).ok);
        // A new task starts at revision 1, the value the first task.update has to expect.
        acknowledged[id] = 1;
    }
    const unsigned seed = kelvra::testing::test_seed();
    SCOPED_TRACE(kelvra::testing::seed_trace(seed));
    std::mt19937 random(seed);
    // Counted over all rounds, unlike answered, which starts again at 0 in each round.
    int created = 0;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Guards acknowledged, created and answered. The calls to the Core are made outside it, so
        // requests of different clients can overlap.
        std::mutex mutex;
        std::condition_variable progressed;
        std::uint64_t answered = 0;
        const std::uint64_t target = std::uniform_int_distribution<std::uint64_t>(3, 40)(random);
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference and outlives the threads, which are joined before the round
            // ends.
            clients.emplace_back([&, i] {
                // One client owns one task and sends one request at a time, so at most one edit
                // per task can be unanswered at the kill.
                const std::string id = "t" + std::to_string(i);
                std::uint64_t revision;
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    revision = acknowledged[id];
                }
                // Client 0 creates at n = 4, 9, 14 and so on. n starts again in each round, so the
                // round number in the identifier keeps c0-4 and c1-4 apart.
                for (int n = 0; !stop; ++n) {
                    // Every client also creates now and then, so creation
                    // commits are cut as well.
                    CoreResponse r =
                        (i == 0 && n % 5 == 4)
                            ? core.call("task.create", {{"task", draft("c" + std::to_string(round) +
                                                                       "-" + std::to_string(n))}})
                            : core.call(
                                  "task.update",
                                  {{"taskId", id},
                                   {"expectedRevision", revision},
                                   {"patch", {{"resumeCursor", "step " + std::to_string(n)}}}});
                    if (!r.ok) break;  // the Core is gone
                    std::lock_guard<std::mutex> guard(mutex);
                    // An answer carrying the client's own taskId is an update and moves its
                    // revision on; the others are creations, recorded at revision 1.
                    if (r.result->contains("revision") && r.result->at("taskId") == id) {
                        revision = r.result->at("revision").get<std::uint64_t>();
                        acknowledged[id] = revision;
                    } else {
                        ++created;
                        acknowledged[r.result->at("taskId").get<std::string>()] = 1;
                    }
                    ++answered;
                    progressed.notify_all();
                }
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            const bool reached = progressed.wait_for(lock, std::chrono::seconds(120), [&] {
                // The first round also waits for a creation, so one is always answered.
                return answered >= target && (round > 0 || created > 0);
            });
            // A fatal assertion would return here with threads still joinable, and destroying
            // those ends the process. This check lets the round go on to the kill and the joins.
            EXPECT_TRUE(reached) << "only " << answered << " answers";
        }
        // The kill comes before the stop flag, so that clients are still sending when the Core
        // dies. The other order would let them finish their requests first.
        core.kill_hard();
        stop = true;
        for (auto& c : clients) c.join();

        ASSERT_TRUE(core.start());
        // After the joins no lock is needed. The loop assigns only to keys already in the map, so
        // its iterators stay valid.
        for (const auto& [id, revision] : acknowledged) {
            const CoreResponse found = core.call("task.get", {{"taskId", id}});
            ASSERT_TRUE(found.ok) << id << " was acknowledged and is gone";
            const auto stored = found.result->at("revision").get<std::uint64_t>();
            // At most the one edit in flight when the Core died is ahead.
            EXPECT_GE(stored, revision) << id;
            EXPECT_LE(stored, revision + 1) << id;
            // Carries an unanswered but stored edit into the next round: with 7 acknowledged and 8
            // stored, the client must expect 8. revision refers into the map, so this assignment
            // has to follow the comparisons.
            acknowledged[id] = stored;
        }
        EXPECT_FALSE(fs::exists(core.path("tasks/tasks.json.new")));
    }
    EXPECT_GT(created, 0);
    EXPECT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::testing
