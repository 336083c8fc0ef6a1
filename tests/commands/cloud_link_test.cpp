/*
 * Checks how the status file of the cloud node is turned into a JSON report, using a temporary
 * data root and a clock value passed in by each test. The file's modification time is set to a
 * constant, so the heartbeat age depends only on the "now" a test chooses. A missing file is a
 * normal answer, "not configured", while a file that exists but cannot be read or parsed is an
 * error. Members of the wrong type lie between the two: they become null and the report still
 * succeeds.
 */
#include "shell/cloud_link.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/test_support.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
using namespace std::chrono;

// The status file's modification time is fixed; the tests move "now".
constexpr std::int64_t kModifiedSec = 1'800'000'000;
// The quarter second makes lost precision visible. If the reader used whole seconds only, an age
// of 15,000 ms would come out as 15,250 ms and no longer be fresh.
constexpr std::int64_t kModifiedNsec = 250'000'000;

class CloudLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    std::string status_path() const { return dir_.path() + "/Kelvra-AI/cloud-node/processes.json"; }

    void write_status(const std::string& content) {
        kelvra::testing::write_file(status_path(), content);
        // The first entry is the access time and the second the modification time. They must be
        // set after the write, which would otherwise leave the current time on the file.
        struct timespec times[2] = {{kModifiedSec, kModifiedNsec}, {kModifiedSec, kModifiedNsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, status_path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Gives the moment that lies the stated duration after the fixed modification time; a negative
    // duration puts "now" before it.
    static system_clock::time_point at(system_clock::duration after_modification) {
        return system_clock::time_point(duration_cast<system_clock::duration>(
                   seconds(kModifiedSec) + nanoseconds(kModifiedNsec))) +
               after_modification;
    }

    // Must stay declared before local_app_data_, whose initializer reads the path. Destruction
    // runs in reverse, so the variable's guard goes before the directory does.
    kelvra::testing::TempDir dir_;
    kelvra::testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path()};
};

TEST_F(CloudLinkTest, PathLiesUnderTheDataRoot) {
    EXPECT_EQ(cloud_node_processes_path(), status_path());
}

TEST_F(CloudLinkTest, MissingFolderOrFileIsNotConfigured) {
    const json expected = json::parse(
        R"({"configured":false,"fresh":false,"heartbeatAgeMs":null,"repository":null})");
    auto status = read_cloud_link_status(default_env(), at(0ms));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, expected);
    // The process ID members are left out altogether when nothing is configured, not reported as
    // null.
    EXPECT_EQ(status->size(), 4u);

    // The folder now exists without the file, which must give the same answer as no folder at all.
    std::filesystem::create_directories(dir_.path() + "/Kelvra-AI/cloud-node");
    status = read_cloud_link_status(default_env(), at(0ms));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, expected);
}

TEST_F(CloudLinkTest, FreshnessFollowsTheModificationTime) {
    write_status(R"({"repository":"owner/repo","supervisorPid":10,"agentPid":11,"tunnelPid":12})");
    struct Case {
        milliseconds age;
        bool fresh;
        std::uint64_t reported;
    } cases[] = {
        {0ms, true, 0},
        {14'999ms, true, 14'999},
        {15'000ms, true, 15'000},
        {15'001ms, false, 15'001},
        {3'600'000ms, false, 3'600'000},
        {-5'000ms, true, 0},  // a modification time in the future
    };
    // The limit of 15,000 ms is inclusive: that age is fresh and 15,001 is not. A negative age is
    // reported as 0 and counts as fresh.
    for (const auto& c : cases) {
        auto status = read_cloud_link_status(default_env(), at(c.age));
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["fresh"], c.fresh) << c.age.count();
        EXPECT_EQ((*status)["heartbeatAgeMs"], c.reported) << c.age.count();
        EXPECT_EQ((*status)["configured"], true);
        EXPECT_EQ((*status)["repository"], "owner/repo");
        EXPECT_EQ((*status)["supervisorPid"], 10);
        EXPECT_EQ((*status)["agentPid"], 11);
        EXPECT_EQ((*status)["tunnelPid"], 12);
        EXPECT_EQ(status->size(), 7u);
    }
    // Sub-millisecond parts are dropped, not rounded.
    auto status = read_cloud_link_status(default_env(), at(0ms) + 1999us);
    // 1,999 microseconds is 1.999 ms, which is reported as 1.
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["heartbeatAgeMs"], 1);
}

TEST_F(CloudLinkTest, MembersOfTheWrongTypeReadAsNull) {
    // A process ID has to be a non-negative JSON integer: the string "10", -1 and even 1.0 all
    // read as null. The unknown member "other" is not passed on.
    write_status(
        R"({"repository":7,"supervisorPid":"10","agentPid":-1,"tunnelPid":1.0,"other":[1]})");
    auto status = read_cloud_link_status(default_env(), at(1ms));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, json::parse(R"({"agentPid":null,"configured":true,"fresh":true,
        "heartbeatAgeMs":1,"repository":null,"supervisorPid":null,"tunnelPid":null})"));

    // Valid JSON that is not an object is no error either; its members simply read as null.
    write_status(R"([1,2,3])");
    status = read_cloud_link_status(default_env(), at(1ms));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["repository"], nullptr);
    EXPECT_EQ((*status)["supervisorPid"], nullptr);
}

TEST_F(CloudLinkTest, UnreadableOrInvalidFilesAreErrors) {
    struct Case {
        const char* name;
        std::string content;
        const char* prefix;
    } cases[] = {
        {"not json", "supervisor=1", "Cloud-Link status file invalid: "},
        {"half written", R"({"repository":"a",)", "Cloud-Link status file invalid: "},
        {"empty", "", "Cloud-Link status file invalid: "},
        {"not utf-8", "{\"repository\":\"\xff\"}", "Cloud-Link status file unavailable: "},
        {"too large", std::string(kCloudLinkFileLimit + 1, ' '),
         "Cloud-Link status file unavailable: "},
    };
    // Bad JSON is reported as "invalid". Bytes that are not UTF-8 and a file one byte over the
    // limit count as "unavailable", so they fail at the reading step.
    for (const auto& c : cases) {
        write_status(c.content);
        auto status = read_cloud_link_status(default_env(), at(1ms));
        ASSERT_FALSE(status) << c.name;
        EXPECT_THAT(status.error(), StartsWith(c.prefix)) << c.name;
    }
}

TEST_F(CloudLinkTest, ADirectoryInPlaceOfTheFileIsUnavailable) {
    std::filesystem::create_directories(status_path());
    auto status = read_cloud_link_status(default_env(), at(1ms));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Cloud-Link status file unavailable: not a regular file");
}

TEST_F(CloudLinkTest, AnUnexaminablePathIsAMetadataError) {
    std::filesystem::create_directories(dir_.path() + "/Kelvra-AI");
    // A symbolic-link loop makes the metadata read itself fail.
    std::filesystem::create_directory_symlink("cloud-node", dir_.path() + "/Kelvra-AI/cloud-node");
    auto status = read_cloud_link_status(default_env(), at(1ms));
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), StartsWith("Cloud-Link status metadata unavailable: "));
}

}  // namespace
}  // namespace kelvra::shell
