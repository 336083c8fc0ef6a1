/*
 * Keeps two records of the Core on disk: the runtime state, which lets a start tell whether the
 * previous run ended cleanly, and the descriptor, which gives the process, host and port of the
 * running one. A start plans its state from the stored one and then records it, and a clean stop
 * saves that same state again with the clean mark set. The state is replaced through a staged
 * write, while the descriptor is rewritten in place. A state that cannot be read counts as a fresh
 * one, but a failed write is reported to the caller.
 */
#include "core/runtime_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "core/core_log.h"
#include "protocol/data_paths.h"
#include "protocol/staged_writer.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

constexpr uint64_t kStateReadLimit = 64 * 1024;
using Ordered = nlohmann::ordered_json;

// An absent time is written as null, which `parse_runtime_state` reads back as absent.
Ordered optional_unix(const std::optional<uint64_t>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
}

// A clock before 1970 gives 0; a plain cast would turn -1 into 18446744073709551615.
uint64_t env_now(Env& env) {
    const int64_t now = env.now_unix();
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// The descriptor is the Core's own file, rewritten at every start, so
// anything else at its name (a link, a FIFO, a folder, a device) would
// refuse every start while nothing ever cleared it. It is renamed aside,
// never opened or followed, and the log says where it went.
TextResult<void> clear_descriptor_name(const std::string& path, Env& env) {
    // lstat looks at the name itself, so a link is seen as a link even when its target is a
    // regular file.
    auto st = env.lstat(path);
    if (!st) {
        if (st.error() == ENOENT) return {};
        return text_error(file_error_text("cannot write Core descriptor: ", path, st.error()));
    }
    // A regular file can stay, since the open that follows truncates it.
    if (S_ISREG(st->st_mode)) return {};
    auto aside = move_aside(env, path);
    if (!aside) {
        return text_error(
            file_error_text("cannot move aside Core descriptor: ", path, aside.error()));
    }
    log_event(env, kTagRecovery,
              "Core descriptor " + to_valid_utf8(path) + " was not a regular file; moved to " +
                  to_valid_utf8(*aside));
    return {};
}

}  // namespace

// Accepts the document whole or not at all: a missing or mistyped count or clean flag gives
// nullopt, never a half-filled state. Keys it does not know are ignored.
std::optional<PersistedRuntimeState> parse_runtime_state(std::string_view text) {
    auto parsed = parse_strict_ordered_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Ordered& doc = *parsed;
    PersistedRuntimeState state;
    auto count = doc.find("recoveryCount");
    if (count == doc.end() || !count->is_number_unsigned()) return std::nullopt;
    state.recoveryCount = count->get<uint64_t>();
    auto clean = doc.find("lastCleanShutdown");
    if (clean == doc.end() || !clean->is_boolean()) return std::nullopt;
    state.lastCleanShutdown = clean->get<bool>();
    // Both times are optional, so a missing key or null leaves the field unset. Any other value
    // must be an unsigned integer: -5 or "12" rejects the whole document.
    for (auto [key, field] : {std::pair{"lastStartedUnix", &state.lastStartedUnix},
                              std::pair{"lastStoppedUnix", &state.lastStoppedUnix}}) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_number_unsigned()) return std::nullopt;
        *field = it->get<uint64_t>();
    }
    return state;
}

std::string runtime_state_to_document(const PersistedRuntimeState& state) {
    Ordered doc = Ordered::object();
    doc["recoveryCount"] = state.recoveryCount;
    doc["lastCleanShutdown"] = state.lastCleanShutdown;
    doc["lastStartedUnix"] = optional_unix(state.lastStartedUnix);
    doc["lastStoppedUnix"] = optional_unix(state.lastStoppedUnix);
    return dump_pretty(doc);
}

std::string runtime_descriptor_to_document(const RuntimeDescriptor& d) {
    Ordered doc = Ordered::object();
    doc["product"] = d.product;
    doc["version"] = d.version;
    doc["protocolVersion"] = d.protocolVersion;
    doc["pid"] = d.pid;
    doc["host"] = d.host;
    doc["port"] = d.port;
    doc["startedUnix"] = d.startedUnix;
    return dump_pretty(doc);
}

// Every failure (no path, unreadable file, invalid UTF-8, bad document) ends in the default state,
// so a damaged file cannot stop a start. The earlier recovery count is then lost.
PersistedRuntimeState load_runtime_state(Env& env) {
    auto path = runtime_state_path();
    if (!path) return {};
    auto text = read_regular_file(env, *path, kStateReadLimit);
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_runtime_state(*text).value_or(PersistedRuntimeState{});
}

TextResult<void> save_runtime_state(const PersistedRuntimeState& state, Env& env) {
    auto path = runtime_state_path();
    if (!path) return std::unexpected(path.error());
    StagedWriteOptions options;
    options.texts.stage_create = "cannot stage runtime state: ";
    options.texts.stage_write = "cannot stage runtime state: ";
    options.texts.stage_flush = "cannot stage runtime state: ";
    options.texts.commit = "cannot commit runtime state: ";
    options.texts.flush = "runtime state changed but its folder was not flushed: ";
    options.keep_backup = false;
    // The next start decides from this file whether the run crashed, so the
    // new state reaches the disk before it replaces the old one.
    options.flush_staged = true;
    // The rename itself lasts through a power loss only once the folder is flushed too.
    options.flush_folder = true;
    options.crash_prefix = "runtime_state";
    options.note = [&env](const std::string& text) { log_event(env, kTagStoreWrite, text); };
    return write_staged_document(env, *path, runtime_state_to_document(state), options);
}

// Works on the loaded state in memory and writes nothing; `record_core_start` stores the result. A
// stored count of 3 with a start time and no clean shutdown becomes 4 with `crashCounted` set.
// Without a start time there was no earlier run to have crashed, so the count stays.
CoreStartRecord plan_core_start(Env& env) {
    CoreStartRecord start{.state = load_runtime_state(env)};
    PersistedRuntimeState& state = start.state;
    if (state.lastStartedUnix && !state.lastCleanShutdown) {
        // At the largest value the count stays put instead of wrapping to 0; the crash is still
        // flagged.
        if (state.recoveryCount < std::numeric_limits<uint64_t>::max()) ++state.recoveryCount;
        start.crashCounted = true;
    }
    // The run counts as unclean from its start. Only `record_clean_stop` turns this to true, so a
    // process that dies midway leaves false on disk for the next start to find.
    state.lastCleanShutdown = false;
    state.lastStartedUnix = env_now(env);
    state.lastStoppedUnix.reset();
    return start;
}

TextResult<void> record_core_start(const CoreStartRecord& start, Env& env) {
    // Saved before logging, so the log names a count that was stored; a failed save returns here.
    TRY(save_runtime_state(start.state, env));
    if (start.crashCounted) {
        log_event(env, kTagCrashRecovery, "count=" + std::to_string(start.state.recoveryCount));
    }
    return {};
}

// Starts from the state recorded at the start, so the recovery count and start time carry over
// unchanged.
TextResult<void> record_clean_stop(const PersistedRuntimeState& started, Env& env) {
    PersistedRuntimeState state = started;
    state.lastCleanShutdown = true;
    state.lastStoppedUnix = env_now(env);
    return save_runtime_state(state, env);
}

TextResult<void> write_runtime_descriptor(const CoreConfig& config, uint64_t started_unix,
                                          Env& env) {
    RuntimeDescriptor descriptor;
    descriptor.pid = static_cast<uint32_t>(::getpid());
    descriptor.host = config.listenHost;
    descriptor.port = config.listenPort;
    descriptor.startedUnix = started_unix;
    const std::string document = runtime_descriptor_to_document(descriptor);
    auto path = descriptor_path();
    if (!path) return std::unexpected(path.error());
    // Must come before the open, which needs the name to be free or a regular file.
    TRY(clear_descriptor_name(*path, env));
    auto fd = open_regular_for_writing(env, *path, O_CREAT | O_TRUNC);
    if (!fd)
        return text_error(file_error_text("cannot write Core descriptor: ", *path, fd.error()));
    auto written = write_all(env, *fd, document);
    // Closed even after a failed write, so the descriptor does not leak. A close can report a
    // delayed write error, so its failure counts too, but an earlier write error is the one kept.
    auto closed = env.close(*fd);
    if (written && !closed) written = closed;
    if (!written) {
        return text_error(
            file_error_text("cannot write Core descriptor: ", *path, written.error()));
    }
    return {};
}

void remove_runtime_files(OwnerLock& lock, Env& env) {
    // Without the lock, the files may belong to another Core, so nothing is touched.
    if (!lock.held()) return;
    // The descriptor first: it is only ever written under the lock, so while
    // the lock is held no other Core can have written it.
    if (auto descriptor = descriptor_path()) (void)env.unlink(*descriptor);
    lock.remove_and_release();
}

}  // namespace kelvra
