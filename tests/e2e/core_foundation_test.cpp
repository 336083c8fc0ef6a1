// The Core's own files through the real program: the audit journal survives
// a Core killed while it records, a stale lock of another program is taken
// over, and the log is rotated at start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture_support.h"
#include "support/test_seed.h"

namespace kelvra::testing {
namespace {

bool log_has(const CoreFixture& core, std::string_view fragment) {
    for (const auto& line : core.log_lines()) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

uint64_t audit_records(CoreFixture& core) {
    const CoreResponse status = core.call("audit.status");
    EXPECT_TRUE(status.ok);
    if (!status.ok || !status.result) return 0;
    EXPECT_EQ(status.result->at("verified"), true);
    return status.result->at("records").get<uint64_t>();
}

// An invalid guard request is recorded before the answer goes out; a Core
// killed in the middle of such appends must start again with a verified
// journal that holds every record whose request was answered.
TEST(CoreFoundation, KilledWhileRecordingStartsAgainWithEveryAnsweredRecord) {
    CoreFixture core;
    const unsigned seed = kelvra::testing::test_seed();
    SCOPED_TRACE(kelvra::testing::seed_trace(seed));
    std::mt19937 random(seed);
    ASSERT_TRUE(core.start());
    const std::string token = core.token();
    uint64_t floor = audit_records(core);
    uint64_t answered_total = 0;
    for (int round = 0; round < 6; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&] {
                const std::string request = R"({"id":"x","token":")" + token +
                                            R"(","method":"guard.evaluate","params":{}})"
                                            "\n";
                while (!stop) {
                    const std::string reply = core.exchange_raw(request, false);
                    if (!reply.empty() && reply.back() == '\n' &&
                        reply.find("\"INVALID_GUARD_REQUEST\"") != std::string::npos) {
                        ++answered;
                    }
                }
            });
        }
        // Kill at a random moment after the first answered record.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered.load() == 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        core.kill_hard();
        stop = true;
        for (auto& c : clients) c.join();

        ASSERT_TRUE(core.start()) << "round " << round;
        const uint64_t records = audit_records(core);
        // The answered refusals, and this start's own chain-verified record.
        EXPECT_GE(records, floor + answered.load() + 1) << "round " << round;
        floor = records;
        answered_total += answered.load();
    }
    EXPECT_GT(answered_total, 0u) << "no refusal was recorded, so nothing was tested";
    EXPECT_TRUE(core.stop());
}

TEST(CoreFoundation, LockOfAnotherLiveProgramIsStale) {
    CoreFixture core;
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Let the exec replace the image before the Core looks at it.
    for (int i = 0; i < 200; ++i) {
        char link[256] = {};
        const std::string exe = "/proc/" + std::to_string(other) + "/exe";
        const ssize_t n = ::readlink(exe.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)).ends_with("/sleep")) break;
        ::usleep(5000);
    }
    std::filesystem::create_directories(core.path("runtime"));
    core.write_file("runtime/core.lock", " +" + std::to_string(other) + "\n");
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.read_file("runtime/core.lock"), std::to_string(core.pid()));
    EXPECT_TRUE(log_has(core, "\tRECOVERY\tstale owner lock removed"));
    EXPECT_TRUE(core.stop());
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST(CoreFoundation, FreshStartWritesAPrivateTokenAndRotatesByTheConfiguredSize) {
    CoreFixture core;
    CoreConfig config = core.config();
    config.logMaxMiB = 0;  // rotate at every start that finds a log
    core.write_config(config);
    ASSERT_TRUE(core.start());
    struct stat st {};
    ASSERT_EQ(::stat(core.path("secrets/core.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(core.path("secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string token = core.token();
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(core.stop());
    const auto first_log = core.read_file("logs/core.log");
    ASSERT_TRUE(first_log.has_value());

    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.read_file("logs/core.log.1"), first_log);
    EXPECT_EQ(core.token(), token);
    ASSERT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::testing
