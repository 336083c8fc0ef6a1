#pragma once
// The runtime state `runtime/state.json` (how the previous run ended) and the
// runtime descriptor `runtime/descriptor.json` (who runs now).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/owner_lock.h"
#include "protocol/core_config.h"
#include "protocol/core_error.h"
#include "protocol/env.h"
#include "protocol/version.h"

namespace kelvra {

inline constexpr std::string_view kCoreProductText = "Kelvra AI";
inline constexpr std::string_view kCoreVersionText = kProductVersion;
inline constexpr uint32_t kCoreProtocolVersion = 1;

struct PersistedRuntimeState {
    uint64_t recoveryCount = 0;
    bool lastCleanShutdown = false;
    std::optional<uint64_t> lastStartedUnix;
    std::optional<uint64_t> lastStoppedUnix;

    bool operator==(const PersistedRuntimeState&) const = default;
};

struct RuntimeDescriptor {
    std::string product{kCoreProductText};
    std::string version{kCoreVersionText};
    uint32_t protocolVersion = kCoreProtocolVersion;
    uint32_t pid = 0;
    std::string host;
    uint16_t port = 0;
    uint64_t startedUnix = 0;
};

// Reads the state document; nullopt when it is not a readable state
// (required keys missing, a repeated key, a wrong type).
std::optional<PersistedRuntimeState> parse_runtime_state(std::string_view text);
std::string runtime_state_to_document(const PersistedRuntimeState& state);
std::string runtime_descriptor_to_document(const RuntimeDescriptor& descriptor);

// The saved state, or the defaults when it cannot be read for any reason.
PersistedRuntimeState load_runtime_state(Env& env);

// Staged write without backup: "state.json.new", remove the live file,
// rename into place.
[[nodiscard]] TextResult<void> save_runtime_state(const PersistedRuntimeState& state, Env& env);

// What a start records: the state marking this run started, and whether the
// previous run ended without a clean stop (then counted in it, saturating).
struct CoreStartRecord {
    PersistedRuntimeState state;
    bool crashCounted = false;
};

// Reads how the previous run ended and plans this start's record; writes
// nothing. Only a start that goes on to serve records it: one that fails
// before (no port left, a file it cannot write) leaves the state as it found
// it, so the next start decides about the same previous run, and a start
// that never served is never counted as a crash.
CoreStartRecord plan_core_start(Env& env);

// Saves the planned state and logs "CRASH_RECOVERY" when a crash was
// counted. The caller keeps the state for the stop.
[[nodiscard]] TextResult<void> record_core_start(const CoreStartRecord& start, Env& env);

// Marks the run kept from the start as cleanly stopped and saves.
[[nodiscard]] TextResult<void> record_clean_stop(const PersistedRuntimeState& started, Env& env);

// Writes the descriptor of this process from the in-memory configuration.
[[nodiscard]] TextResult<void> write_runtime_descriptor(const CoreConfig& config,
                                                        uint64_t started_unix, Env& env);

// When this process holds the lock: deletes the descriptor, then the lock
// file (only while it is still the file this process locked); ignores every
// failure. Another Core's files are never touched: a start that did not get
// the lock holds no OwnerLock and removes nothing.
void remove_runtime_files(OwnerLock& lock, Env& env);

}  // namespace kelvra
