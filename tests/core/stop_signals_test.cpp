// The stop signals: the first starts the stop (or waits for one already
// under way), a second ends the process at once. Each case runs in a child
// process of its own, which sends the signals to itself.

#include "core/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelvra {
namespace {

struct StopRecord {
    std::mutex mutex;
    std::condition_variable changed;
    int first_signal = 0;  // the signal that started the stop
};

// Sends `first`, waits until it reached `begin_stop`, sends `second`, and
// then never finishes the stop itself: only the signal thread can end it.
// `begin_stop` starts nothing, as when a "core.shutdown" began the stop
// before the first signal: that first signal must still not end the process.
[[noreturn]] void stop_then_signal_again(int first, int second) {
    if (!block_stop_signals()) std::_Exit(2);
    static StopRecord record;
    const bool started = static_cast<bool>(start_stop_signal_thread([](int signal) {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.first_signal != 0) std::_Exit(6);  // only the first comes here
        record.first_signal = signal;
        record.changed.notify_all();
    }));
    if (!started) std::_Exit(3);
    ::kill(::getpid(), first);
    {
        std::unique_lock<std::mutex> lock(record.mutex);
        record.changed.wait(lock, [] { return record.first_signal != 0; });
        if (record.first_signal != first) std::_Exit(4);
    }
    ::kill(::getpid(), second);
    std::this_thread::sleep_for(std::chrono::minutes(5));  // only a hang gets here
    std::_Exit(5);
}

TEST(StopSignalsDeathTest, OnlyASecondSignalEndsTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int first;
        int second;
    } cases[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGTERM}, {SIGINT, SIGINT},
                 {SIGHUP, SIGHUP},  {SIGHUP, SIGTERM}, {SIGTERM, SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        EXPECT_EXIT(stop_then_signal_again(c.first, c.second),
                    ::testing::ExitedWithCode(128 + c.second), "");
    }
}

}  // namespace
}  // namespace kelvra
