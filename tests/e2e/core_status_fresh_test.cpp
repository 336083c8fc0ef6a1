// "core.status" under concurrent callers: however the measurements of calls
// that come together overlap, each answer must show everything that was done
// before that call was sent. And the sizes of stored checkpoints, which the
// Core takes over from its last measurement while nothing in their folders
// changed, must follow every change made in them behind the Core's back.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture_support.h"

namespace kelvra::testing {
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

namespace fs = std::filesystem;

using StoredCheckpointSizes = CoreMethodTest;

TEST_F(StoredCheckpointSizes, CountAgainWhenTheirFoldersChange) {
    ASSERT_TRUE(core_.start());
    const std::string workspace = core_.localappdata() + "/workspace";
    fs::create_directories(workspace + "/src");
    grant_with_read_task(core_, workspace);
    const std::string managed = core_.config().managedRoot;
    auto managed_bytes = [&] {
        return ok("core.status")["resources"]["managedBytes"].get<uint64_t>();
    };

    // How a committed checkpoint folder can change behind the Core's back;
    // each case changes a checkpoint of its own.
    struct Change {
        const char* what;
        std::function<void(const std::string&)> apply;
    };
    const std::vector<Change> changes = {
        {"a file added to the checkpoint folder",
         [](const std::string& cp) { std::ofstream(cp + "/extra.bin") << std::string(700, 'e'); }},
        {"a file added to its blobs",
         [](const std::string& cp) {
             std::ofstream(cp + "/blobs/99999999.bin") << std::string(1300, 'b');
         }},
        {"a blob removed", [](const std::string& cp) { fs::remove(cp + "/blobs/00000000.bin"); }},
        {"a blob replaced by a longer one",
         [](const std::string& cp) {
             std::ofstream(cp + "/blobs/replacement") << std::string(5000, 'r');
             fs::rename(cp + "/blobs/replacement", cp + "/blobs/00000000.bin");
         }},
        {"a folder with a file added to its blobs",
         [](const std::string& cp) {
             fs::create_directories(cp + "/blobs/deeper");
             std::ofstream(cp + "/blobs/deeper/f") << std::string(333, 'd');
         }},
        {"the manifest removed", [](const std::string& cp) { fs::remove(cp + "/manifest.json"); }},
        {"a blob written longer in place",
         [](const std::string& cp) {
             std::ofstream(cp + "/blobs/00000000.bin", std::ios::app) << std::string(900, 'a');
         }},
        {"a blob truncated in place",
         [](const std::string& cp) { fs::resize_file(cp + "/blobs/00000000.bin", 3); }},
        {"a new stray file in the store itself",
         [](const std::string& cp) {
             std::ofstream(fs::path(cp).parent_path() / "stray.bin") << std::string(640, 's');
         }},
    };
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < changes.size() + 1; ++i) {
        std::ofstream(workspace + "/src/f" + std::to_string(i) + ".txt")
            << std::string(100 + i * 10, 'x');
        const nlohmann::json created =
            ok("checkpoint.create", {{"taskId", "t1"},
                                     {"expectedTaskRevision", i + 1},
                                     {"paths", {"src/f" + std::to_string(i) + ".txt"}}});
        folders.push_back(managed + "/checkpoints/" +
                          created["checkpoint"]["checkpointId"].get<std::string>());
        // A new checkpoint counts at the very next call.
        EXPECT_EQ(managed_bytes(), bytes_below(managed)) << "after checkpoint " << i;
    }

    // Measured once more, so the changes below meet sizes the Core takes
    // over from before.
    ASSERT_EQ(managed_bytes(), bytes_below(managed));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i].what);
        changes[i].apply(folders[i]);
        EXPECT_EQ(managed_bytes(), bytes_below(managed));
    }
    // A change inside the folder added above, which leaves every folder the
    // Core knew before untouched.
    ASSERT_EQ(managed_bytes(), bytes_below(managed));
    std::ofstream(folders[4] + "/blobs/deeper/g") << std::string(444, 'g');
    EXPECT_EQ(managed_bytes(), bytes_below(managed));
    // A change twice in a row in one folder: the second meets a size
    // measured after the first.
    std::ofstream(folders[4] + "/blobs/deeper/g", std::ios::app) << "more";
    EXPECT_EQ(managed_bytes(), bytes_below(managed));
    // The whole store moved aside and a copy with one blob longer put in its
    // place: every checkpoint folder of the copy is new, whatever its name.
    ASSERT_EQ(managed_bytes(), bytes_below(managed));
    const std::string store = managed + "/checkpoints";
    fs::rename(store, managed + "/moved");
    fs::copy(managed + "/moved", managed + "/copy", fs::copy_options::recursive);
    const std::string copied = managed + "/copy/" + fs::path(folders[8]).filename().string();
    std::ofstream(copied + "/blobs/00000000.bin", std::ios::app) << std::string(1500, 'c');
    fs::rename(managed + "/copy", store);
    EXPECT_EQ(managed_bytes(), bytes_below(managed));
    // A checkpoint folder gone, and a file outside the store.
    fs::remove_all(folders.back());
    std::ofstream(managed + "/outside.bin") << std::string(222, 'o');
    EXPECT_EQ(managed_bytes(), bytes_below(managed));
    EXPECT_TRUE(core_.stop());
}

}  // namespace
}  // namespace kelvra::testing
