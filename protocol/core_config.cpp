/*
 * Loads, checks, saves and updates the Core configuration document. Parsing settles only shape and
 * types, while validate_core_config decides on the values, and every load, save and update passes
 * through it. A load that finds no document takes the folder lock, tries recovery, and only then
 * writes defaults. Saves go through one staged write made under that same lock, and an update is a
 * changed copy that is validated, given its storage folder and then saved.
 */
#include "protocol/core_config.h"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <limits>
#include <optional>

#include "protocol/data_paths.h"
#include "protocol/staged_writer.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

// The document is a handful of lines; anything near this size is not ours.
constexpr uint64_t kConfigReadLimit = 1024 * 1024;

bool is_config_key(std::string_view key) {
    for (const char* k : kCoreConfigKeys) {
        if (key == k) return true;
    }
    return false;
}

using Ordered = nlohmann::ordered_json;

// The type is tested before get, which throws on a string or an object. Negative and fractional
// numbers are stored under other JSON types and are refused here too. With a 16-bit bound, 65535
// passes and 65536 answers that the key must be an unsigned 16-bit integer.
TextResult<uint64_t> read_unsigned(const Ordered& value, const char* key, uint64_t max,
                                   const char* width) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max) {
        return text_error(std::string("key \"") + key + "\" must be an unsigned " + width +
                          " integer");
    }
    return value.get<uint64_t>();
}

TextResult<std::string> read_string(const Ordered& value, const char* key) {
    if (!value.is_string()) return text_error(std::string("key \"") + key + "\" must be a string");
    return value.get<std::string>();
}

}  // namespace

// Only managedRoot depends on the data root: "/d" gives "/d/managed". The other members keep the
// initial values CoreConfig gives them.
CoreConfig default_core_config(std::string_view data_root) {
    CoreConfig config;
    config.managedRoot = to_valid_utf8(std::string(data_root) + "/managed");
    return config;
}

// An empty managedRoot is a legal setting that validation lets through, so it falls back to the
// default here. With data root "/d" the answer is then "/d/managed/checkpoints" instead of a path
// at the file system's top.
std::string checkpoint_store_root(const CoreConfig& config, std::string_view data_root) {
    const std::string managed = config.managedRoot.empty()
                                    ? default_core_config(data_root).managedRoot
                                    : config.managedRoot;
    return managed + "/checkpoints";
}

// Answers the first rule broken, so the order of the checks decides which message a document with
// several faults gets. autoBoost, boostMinAvailableMiB, managedRoot and logMaxMiB are not checked,
// so any value of the right type is accepted for them.
TextResult<void> validate_core_config(const CoreConfig& c) {
    if (c.schemaVersion != 1) return text_error("unsupported core config schema");
    if (c.listenHost != "127.0.0.1") return text_error("Core must bind only to 127.0.0.1");
    if (c.listenPort < 1024) return text_error("Core port must be unprivileged");
    if (c.preferredProfile != "auto" && c.preferredProfile != "base" &&
        c.preferredProfile != "boost") {
        return text_error("preferredProfile must be auto, base or boost");
    }
    // The idle figure is an upper bound, while the other two must match exactly: idle 700 passes,
    // but a base of 6000 is refused although it is lower.
    if (c.idleRamMiB > 768 || c.baseRamMiB != 6144 || c.boostRamMiB != 10240) {
        return text_error("resource ceilings differ from the Kelvra AI contract");
    }
    // Both ends are accepted: 512 and 16384 pass, 511 and 16385 do not.
    if (c.safetyReserveMiB < 512 || c.safetyReserveMiB > 16384) {
        return text_error("safetyReserveMiB is outside the accepted range");
    }
    if (c.managedDiskCapGiB < 5 || c.managedDiskCapGiB > 50) {
        return text_error("managedDiskCapGiB must remain between 5 and 50");
    }
    return {};
}

TextResult<CoreConfig> parse_core_config(std::string_view text) {
    StrictJsonOptions options;
    // Unknown members are skipped with whatever they hold, repeats included;
    // only a repeated one of the thirteen keys is a fault.
    options.repeated_key = [](const JsonKeyPlace& place, const std::string& key) {
        // Depth 1 is the document's own members, so a second "listenPort" at the top is refused,
        // while the same name repeated inside an unknown member's object is kept.
        return place.depth == 1 && is_config_key(key) ? RepeatedKey::kRefused : RepeatedKey::kKept;
    };
    auto parsed = parse_strict_ordered_json(text, options);
    if (!parsed) return std::unexpected(parsed.error());
    const Ordered& doc = *parsed;
    if (!doc.is_object()) return text_error("the document must be a JSON object");

    // Slot i belongs to kCoreConfigKeys[i] and points into `parsed`, which therefore has to stay
    // alive and unchanged until the last member is read.
    std::array<const Ordered*, std::size(kCoreConfigKeys)> found{};
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (it.key() == kCoreConfigKeys[i]) found[i] = &it.value();
        }
    }
    // All keys are required, with no default filled in for an absent one. This runs before any
    // type check, so a missing key is reported ahead of a malformed one, and the reads below can
    // dereference their slots unchecked.
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] == nullptr) {
            return text_error(std::string("missing key \"") + kCoreConfigKeys[i] + "\"");
        }
    }

    CoreConfig c;
    constexpr uint64_t u64 = std::numeric_limits<uint64_t>::max();
    // One index picks both the value and the key name, so the message cannot name a different key
    // from the one read.
    auto u = [&](std::size_t i, uint64_t max, const char* width) {
        return read_unsigned(*found[i], kCoreConfigKeys[i], max, width);
    };
    // The numbers passed from here on are positions in kCoreConfigKeys. A key inserted in the
    // middle of that list shifts every later one, and the reads below must shift with it.
    TRY_SET(c.schemaVersion, u(0, std::numeric_limits<uint32_t>::max(), "32-bit"));
    TRY_SET(c.listenHost, read_string(*found[1], kCoreConfigKeys[1]));
    TRY_SET(c.listenPort, u(2, std::numeric_limits<uint16_t>::max(), "16-bit"));
    TRY_SET(c.preferredProfile, read_string(*found[3], kCoreConfigKeys[3]));
    // Only a JSON boolean will do; 0, 1 and "true" are refused.
    if (!found[4]->is_boolean()) return text_error("key \"autoBoost\" must be true or false");
    c.autoBoost = found[4]->get<bool>();
    TRY_SET(c.idleRamMiB, u(5, u64, "64-bit"));
    TRY_SET(c.baseRamMiB, u(6, u64, "64-bit"));
    TRY_SET(c.boostRamMiB, u(7, u64, "64-bit"));
    TRY_SET(c.safetyReserveMiB, u(8, u64, "64-bit"));
    TRY_SET(c.boostMinAvailableMiB, u(9, u64, "64-bit"));
    TRY_SET(c.managedDiskCapGiB, u(10, u64, "64-bit"));
    TRY_SET(c.managedRoot, read_string(*found[11], kCoreConfigKeys[11]));
    TRY_SET(c.logMaxMiB, u(12, u64, "64-bit"));
    return c;
}

// Keys appear in the document in the order assigned here, because ordered_json keeps insertion
// order. Every key in kCoreConfigKeys has to be written, since parse_core_config refuses a
// document that lacks one and the saved file could not be loaded again.
std::string core_config_to_document(const CoreConfig& c) {
    Ordered doc = Ordered::object();
    doc["schemaVersion"] = c.schemaVersion;
    doc["listenHost"] = c.listenHost;
    doc["listenPort"] = c.listenPort;
    doc["preferredProfile"] = c.preferredProfile;
    doc["autoBoost"] = c.autoBoost;
    doc["idleRamMiB"] = c.idleRamMiB;
    doc["baseRamMiB"] = c.baseRamMiB;
    doc["boostRamMiB"] = c.boostRamMiB;
    doc["safetyReserveMiB"] = c.safetyReserveMiB;
    doc["boostMinAvailableMiB"] = c.boostMinAvailableMiB;
    doc["managedDiskCapGiB"] = c.managedDiskCapGiB;
    doc["managedRoot"] = c.managedRoot;
    doc["logMaxMiB"] = c.logMaxMiB;
    return dump_pretty(doc);
}

// The members are added in ascending byte order of their keys, the order nlohmann::json itself
// keeps, so this text and the value parsed from it list them alike. A new member belongs at its
// sorted place, not at the end.
std::string core_config_text(const CoreConfig& c) {
    std::string out;
    JsonObjectText(out)
        .boolean("autoBoost", c.autoBoost)
        .number("baseRamMiB", c.baseRamMiB)
        .number("boostMinAvailableMiB", c.boostMinAvailableMiB)
        .number("boostRamMiB", c.boostRamMiB)
        .number("idleRamMiB", c.idleRamMiB)
        .string("listenHost", c.listenHost)
        .number("listenPort", c.listenPort)
        .number("logMaxMiB", c.logMaxMiB)
        .number("managedDiskCapGiB", c.managedDiskCapGiB)
        .string("managedRoot", c.managedRoot)
        .string("preferredProfile", c.preferredProfile)
        .number("safetyReserveMiB", c.safetyReserveMiB)
        .number("schemaVersion", c.schemaVersion)
        .close();
    return out;
}

nlohmann::json core_config_to_value(const CoreConfig& c) {
    // One list of members: the document is read back from the text.
    return nlohmann::json::parse(core_config_text(c));
}

namespace {

// The save itself, for a caller that holds the `ConfigWriteLock` and has
// validated the configuration; `path` is the live document's.
TextResult<void> save_config_locked(const CoreConfig& config, const std::string& path, Env& env,
                                    const WriteNote& note) {
    const std::string document = core_config_to_document(config);

    StagedWriteOptions options;
    options.texts.stage_create = "cannot stage Core config: ";
    options.texts.stage_write = "cannot stage Core config: ";
    options.texts.stage_flush = "cannot stage Core config: ";
    options.texts.backup = "cannot back up Core config: ";
    options.texts.commit = "cannot commit Core config: ";
    options.texts.flush = "Core config changed but its folder was not flushed: ";
    options.flush_staged = true;
    options.keep_backup = true;
    options.backup_failure = BackupFailure::kIgnore;
    // The same bound load_config puts on reading the live document.
    options.backup_read_limit = kConfigReadLimit;
    options.flush_folder = true;
    options.crash_prefix = "core_config";
    options.note = note;
    return write_staged_document(env, path, document, options);
}

// `owned` matters only for the staged file at the end; either kind of caller may recover a pending
// document or create the default one.
TextResult<CoreConfig> load_config(Env& env, bool owned, const WriteNote& note) {
    if (auto prepared = prepare_data_dirs(env); !prepared) return std::unexpected(prepared.error());
    auto path = core_config_path();
    if (!path) return std::unexpected(path.error());

    // lstat does not follow links, so a link at this path counts as present even when its target
    // is missing, and defaults are not written in its place.
    if (!env.lstat(*path)) {
        // Another program may be at the same step right now; the lock makes
        // it finish before this one looks again.
        ConfigWriteLock lock(env, *path);
        // Recovery comes before any thought of defaults: a save that was cut short may have left
        // settings behind, and writing defaults first would put them in place of those.
        auto recovered =
            recover_staged_document(env, *path, "cannot recover pending Core config: ", note);
        if (!recovered) return std::unexpected(recovered.error());
        // The first look was made without the lock. Since then another program may have written
        // the document, or the recovery above may have restored it; in both cases it is read below
        // like any other instead of being overwritten with defaults.
        if (!env.lstat(*path)) {
            auto root = data_root_dir();
            if (!root) return std::unexpected(root.error());
            CoreConfig defaults = default_core_config(*root);
            if (auto valid = validate_core_config(defaults); !valid) {
                return std::unexpected(valid.error());
            }
            // Calls the locked form because this block already holds the lock. save_core_config
            // would open the folder a second time, and flock treats that as a separate holder, so
            // the call would wait on itself forever.
            if (auto saved = save_config_locked(defaults, *path, env, note); !saved)
                return std::unexpected(saved.error());
            return defaults;
        }
    }

    auto text = read_regular_file(env, *path, kConfigReadLimit);
    if (!text) {
        // Each kind must return from here, since the code after the switch uses the text without
        // another check.
        switch (text.error().kind) {
            case ReadError::kSystem:
                return text_error(
                    file_error_text("cannot read Core config: ", *path, text.error().error_number));
            case ReadError::kTooLarge:
                return text_error("cannot read Core config: " + to_valid_utf8(*path) +
                                  ": file exceeds " + std::to_string(kConfigReadLimit) + " bytes");
            case ReadError::kNotRegular:
                return text_error(
                    file_error_text("cannot read Core config: ", *path, kNotRegularFile));
        }
    }
    auto config = parse_core_config(*text);
    // Parse faults gain this prefix; the validation messages below are passed on as they are.
    if (!config) return text_error("invalid Core config: " + config.error());
    if (auto valid = validate_core_config(*config); !valid) return std::unexpected(valid.error());
    if (owned) {
        // Only the owner of the data folder may judge a staged file beside a
        // live one as left over; a failed removal is overwritten by the next
        // save anyway.
        const std::string staged = staged_path_for(*path);
        if (env.lstat(staged)) (void)env.unlink(staged);
    }
    return config;
}

}  // namespace

// For callers that do not own the data folder: a staged file found beside the live document is
// left alone, since it may belong to a save still running elsewhere.
TextResult<CoreConfig> load_core_config(Env& env) {
    return load_config(env, false, {});
}

TextResult<CoreConfig> load_owned_core_config(Env& env, const WriteNote& note) {
    return load_config(env, true, note);
}

// The lock is on the folder because it is also needed while the document does not exist yet, as in
// load_config's first run. LOCK_EX without LOCK_NB waits for the current holder. Every failure
// answers -1 with its errno dropped, including a folder that is itself a link, which O_NOFOLLOW
// refuses.
int ConfigWriteLock::locked_folder(Env& env, const std::string& config_path) {
    auto fd = env.open(parent_dir(config_path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!fd) return -1;
    if (!env.flock(*fd, LOCK_EX)) {
        (void)env.close(*fd);
        return -1;
    }
    return *fd;  // closing it releases the lock
}

// Validation comes first, so a refused configuration neither waits for the lock nor touches the
// disk. A caller must not hold a ConfigWriteLock already, because the one taken here would wait
// for it.
TextResult<void> save_core_config(const CoreConfig& config, Env& env, const WriteNote& note) {
    if (auto valid = validate_core_config(config); !valid) return valid;
    auto path = core_config_path();
    if (!path) return std::unexpected(path.error());
    ConfigWriteLock lock(env, *path);
    return save_config_locked(config, *path, env, note);
}

// Takes over four settings and passes over other keys and values of the wrong type without an
// error: {"autoBoost": "yes", "safetyReserveMiB": 1024} changes only the reserve. `current` is
// never modified; the caller gets the new configuration back only once it is saved. Params that
// are not an object still lead to a validated save of the unchanged settings.
TextResult<CoreConfig> apply_config_update(const CoreConfig& current, const nlohmann::json& params,
                                           Env& env, const WriteNote& note) {
    CoreConfig next = current;
    if (params.is_object()) {
        if (auto it = params.find("preferredProfile"); it != params.end() && it->is_string()) {
            next.preferredProfile = it->get<std::string>();
        }
        if (auto it = params.find("autoBoost"); it != params.end() && it->is_boolean()) {
            next.autoBoost = it->get<bool>();
        }
        if (auto it = params.find("safetyReserveMiB");
            it != params.end() && is_unsigned_integer(*it)) {
            next.safetyReserveMiB = it->get<uint64_t>();
        }
        if (auto it = params.find("managedDiskCapGiB");
            it != params.end() && is_unsigned_integer(*it)) {
            next.managedDiskCapGiB = it->get<uint64_t>();
        }
    }
    // A value of the right type but out of range refuses the update as a whole: managedDiskCapGiB
    // 60 also discards a valid autoBoost sent with it, before a folder is made or anything is
    // written.
    if (auto valid = validate_core_config(next); !valid) return std::unexpected(valid.error());
    // An empty root names no folder: there is nothing to prepare, and the
    // other settings must stay changeable.
    if (!next.managedRoot.empty()) {
        // Made before the save, so a folder that cannot be created stops the update while the old
        // document is still in place. If the save itself then fails, the new folder stays behind.
        if (auto made = create_dirs(env, next.managedRoot); !made) {
            return text_error(file_error_text("cannot prepare managed storage: ", next.managedRoot,
                                              made.error()));
        }
    }
    if (auto saved = save_core_config(next, env, note); !saved)
        return std::unexpected(saved.error());
    return next;
}

}  // namespace kelvra
