#pragma once
// The executor's one write: the whole content of one existing regular file,
// replaced through a hidden temporary file and a backup beside it.
//
// Durability order: the temporary file is written and flushed before it is
// renamed over the target, and the folder is flushed after the rename, so
// the target always names either the old or the new bytes; it never goes
// missing. The backup is a second hard link to the old file, so putting the
// old content back is one rename. Only on a file system without hard links
// is the target moved aside first (two renames), which leaves a short window
// in which a crash finds the old content under the backup name.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

inline constexpr std::uint64_t kSingleWriteLimitBytes = 262144;

struct ReplacementDigests {
    std::string oldSha256;
    std::string newSha256;
};

// Draws the 32-hex-digit identifier shared by the temporary and backup names.
using ReplacementIdSource = std::function<TextResult<std::string>()>;

// ".{name}.kelvra-ai-{id}.new" and ".{name}.kelvra-ai-{id}.bak" in the
// target's folder.
std::string replacement_temp_path(const std::string& target, std::string_view id);
std::string replacement_backup_path(const std::string& target, std::string_view id);

// Replaces the content of `target` (absolute, canonical, an existing regular
// file) with `content`, keeping the file's permission bits. On failure the
// target holds its old content and no temporary or backup file is left,
// except where the error text says the backup could not be put back.
[[nodiscard]] TextResult<ReplacementDigests> replace_file_once(
    Env& env, const std::string& target, std::string_view content,
    const ReplacementIdSource& new_id = {});

}  // namespace kelvra
