/*
 * Runs the runtime state file, the descriptor and the crash log line against files under a
 * temporary data root. A start is planned from the state file left by the last run, then recorded,
 * and the tests compare both the returned state and the text on disk. Tests that expect a write to
 * succeed call prepare_data_dirs right after making the TempRoot; those that make a root without
 * it expect the write to fail. ClockEnv fixes the time, so the times written can be compared
 * exactly.
 */
#include "core/runtime_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "protocol/data_paths.h"
#include "protocol/try.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// Only the clock is replaced; the rest goes to default_env(), so files are still written for real.
// A test moves time on by assigning `now` between two steps.
class ClockEnv : public ForwardingEnv {
  public:
    ClockEnv() : ForwardingEnv(default_env()) {}
    int64_t now = 1700000000;
    int64_t now_unix() override { return now; }
};

// A start that goes on to serve: planned, then recorded.
TextResult<PersistedRuntimeState> start_and_record(Env& env) {
    // The plan reads the old state and works out the new one without writing. A failed save leaves
    // through TRY with its error, so a caller gets a state only when it was recorded.
    const CoreStartRecord start = plan_core_start(env);
    TRY(record_core_start(start, env));
    return start.state;
}

// The count and the clean flag must be there, while a time may be null or missing and reads as
// nullopt both ways. An unknown key is skipped, but a repeated key, a negative count or a time
// given as a string refuses the whole document.
TEST(RuntimeState, Reader) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<PersistedRuntimeState> state;
    };
    const Case cases[] = {
        {"full",
         R"({"recoveryCount":3,"lastCleanShutdown":true,"lastStartedUnix":10,"lastStoppedUnix":20})",
         PersistedRuntimeState{3, true, 10u, 20u}},
        {"nulls",
         R"({"recoveryCount":0,"lastCleanShutdown":false,"lastStartedUnix":null,"lastStoppedUnix":null})",
         PersistedRuntimeState{0, false, std::nullopt, std::nullopt}},
        {"missing unix fields and extra key",
         R"({"x":[1],"lastCleanShutdown":false,"recoveryCount":7})",
         PersistedRuntimeState{7, false, std::nullopt, std::nullopt}},
        {"missing count", R"({"lastCleanShutdown":false})", std::nullopt},
        {"missing clean flag", R"({"recoveryCount":1})", std::nullopt},
        {"repeated key", R"({"recoveryCount":1,"recoveryCount":2,"lastCleanShutdown":false})",
         std::nullopt},
        {"negative count", R"({"recoveryCount":-1,"lastCleanShutdown":false})", std::nullopt},
        {"string time", R"({"recoveryCount":1,"lastCleanShutdown":false,"lastStartedUnix":"5"})",
         std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"garbage", "{", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_runtime_state(c.text), c.state) << c.name;
}

TEST(RuntimeState, DocumentForm) {
    // The text is compared byte for byte: a missing time is written as null instead of being left
    // out, and no newline follows the closing brace.
    EXPECT_EQ(
        runtime_state_to_document(PersistedRuntimeState{2, false, 5u, std::nullopt}),
        "{\n  \"recoveryCount\": 2,\n  \"lastCleanShutdown\": false,\n  \"lastStartedUnix\": 5,\n"
        "  \"lastStoppedUnix\": null\n}");
}

// The count goes up by one only when the old state has both a false clean flag and a start time.
// With count 4, an unclean run started at 1 gives 5, while the same flag without a start time
// stays at 4. Text that does not parse counts from 0 again without a log line, and a count at the
// uint64_t maximum stays there but still logs the crash.
TEST(RuntimeState, CrashCountingAcrossRuns) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        uint64_t expected_count;
        bool logs_crash;
    };
    const Case cases[] = {
        {"fresh machine", std::nullopt, 0, false},
        {"clean previous stop",
         R"({"recoveryCount":4,"lastCleanShutdown":true,"lastStartedUnix":1,"lastStoppedUnix":2})",
         4, false},
        {"unclean previous run",
         R"({"recoveryCount":4,"lastCleanShutdown":false,"lastStartedUnix":1,"lastStoppedUnix":null})",
         5, true},
        {"never started", R"({"recoveryCount":4,"lastCleanShutdown":false})", 4, false},
        {"unparsable resets silently", "{not json", 0, false},
        {"saturates",
         R"({"recoveryCount":18446744073709551615,"lastCleanShutdown":false,"lastStartedUnix":1})",
         std::numeric_limits<uint64_t>::max(), true},
    };
    for (const auto& c : cases) {
        // Each case gets a root of its own, so neither the state file nor the log of one case
        // reaches the next.
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        if (c.before) write_file(root.path("runtime/state.json"), *c.before);
        ClockEnv env;
        auto started = start_and_record(env);
        ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error();
        // A recorded start is marked unclean and has no stop time until a clean stop is recorded;
        // that is how the next start can tell that this run was killed.
        EXPECT_EQ(*started,
                  (PersistedRuntimeState{c.expected_count, false, 1700000000u, std::nullopt}))
            << c.name;
        EXPECT_EQ(read_file(root.path("runtime/state.json")), runtime_state_to_document(*started))
            << c.name;
        const std::string log = read_file(root.path("logs/core.log"));
        if (c.logs_crash) {
            // The log holds the count after the increase, and the comparison of the whole file
            // also shows that one start logs one line.
            EXPECT_EQ(
                log, "1700000000\tCRASH_RECOVERY\tcount=" + std::to_string(c.expected_count) + "\n")
                << c.name;
        } else {
            EXPECT_EQ(log, "") << c.name;
        }
    }
}

TEST(RuntimeState, StartStopStartCountsOnlyCrashes) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    ClockEnv env;
    auto first = start_and_record(env);
    ASSERT_TRUE(first.has_value());
    env.now = 1700000100;
    // The stop is given the state its own start returned, and the file read back below keeps that
    // state's count and start time.
    ASSERT_TRUE(record_clean_stop(*first, env).has_value());
    EXPECT_EQ(load_runtime_state(default_env()),
              (PersistedRuntimeState{0, true, 1700000000u, 1700000100u}));
    env.now = 1700000200;
    auto second = start_and_record(env);  // clean before: no recovery
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->recoveryCount, 0u);
    // No clean stop was recorded for the second run, so its file still says unclean with a start
    // time, and the count goes from 0 to 1.
    auto third = start_and_record(env);  // second run was killed
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->recoveryCount, 1u);
}

// A start that fails before it serves records nothing: planned again and
// again, the count stays what the last run that served left.
TEST(RuntimeState, PlannedStartsWriteNothingUntilOneIsRecorded) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    // The two texts differ in the clean flag alone, so that flag decides whether a plan gives 3 or
    // 2.
    const std::string crashed =
        R"({"recoveryCount":2,"lastCleanShutdown":false,"lastStartedUnix":1})";
    const std::string clean = R"({"recoveryCount":2,"lastCleanShutdown":true,"lastStartedUnix":1})";
    for (const std::string& before : {crashed, clean}) {
        write_file(root.path("runtime/state.json"), before);
        ClockEnv env;
        for (int failed = 0; failed < 3; ++failed) {
            const CoreStartRecord start = plan_core_start(env);
            // Planning three times would show a hidden write: after a saved plan, the crashed case
            // would go on from 3 to 4, and the clean case from 2 to 3.
            EXPECT_EQ(start.state.recoveryCount, before == crashed ? 3u : 2u) << before;
            EXPECT_EQ(start.crashCounted, before == crashed) << before;
            EXPECT_EQ(read_file(root.path("runtime/state.json")), before);
        }
        EXPECT_EQ(read_file(root.path("logs/core.log")), "") << before;
    }
}

TEST(RuntimeState, LeftoverStagedFileIsIgnored) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    // If this staged file were read as the state, its unclean start would make the count 10. With
    // no state.json the start counts from 0, and its save leaves no staged or backup file behind.
    write_file(root.path("runtime/state.json.new"),
               R"({"recoveryCount":9,"lastCleanShutdown":false,"lastStartedUnix":1})");
    ClockEnv env;
    auto started = start_and_record(env);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->recoveryCount, 0u);
    EXPECT_FALSE(exists(root.path("runtime/state.json.new")));
    EXPECT_FALSE(exists(root.path("runtime/state.json.bak")));
}

TEST(RuntimeState, SaveFailureTexts) {
    TempRoot root;  // no runtime folder: staging fails
    ClockEnv env;
    auto started = start_and_record(env);
    ASSERT_FALSE(started.has_value());
    // rfind with position 0 tests for a prefix; the words after it depend on the step that failed.
    EXPECT_EQ(started.error().rfind("cannot stage runtime state: ", 0), 0u) << started.error();
}

TEST(RuntimeDescriptor, WrittenAndRemoved) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    CoreConfig config = default_core_config(root.data_root());
    config.listenPort = 39470;
    ASSERT_TRUE(write_runtime_descriptor(config, 1700000000, default_env()).has_value());
    EXPECT_EQ(
        read_file(root.path("runtime/descriptor.json")),
        "{\n  \"product\": \"Kelvra AI\",\n  \"version\": \"0.2.22\",\n  \"protocolVersion\": 1,\n"
        "  \"pid\": " +
            std::to_string(::getpid()) +
            ",\n  \"host\": \"127.0.0.1\",\n  \"port\": 39470,\n  \"startedUnix\": 1700000000\n}");
    // Only the presence of this file matters here: the removal below must leave it, since the next
    // start reads the crash count from it.
    write_file(root.path("runtime/state.json"), "{}");

    // Without the lock nothing is removed: the files may be another Core's.
    OwnerLock none;
    remove_runtime_files(none, default_env());
    EXPECT_TRUE(exists(root.path("runtime/descriptor.json")));

    auto lock = acquire_owner_lock(default_env());
    ASSERT_TRUE(lock.has_value()) << lock.error();
    remove_runtime_files(*lock, default_env());
    EXPECT_FALSE(exists(root.path("runtime/descriptor.json")));
    EXPECT_FALSE(exists(root.path("runtime/core.lock")));
    EXPECT_TRUE(exists(root.path("runtime/state.json")));
    remove_runtime_files(*lock, default_env());  // nothing left: still quiet
}

TEST(RuntimeDescriptor, WriteFailure) {
    TempRoot root;
    // The runtime folder was not prepared, so the descriptor cannot be written.
    auto written = write_runtime_descriptor(default_core_config("/x"), 1, default_env());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().rfind("cannot write Core descriptor: ", 0), 0u) << written.error();
}

}  // namespace
}  // namespace kelvra
