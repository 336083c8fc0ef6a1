#pragma once
// The desktop program's three process-wide flags. Written only by exchange,
// read by load; no lock guards them.
//  QUIT_REQUESTED          set before every exit request; never cleared. While
//                          set, a close request really closes the window.
//  CORE_START_IN_PROGRESS  set by the Core launcher when it starts the Core,
//                          cleared when the launch fails or 1.4 s later.
//  CORE_STOP_REQUESTED     set by core_shutdown, cleared by core_start; while
//                          set the Core watcher neither probes nor restarts.

#include <atomic>

namespace kelvra::shell {

inline std::atomic<bool> QUIT_REQUESTED{false};
inline std::atomic<bool> CORE_START_IN_PROGRESS{false};
inline std::atomic<bool> CORE_STOP_REQUESTED{false};

}  // namespace kelvra::shell
