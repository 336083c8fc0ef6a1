#pragma once
// SIGINT, SIGTERM and SIGHUP stop the Core the way "core.shutdown" does. A
// terminal's Ctrl-C, the end of a login session and a closed terminal or
// dropped remote session send them; ended by their default action, the Core
// would leave the owner lock and the descriptor behind and the next start
// would count a crash.
//
// The signals are blocked in every thread and taken by one thread of their
// own with sigwait, so nothing runs inside a signal handler: the stop is
// started by ordinary code, on a thread that holds no lock.
//
// A stop signal ignored when the process started (`nohup` ignores SIGHUP, a
// shell's background job SIGINT) is neither blocked nor taken: it stays
// ignored, as its starter asked.

#include <functional>

#include "protocol/core_error.h"

namespace kelvra {

// Blocks the stop signals in the calling thread. Called before any other
// thread exists, so that every thread inherits the mask and a signal waits
// for the signal thread instead of ending the process.
[[nodiscard]] TextResult<void> block_stop_signals();

// Starts the thread that takes the blocked signals. The first one is passed
// to `begin_stop`, which starts the stop unless one is under way already
// (a "core.shutdown" before it: the signal then waits for that stop like
// the request's own caller). Any later signal means the owner asked twice:
// the process ends at once with exit code 128 + the signal's number,
// leaving the stop unfinished. `begin_stop` runs on the signal thread and
// must not wait for the stop.
[[nodiscard]] TextResult<void> start_stop_signal_thread(std::function<void(int)> begin_stop);

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* stop_signal_name(int signal);

}  // namespace kelvra
