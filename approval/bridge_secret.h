#pragma once
// The approval bridge secret: created once by the Core in the data folder,
// read by both programs. Never logged, never sent, never rewritten.

#include <string>

#include "approval/approval_broker.h"
#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// Reads the secret file (white space around the 64 digits is ignored) or, when
// it cannot be examined, creates it exclusively with mode 0600 from two random
// UUIDs. Answers a broker holding the secret and no challenge. A file with bad
// content is an error and is left as it is for the owner to remove.
[[nodiscard]] TextResult<ApprovalBroker> load_approval_secret(const std::string& path, Env& env);

// The desktop program's read of the same file: the trimmed, checked secret.
[[nodiscard]] TextResult<std::string> read_approval_secret(const std::string& path, Env& env);

}  // namespace kelvra
