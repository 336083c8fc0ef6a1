/*
 * Obtains the secret that keys the confirmation MAC, either by reading its file or by creating it.
 * load_approval_secret makes the parent folder first and then takes one of the two paths;
 * read_approval_secret creates nothing, so a missing file is an error there. Both paths pass the
 * secret through validate_bridge_secret before handing it out.
 */
#include "approval/bridge_secret.h"

#include <fcntl.h>

#include "approval/confirmation_mac.h"
#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {

namespace {

// The file holds 64 digits and perhaps a line end; anything this large is not
// a secret, and a bounded read keeps a hostile file from filling memory.
constexpr std::uint64_t kSecretFileReadLimit = 64 * 1024;

// Refuses the empty path and paths made of slashes alone: "//" fails, while "/a" and a bare
// "secret" pass.
bool has_parent(const std::string& path) {
    return !path.empty() && path.find_first_not_of('/') != std::string::npos;
}

TextResult<std::string> create_secret_file(Env& env, const std::string& path) {
    auto first = new_uuid_v4_simple();
    if (!first) return text_error("cannot create approval bridge secret: " + first.error());
    auto second = new_uuid_v4_simple();
    if (!second) return text_error("cannot create approval bridge secret: " + second.error());
    // Each UUID is 32 digits without hyphens, so two give the 64 required.
    std::string secret = *first + *second;
    // Checked before the file is opened, so a refusal here leaves nothing on disk.
    if (auto valid = validate_bridge_secret(secret); !valid) return std::unexpected(valid.error());

    // O_EXCL makes this fail if another process created the file after the caller's lstat, so an
    // existing secret is not overwritten.
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd)
        return text_error("cannot create approval bridge secret: " + system_error_text(fd.error()));
    // The file is ours alone (exclusive creation): a half-written one is
    // removed so that the next start does not stop on a damaged secret.
    auto fail = [&](const char* what, int error_number) {
        (void)env.close(*fd);  // the first failure is the one reported
        (void)env.unlink(path);
        return text_error(std::string(what) + system_error_text(error_number));
    };
    if (auto written = write_all(env, *fd, secret); !written) {
        return fail("cannot write approval bridge secret: ", written.error());
    }
    if (auto synced = env.fsync(*fd); !synced)
        return fail("cannot flush approval bridge secret: ", synced.error());
    // Does not go through fail, which would close the descriptor a second time; by then its number
    // could belong to another file.
    if (auto closed = env.close(*fd); !closed) {
        (void)env.unlink(path);
        return text_error("cannot flush approval bridge secret: " +
                          system_error_text(closed.error()));
    }
    // The file's own fsync does not cover its name in the folder, so the folder is flushed too. A
    // failure here leaves the complete file in place, and the next start reads it.
    if (auto synced = fsync_dir(env, parent_dir(path)); !synced) {
        return text_error("cannot flush approval bridge secret: " +
                          system_error_text(synced.error()));
    }
    return secret;
}

}  // namespace

TextResult<std::string> read_approval_secret(const std::string& path, Env& env) {
    auto content = read_regular_file(env, path, kSecretFileReadLimit);
    if (!content) {
        return text_error(file_read_failure_text(
            "cannot read approval bridge secret: ", content.error(), kInvalidBridgeSecretText));
    }
    if (!is_valid_utf8(*content)) {
        return text_error("cannot read approval bridge secret: stream did not contain valid UTF-8");
    }
    std::string secret = trim_unicode(*content);
    if (auto valid = validate_bridge_secret(secret); !valid) return std::unexpected(valid.error());
    return secret;
}

TextResult<ApprovalBroker> load_approval_secret(const std::string& path, Env& env) {
    if (!has_parent(path)) return text_error("approval bridge secret path has no parent");
    // A system call would stop at the NUL and act on a shorter path than the one given.
    if (path.find('\0') != std::string::npos)
        return text_error("cannot read approval bridge secret: " + system_error_text(EINVAL));
    const std::string parent = parent_dir(path);
    if (auto made = create_dirs(env, parent); !made) {
        return text_error("cannot create approval secret directory: " +
                          system_error_text(made.error()));
    }

    ApprovalBroker broker;
    broker.secret_path = path;
    // lstat does not follow links, so a dangling link counts as present and goes to the reading
    // path. When lstat fails for a reason other than absence, the exclusive open reports what
    // stands in the way.
    if (!env.lstat(path)) {
        auto created = create_secret_file(env, path);
        if (!created) return std::unexpected(created.error());
        broker.bridge_secret = std::move(*created);
        return broker;
    }
    auto secret = read_approval_secret(path, env);
    if (!secret) return std::unexpected(secret.error());
    broker.bridge_secret = std::move(*secret);
    return broker;
}

}  // namespace kelvra
