#pragma once
// The Core's configuration document `config/core.json`, shared by the Core,
// its command-line client and the desktop program. Both programs read,
// default and validate it with these routines, so they agree byte for byte.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"
#include "protocol/staged_writer.h"

namespace kelvra {

// Thirteen fields in declared order, which is also the order of the file.
struct CoreConfig {
    uint32_t schemaVersion = 1;
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 39461;
    std::string preferredProfile = "auto";
    bool autoBoost = true;
    uint64_t idleRamMiB = 614;
    uint64_t baseRamMiB = 6144;
    uint64_t boostRamMiB = 10240;
    uint64_t safetyReserveMiB = 2048;
    uint64_t boostMinAvailableMiB = 12288;
    uint64_t managedDiskCapGiB = 50;
    std::string managedRoot;  // default: "<data root>/managed"
    uint64_t logMaxMiB = 4;

    bool operator==(const CoreConfig&) const = default;
};

// The thirteen keys in declared order.
inline constexpr const char* kCoreConfigKeys[] = {
    "schemaVersion",     "listenHost",  "listenPort",  "preferredProfile", "autoBoost",
    "idleRamMiB",        "baseRamMiB",  "boostRamMiB", "safetyReserveMiB", "boostMinAvailableMiB",
    "managedDiskCapGiB", "managedRoot", "logMaxMiB"};

// The defaults, with `managedRoot` the given data root joined with "managed"
// (invalid UTF-8 replaced).
CoreConfig default_core_config(std::string_view data_root);

// The folder that holds the checkpoint and restore transaction stores:
// `managedRoot` joined with "checkpoints", or, when `managedRoot` is empty,
// the data root's default managed folder (never the file-system root).
std::string checkpoint_store_root(const CoreConfig& config, std::string_view data_root);

// Nothing when every rule holds, else the message of the first failed rule.
[[nodiscard]] TextResult<void> validate_core_config(const CoreConfig& config);

// Reads the file form by the document's reading rules (any key order,
// unknown keys skipped, a repeated known key refused, exact types). The error
// is the reader's description only; the load adds "invalid Core config: ".
// Does not validate.
[[nodiscard]] TextResult<CoreConfig> parse_core_config(std::string_view text);

// The file form: the thirteen keys in declared order, two-space indent, no
// line end after the closing brace.
std::string core_config_to_document(const CoreConfig& config);

// The wire form: the thirteen members with keys in ascending byte order.
nlohmann::json core_config_to_value(const CoreConfig& config);
// The same as compact JSON text, as `dump_compact` would write the document.
std::string core_config_text(const CoreConfig& config);

// Every program that may write `config/core.json` (the Core, its
// command-line client, the desktop program) takes this exclusive lock on the
// `config` folder around each write and around "no live document yet:
// recover the staged one or write the defaults". Without it, one program's
// first-run load can rename another's half-written "core.json.new" into
// place, or take it away just before that program's own rename. Readers of
// an existing live document need no lock: it only ever appears whole, by a
// rename. The lock is advisory and best effort: where the folder cannot be
// opened or locked, the write goes on unlocked as it would otherwise.
class ConfigWriteLock {
  public:
    ConfigWriteLock(Env& env, const std::string& config_path)
        : folder_(env, locked_folder(env, config_path)) {}

  private:
    // The locked folder's descriptor, or -1 when it could not be locked.
    static int locked_folder(Env& env, const std::string& config_path);

    FdCloser folder_;
};

// Creates the data folders, recovers a pending "core.json.new", writes the
// defaults on a first run, else reads, parses and validates the live file.
[[nodiscard]] TextResult<CoreConfig> load_core_config(Env& env);

// The Core's load, run while it holds the owner lock: as above, and a
// "core.json.new" left beside a live file by an interrupted save is removed
// (a client never removes it: it could be a save of the running Core that
// has not been renamed yet).
[[nodiscard]] TextResult<CoreConfig> load_owned_core_config(Env& env, const WriteNote& note);

// Validates, then replaces `config/core.json` through the staged writer. A
// failure after the new document took effect goes to `note`.
[[nodiscard]] TextResult<void> save_core_config(const CoreConfig& config, Env& env,
                                                const WriteNote& note = {});

// The "config.update" rules: takes `preferredProfile`, `autoBoost`,
// `safetyReserveMiB` and `managedDiskCapGiB` from `params` when they have the
// right type, validates, creates `managedRoot` (an empty one names no
// folder and creates nothing), saves, and answers the new configuration. The
// caller swaps it in only on success.
[[nodiscard]] TextResult<CoreConfig> apply_config_update(const CoreConfig& current,
                                                         const nlohmann::json& params, Env& env,
                                                         const WriteNote& note = {});

}  // namespace kelvra
