// A first start on an empty data folder while clients already call: every
// client load then meets the Core's own first-run write of the configuration.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core_cli.h"
#include "core_fixture_support.h"
#include "protocol/core_config.h"

namespace kelvra::testing {
namespace {

TEST(CoreFirstRun, ClientsCallingFromTheFirstMomentNeverEndTheStartingCore) {
    // The window is a few file operations wide; enough rounds make the
    // unlocked writers collide in most runs.
    constexpr int kRounds = 40;
    constexpr int kClients = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CoreFixture core;
        std::filesystem::remove_all(core.data_root());  // nothing there: a first run
        ASSERT_EQ(::setenv("LOCALAPPDATA", core.localappdata().c_str(), 1), 0);

        std::atomic<bool> done{false};
        std::atomic<int> answered{0};
        std::atomic<int> wrong{0};
        // The health answers' pids, judged after the start: the fixture
        // writes the Core's pid while the clients run.
        std::mutex pids_mutex;
        std::vector<int> health_pids;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                const char* method = c % 2 == 0 ? "core.health" : "config.get";
                while (!done.load()) {
                    // The command-line client's call: the full load (which
                    // writes the defaults when there is no document yet),
                    // the token, one exchange. Errors are fine while the
                    // Core starts; an answer must be right.
                    auto result = core_cli_call(default_env(), method, nullptr);
                    if (!result) continue;
                    answered.fetch_add(1);
                    if (c % 2 == 0) {
                        std::lock_guard<std::mutex> guard(pids_mutex);
                        health_pids.push_back(result->value("pid", 0));
                    } else if (!result->contains("listenPort")) {
                        wrong.fetch_add(1);
                    }
                }
            });
        }
        const ::testing::AssertionResult started = core.start();
        done.store(true);
        for (auto& client : clients) client.join();
        ASSERT_TRUE(started);
        for (const int pid : health_pids) {
            if (pid != core.pid()) wrong.fetch_add(1);
        }
        EXPECT_EQ(wrong.load(), 0);

        // The document is whole, and it is the one the Core serves.
        auto loaded = load_core_config(default_env());
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        const CoreResponse served = core.call("config.get");
        ASSERT_TRUE(served.ok);
        EXPECT_EQ(*served.result, core_config_to_value(*loaded));
        EXPECT_FALSE(std::filesystem::exists(core.path("config/core.json.new")));
        EXPECT_TRUE(core.stop());
    }
}

}  // namespace
}  // namespace kelvra::testing
