#include "shell/core_client.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "protocol/core_exchange.h"
#include "protocol/data_paths.h"
#include "protocol/loopback_peer.h"
#include "protocol/owner_token.h"
#include "protocol/socket_io.h"
#include "protocol/text.h"
#include "protocol/wire_protocol.h"
#include "shell/blocking_task.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;

// The configuration is a few hundred bytes; a bigger file is not one.
constexpr uint64_t kClientConfigReadLimit = 1024 * 1024;

TextResult<CoreConfig> read_live_config(Env& env, const std::string& path) {
    auto text = read_regular_file(env, path, kClientConfigReadLimit);
    if (!text) {
        return text_error(file_read_failure_text(
            "cannot read Core config: ", text.error(),
            file_exceeds_text("cannot read Core config: ", kClientConfigReadLimit)));
    }
    if (!is_valid_utf8(*text))
        return text_error("cannot read Core config: file is not valid UTF-8");
    auto config = parse_core_config(*text);
    if (!config) return text_error("invalid Core config: " + config.error());
    if (auto valid = validate_core_config(*config); !valid) return std::unexpected(valid.error());
    return config;
}

// Moves the staged file into place only while no live file exists. The
// Core may commit its own document in the same moment; that one must not be
// replaced, since it may already record a fallback port.
SysResult<void> commit_without_replacing(const std::string& staged, const std::string& live) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    // File systems without the no-replace rename: a hard link never replaces.
    if (::link(staged.c_str(), live.c_str()) != 0) return std::unexpected(errno);
    ::unlink(staged.c_str());
    return {};
}

TextResult<CoreConfig> write_first_run_config(Env& env, const std::string& root,
                                              const std::string& live, const std::string& staged) {
    CoreConfig defaults = default_core_config(root);
    if (auto valid = validate_core_config(defaults); !valid) return std::unexpected(valid.error());
    const std::string document = core_config_to_document(defaults);

    auto fd = env.open(staged, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return text_error("cannot stage Core config: " + system_error_text(fd.error()));
    auto written = write_all(env, *fd, document);
    // Flushed before the commit: a power cut must never leave an empty live file.
    if (written) written = env.fsync(*fd);
    auto closed = env.close(*fd);
    if (!written)
        return text_error("cannot stage Core config: " + system_error_text(written.error()));
    if (!closed)
        return text_error("cannot stage Core config: " + system_error_text(closed.error()));

    auto committed = commit_without_replacing(staged, live);
    if (committed) {
        if (auto synced = fsync_dir(env, parent_dir(live)); !synced) {
            return text_error("cannot commit Core config: " + system_error_text(synced.error()));
        }
        return defaults;
    }
    if (committed.error() != EEXIST) {
        return text_error("cannot commit Core config: " + system_error_text(committed.error()));
    }
    // The Core got there first. Its staged file has the same name as ours, so
    // ours is left alone: removing it could take the Core's staged copy away
    // before the Core commits it. Any later save overwrites it.
    return read_live_config(env, live);
}

}  // namespace

TextResult<CoreConfig> prepare_client_config(Env& env) {
    auto root = data_root_dir();
    if (!root) return std::unexpected(root.error());
    if (auto made = prepare_data_dirs(env); !made) return std::unexpected(made.error());
    auto live_path = core_config_path();
    if (!live_path) return std::unexpected(live_path.error());
    const std::string& live = *live_path;
    const std::string staged = live + ".new";

    if (env.lstat(live)) return read_live_config(env, live);
    // A starting Core may be writing its first document right now: wait for
    // it rather than move its staged file while it is being written.
    {
        ConfigWriteLock lock(env, live);
        if (!env.lstat(live) && env.lstat(staged)) {
            if (auto moved = env.rename(staged, live); !moved && !env.lstat(live)) {
                return text_error("cannot recover pending Core config: " +
                                  system_error_text(moved.error()));
            }
        }
        if (!env.lstat(live)) return write_first_run_config(env, *root, live, staged);
    }
    return read_live_config(env, live);
}

TextResult<json> core_call(const std::string& method, json params,
                           std::chrono::milliseconds io_timeout) {
    // Every page command and start-up step reaches the Core through here; the
    // real system is chosen once for all of them.
    Env& env = default_env();
    auto config = prepare_client_config(env);
    if (!config) return std::unexpected(config.error());
    auto token = read_owner_token(env);
    if (!token) return std::unexpected(token.error());

    ignore_sigpipe();
    return exchange_core_request(*config, std::move(*token), method, std::move(params), io_timeout);
}

TextResult<json> call_core_async(const std::string& method, json params,
                                 std::chrono::milliseconds io_timeout) {
    return run_blocking<json>("Core IPC task failed: ",
                              [method, params = std::move(params), io_timeout]() mutable {
                                  return core_call(method, std::move(params), io_timeout);
                              });
}

}  // namespace kelvra::shell
