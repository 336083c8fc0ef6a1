/*
 * Checks the text log from the formatting of a single line up to files on disk. Events go through
 * log_event, which takes its time from the Env passed in and appends to logs/core.log;
 * rotate_core_log moves that file to core.log.1 once it reaches a size limit. No call is given a
 * path, yet the results are read beneath a TempRoot, so each file test builds its root first and
 * then has prepare_data_dirs create the folders.
 */
#include "core/core_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "protocol/data_paths.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// Each carriage return or newline in a message becomes one space, so "\r\r\n\n" gives four, and an
// entry cannot spill onto a second line. Tabs are kept, so a reader must split at the first two
// tabs only.
TEST(CoreLog, LineFormat) {
    struct Case {
        uint64_t now;
        std::string tag;
        std::string message;
        std::string line;
    };
    const Case cases[] = {
        {1700000000, "CORE_STARTED", "pid=1 port=39461 recovery=0",
         "1700000000\tCORE_STARTED\tpid=1 port=39461 recovery=0\n"},
        {0, "CORE_FATAL", "x", "0\tCORE_FATAL\tx\n"},
        {5, "AUTH_DENIED", "a\r\nb", "5\tAUTH_DENIED\ta  b\n"},
        {5, "AUTH_DENIED", "method=core.\nstatus", "5\tAUTH_DENIED\tmethod=core. status\n"},
        {5, "T", "tab\tstays", "5\tT\ttab\tstays\n"},
        {5, "T", "", "5\tT\t\n"},
        {5, "T", "\r\r\n\n", "5\tT\t    \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_line(c.now, c.tag, c.message), c.line);
}

// Only the clock is replaced; file calls still reach the real file system. The time is signed so
// that a clock before the epoch can be tried.
class FixedClockEnv : public ForwardingEnv {
  public:
    explicit FixedClockEnv(int64_t now) : ForwardingEnv(default_env()), now_(now) {}
    int64_t now_unix() override { return now_; }

  private:
    int64_t now_;
};

TEST(CoreLog, AppendsWholeLinesAndSwallowsFailures) {
    TempRoot root;
    FixedClockEnv env(42);
    log_event(env, "RECOVERY", "no logs folder yet");  // lost silently: the folder is not created
    EXPECT_FALSE(exists(root.path("logs/core.log")));
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    log_event(env, "RECOVERY", "stale owner lock removed");
    log_event(env, "CRASH_RECOVERY", "count=1");
    EXPECT_EQ(read_file(root.path("logs/core.log")),
              "42\tRECOVERY\tstale owner lock removed\n42\tCRASH_RECOVERY\tcount=1\n");
    FixedClockEnv before_epoch(-5);
    log_event(before_epoch, "CORE_FATAL", "x");
    // rfind picks out the last entry, and comparing through to the end of the file shows that
    // nothing follows it. A time of -5 is written as 0.
    EXPECT_EQ(read_file(root.path("logs/core.log"))
                  .substr(read_file(root.path("logs/core.log")).rfind("0\tCORE")),
              "0\tCORE_FATAL\tx\n");
}

TEST(CoreLog, ConcurrentWritersNeverInterleave) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    // A message of one repeated letter makes a foreign tag, tab or digit inside it show up in the
    // comparison.
    const std::string message(300, 'm');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop changes it while threads run; the message
        // can be shared by reference since every thread is joined before it goes away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                log_event(default_env(), "TAG" + std::to_string(t), message);
        });
    }
    for (auto& th : threads) th.join();
    const std::string content = read_file(root.path("logs/core.log"));
    size_t lines = 0;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        const size_t tab1 = line.find('\t');
        const size_t tab2 = line.find('\t', tab1 + 1);
        ASSERT_NE(tab2, std::string::npos) << line;
        EXPECT_EQ(line.substr(tab2 + 1), message);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 8u * 200u);
}

// The limit itself rotates: 4 MiB is 4194304 bytes, and 4194303 stays. A limit of 0 rotates even
// an empty log, and one whose byte count does not fit in 64 bits must leave a 10-byte log alone.
TEST(CoreLog, RotationThreshold) {
    constexpr uint64_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        uint64_t max_mib;
        uint64_t size;
        bool rotates;
    };
    const Case cases[] = {
        {"exactly 4 MiB", 4, 4 * kMiB, true}, {"one byte short", 4, 4 * kMiB - 1, false},
        {"zero rotates empty", 0, 0, true},   {"saturating threshold", UINT64_MAX / 2, 10, false},
        {"1 MiB over", 1, kMiB + 1, true},
    };
    for (const auto& c : cases) {
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        write_file(root.path("logs/core.log"), std::string(c.size, 'x'));
        write_file(root.path("logs/core.log.1"), "older");
        rotate_core_log(c.max_mib, default_env());
        if (c.rotates) {
            EXPECT_FALSE(exists(root.path("logs/core.log"))) << c.name;
            // The older backup is replaced, not kept beside the new one; its 5 bytes differ from
            // every rotating size, so the size tells them apart.
            EXPECT_EQ(read_file(root.path("logs/core.log.1")).size(), c.size) << c.name;
            log_event(default_env(), "CORE_STARTED", "new file");
            EXPECT_TRUE(exists(root.path("logs/core.log"))) << c.name;
        } else {
            EXPECT_EQ(read_file(root.path("logs/core.log")).size(), c.size) << c.name;
            EXPECT_EQ(read_file(root.path("logs/core.log.1")), "older") << c.name;
        }
    }
}

TEST(CoreLog, RotationWithoutLogDoesNothing) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    write_file(root.path("logs/core.log.1"), "older");
    // A limit of 0 would rotate any existing log, so only the missing file can stop it here. The
    // backup must survive that.
    rotate_core_log(0, default_env());
    EXPECT_EQ(read_file(root.path("logs/core.log.1")), "older");
}

TEST(CoreLog, NowUnixReadsTheEnvClock) {
    EXPECT_GT(now_unix(default_env()), 1600000000u);
    FixedClockEnv fixed(42);
    EXPECT_EQ(now_unix(fixed), 42u);
    FixedClockEnv before_epoch(-5);
    // The result is unsigned, so -5 is held at 0 instead of becoming a huge time.
    EXPECT_EQ(now_unix(before_epoch), 0u);
}

}  // namespace
}  // namespace kelvra
