// "core.status" under concurrent callers: however the measurements of calls
// that come together overlap, each answer must show everything that was done
// before that call was sent.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture_support.h"

namespace kelvra::test {
namespace {

using nlohmann::json;

TEST(CoreStatusFreshness, EveryAnswerShowsWhatWasChangedBeforeItsCall) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    const CoreResponse first = core.call("core.status");
    ASSERT_TRUE(first.ok);
    const uint64_t baseline = (*first.result)["resources"]["managedBytes"].get<uint64_t>();
    const std::string managed = core.config().managedRoot;

    // Other callers keep status measurements running all the time, so the
    // checked calls below always arrive while one is under way.
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 6; ++c) {
        callers.emplace_back([&] {
            while (!done.load()) {
                if (!core.call("core.status").ok) failed.fetch_add(1);
            }
        });
    }

    uint64_t written = 0;
    for (int i = 1; i <= 60; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // A new file in the managed folder, and (every other step) a new
        // setting: both must be in the very next answer.
        const std::string bytes(static_cast<std::size_t>(i) * 37, 'x');
        std::ofstream(managed + "/fresh-" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
        written += bytes.size();
        const uint64_t reserve = 512 + static_cast<uint64_t>(i);
        if (i % 2 == 0) {
            ASSERT_TRUE(core.call("config.update", json{{"safetyReserveMiB", reserve}}).ok);
        }

        const CoreResponse status = core.call("core.status");
        ASSERT_TRUE(status.ok);
        EXPECT_EQ((*status.result)["resources"]["managedBytes"], baseline + written);
        if (i % 2 == 0) {
            EXPECT_EQ((*status.result)["config"]["safetyReserveMiB"], reserve);
        }
    }
    done.store(true);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::test
