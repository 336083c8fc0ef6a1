#pragma once
// The owner lock `runtime/core.lock`: a marker file holding the decimal pid
// of the Core that owns the data folder. Exclusive creation is the only guard
// between processes; no operating-system lock is held.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// The one text that means a live Core of this owner holds the lock; the
// service run turns it into a quiet exit with code 0.
inline constexpr std::string_view kCoreAlreadyRunning =
    "Kelvra AI Core is already running for this owner";

// The pid a lock names: white space trimmed, one leading "+" allowed, then
// decimal digits only, at most 4294967295. Anything else is stale.
std::optional<uint32_t> parse_owner_lock(std::string_view text);

// Equal length and equal bytes after mapping only ASCII A-Z to a-z.
bool same_executable_name(std::string_view a, std::string_view b);

// What the stale-lock rule needs to know about a process.
struct ProcessView {
    bool running = false;  // exists and is not a zombie
    std::optional<std::string>
        executable_name;  // file name of its executable, else its process name
};

// Reads /proc/<pid>: the exe link (a trailing " (deleted)" removed, for a
// binary replaced by an update), falling back to /proc/<pid>/comm.
ProcessView inspect_process(pid_t pid);

// The file name of this program's executable.
std::optional<std::string> own_executable_name();

// Takes the lock: a held lock answers kCoreAlreadyRunning; a stale one (no
// such process, a zombie, this very process, another program, unreadable or
// unparsable content) is removed and logged "RECOVERY".
TextResult<void> acquire_owner_lock(Env& env = default_env());

}  // namespace kelvra
