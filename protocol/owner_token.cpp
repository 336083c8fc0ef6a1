#include "protocol/owner_token.h"

#include <fcntl.h>

#include "protocol/crypto.h"
#include "protocol/data_paths.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// The token is 64 bytes; a reader tolerates padding but not a large file.
constexpr uint64_t kTokenReadLimit = 64 * 1024;

}  // namespace

TextResult<std::string> read_owner_token(Env& env) {
    auto path = owner_token_path();
    if (!path) return std::unexpected(path.error());
    auto bytes = read_regular_file(env, *path, kTokenReadLimit);
    if (!bytes) {
        return text_error(
            file_read_failure_text("cannot read Core token: ", bytes.error(),
                                   file_exceeds_text("cannot read Core token: ", kTokenReadLimit)));
    }
    if (!is_valid_utf8(*bytes))
        return text_error("cannot read Core token: file is not valid UTF-8");
    std::string token = trim_unicode(*bytes);
    if (token.size() < kOwnerTokenMinBytes) return text_error("Core token is invalid");
    return token;
}

TextResult<std::string> ensure_owner_token(Env& env) {
    auto path = owner_token_path();
    if (!path) return std::unexpected(path.error());
    if (env.lstat(*path)) return read_owner_token(env);

    auto first = new_uuid_v4_simple();
    if (!first) return text_error("cannot create owner Core token: " + first.error());
    auto second = new_uuid_v4_simple();
    if (!second) return text_error("cannot create owner Core token: " + second.error());
    const std::string token = *first + *second;

    auto fd = env.open(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return text_error("cannot create owner Core token: " + system_error_text(fd.error()));

    // A half-written token would be refused by every later start and could
    // only be cleared by hand, so any failure from here on removes the file
    // this call created. The token is on disk, folder entry included, before
    // a client can be handed it.
    auto written = write_all(env, *fd, token);
    if (written) written = env.fsync(*fd);
    auto closed = env.close(*fd);
    if (written && !closed) written = closed;
    if (written) written = fsync_dir(env, parent_dir(*path));
    if (!written) {
        (void)env.unlink(*path);  // best effort; the write's error is the one to report
        return text_error("cannot write owner Core token: " + system_error_text(written.error()));
    }
    return token;
}

}  // namespace kelvra
