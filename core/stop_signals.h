#pragma once
// SIGINT and SIGTERM stop the Core the way "core.shutdown" does. A terminal's
// Ctrl-C and the end of a login session send them; ended by their default
// action, the Core would leave the owner lock and the descriptor behind and
// the next start would count a crash.
//
// The signals are blocked in every thread and taken by one thread of their
// own with sigwait, so nothing runs inside a signal handler: the stop is
// started by ordinary code, on a thread that holds no lock.

#include <functional>

#include "protocol/core_error.h"

namespace kelvra {

// Blocks SIGINT and SIGTERM in the calling thread. Called before any other
// thread exists, so that every thread inherits the mask and a signal waits
// for the signal thread instead of ending the process.
[[nodiscard]] TextResult<void> block_stop_signals();

// Starts the thread that takes the blocked signals. Each one is passed to
// `begin_stop`, which starts the stop and answers true, or answers false when
// a stop is already under way: the owner asked twice, so the process ends at
// once with exit code 128 + the signal's number, leaving the stop unfinished.
// `begin_stop` runs on the signal thread and must not wait for the stop.
[[nodiscard]] TextResult<void> start_stop_signal_thread(std::function<bool(int)> begin_stop);

}  // namespace kelvra
