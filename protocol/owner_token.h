#pragma once
// The owner token `secrets/core.token`: the shared secret every wire request
// carries. Written once, by the first Core start, and never rewritten.

#include <string>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// Minimum length (bytes, after trimming) a reader accepts.
inline constexpr std::size_t kOwnerTokenMinBytes = 48;

// Reads the token; when the file does not exist, creates a new one (two
// random UUID v4 in 32-digit form, 64 characters, no line end) exclusively
// with mode 0600 and flushes it and its folder before answering it.
[[nodiscard]] TextResult<std::string> ensure_owner_token(Env& env);

// Reads the token file as UTF-8, trims Unicode white space from both ends,
// and answers the text when at least 48 bytes remain.
[[nodiscard]] TextResult<std::string> read_owner_token(Env& env);

}  // namespace kelvra
