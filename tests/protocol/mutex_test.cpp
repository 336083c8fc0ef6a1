/*
 * Checks that holding a mutex made with WhileHeld::kNoOutsideProgram bars outside programs for the
 * holding thread alone, and that condition variable waits give the mutex back. The tests take
 * mutexes in several ways and ask outside_programs_barred() during and after the hold. A second
 * thread supplies the view from outside, since neither the count nor a mutex's being taken can be
 * judged from the holder alone.
 */
#include "protocol/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kelvra {
namespace {

// The async policy forces a new thread. With the default policy the lambda could run inside get()
// on the calling thread and report the caller's own hold.
bool barred_on_another_thread() {
    return std::async(std::launch::async, [] { return outside_programs_barred(); }).get();
}

struct HoldCase {
    std::string name;
    // Holds `mutex` while `check` runs.
    std::function<void(Mutex& mutex, const std::function<void()>& check)> hold;
};

// Every way of taking a mutex counts alike; the count is the holding
// thread's alone and ends with the hold.
TEST(MutexOutsidePrograms, OnlyTheThreadHoldingABarringMutexIsBarred) {
    const HoldCase cases[] = {
        {"lock",
         [](Mutex& m, const std::function<void()>& check) NO_THREAD_SAFETY_ANALYSIS {
             m.lock();
             check();
             m.unlock();
         }},
        {"try_lock",
         [](Mutex& m, const std::function<void()>& check) NO_THREAD_SAFETY_ANALYSIS {
             // A failed assertion returns from this lambda, so neither the check nor the unlock
             // runs on a mutex that was not taken.
             ASSERT_TRUE(m.try_lock());
             check();
             m.unlock();
         }},
        {"scoped lock",
         [](Mutex& m, const std::function<void()>& check) {
             MutexLock held(m);
             check();
         }},
        {"scoped lock let go early",
         [](Mutex& m, const std::function<void()>& check) {
             MutexLock held(m);
             check();
             // The count has to end at this unlock, not at the end of the scope: the next check
             // runs while the lock object still exists.
             held.unlock();
             EXPECT_FALSE(outside_programs_barred());
         }},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Mutex barring(WhileHeld::kNoOutsideProgram);
        Mutex ordinary;
        c.hold(barring, [] {
            EXPECT_TRUE(outside_programs_barred());
            EXPECT_FALSE(barred_on_another_thread());
        });
        // A count left behind by the barring mutex shows here, before the ordinary mutex is tried
        // on the same thread.
        EXPECT_FALSE(outside_programs_barred());
        c.hold(ordinary, [] { EXPECT_FALSE(outside_programs_barred()); });
    }
}

TEST(MutexOutsidePrograms, AThreadStaysBarredUntilItLetsGoOfEveryBarringMutex) {
    Mutex first(WhileHeld::kNoOutsideProgram);
    Mutex second(WhileHeld::kNoOutsideProgram);
    {
        MutexLock outer(first);
        {
            MutexLock inner(second);
            EXPECT_TRUE(outside_programs_barred());
        }
        // One of two holds is gone. A plain flag cleared by the inner unlock would already answer
        // false here.
        EXPECT_TRUE(outside_programs_barred());
    }
    EXPECT_FALSE(outside_programs_barred());
}

// A failed try leaves nothing counted.
TEST(MutexOutsidePrograms, ATryThatFindsTheMutexTakenBarsNothing) {
    Mutex barring(WhileHeld::kNoOutsideProgram);
    MutexLock held(barring);
    // The try needs its own thread, as this one holds the mutex and is barred already. The result
    // is false only if the try failed and also left that thread unbarred.
    const bool taken = std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
                           const bool got = barring.try_lock();
                           const bool barred = outside_programs_barred();
                           if (got) barring.unlock();
                           return got || barred;
                       }).get();
    EXPECT_FALSE(taken);
}

// A waiter gets the mutex back with its count as it was: still barred
// after the wake, free once it lets go.
TEST(MutexCondVar, AWaiterWakesHoldingTheMutexAgain) {
    Mutex mutex(WhileHeld::kNoOutsideProgram);
    CondVar changed;
    bool ready = false;
    std::atomic<bool> barred_after_wake{false};
    std::thread waiter([&] {
        MutexLock held(mutex);
        while (!ready) changed.wait(mutex);
        barred_after_wake = outside_programs_barred();
    });
    {
        // Setting the flag under the mutex means the waiter either sees it before sleeping or is
        // already waiting when the notification comes, so no wake is lost.
        MutexLock held(mutex);
        ready = true;
    }
    changed.notify_all();
    waiter.join();
    EXPECT_TRUE(barred_after_wake);
    EXPECT_FALSE(outside_programs_barred());
}

TEST(MutexCondVar, AWaitUntilAPassedDeadlineAnswersFalseWithTheMutexHeld) {
    Mutex mutex;
    CondVar never;
    MutexLock held(mutex);
    EXPECT_FALSE(never.wait_until(mutex, std::chrono::steady_clock::now()));
    // Only another thread can show that the mutex is held again after the time-out: its try must
    // fail.
    const bool free_elsewhere = std::async(std::launch::async, [&]() NO_THREAD_SAFETY_ANALYSIS {
                                    const bool got = mutex.try_lock();
                                    if (got) mutex.unlock();
                                    return got;
                                }).get();
    EXPECT_FALSE(free_elsewhere);
}

}  // namespace
}  // namespace kelvra
