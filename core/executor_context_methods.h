#pragma once

#include "core/method_table.h"
#include "executor/git_reader.h"
#include "executor/workspace_files.h"
#include "protocol/core_error.h"

namespace kelvra {

// "executor.context.snapshot", "executor.context.file.read", "executor.context.search",
// "executor.context.git.read".
void register_executor_context_methods(MethodTable& table);

// The context reads' refusals; the kind decides the code, the message is
// the library's text:
//   EXECUTOR_FILE_READ_FAILED     kFailed        the open or the read failed
//   EXECUTOR_FILE_READ_NOT_FILE   kNotFile
//   EXECUTOR_FILE_READ_LIMIT      kTooLarge
//   EXECUTOR_FILE_READ_NOT_TEXT   kNotText
//   EXECUTOR_GIT_READ_FAILED      kReadFailed
//   EXECUTOR_GIT_UNAVAILABLE      kUnavailable
//   EXECUTOR_GIT_OUTPUT_LIMIT     kOutputLimit
//   EXECUTOR_GIT_OUTPUT_NOT_TEXT  kOutputNotText
//   EXECUTOR_GIT_ROOT_INVALID     kRootInvalid
//   INVALID_WORKSPACE_GRANT       kInvalidGrant
CoreError context_file_error(const KindedError<ContextFileErrorKind>& error);
CoreError git_read_error(const KindedError<GitReadErrorKind>& error);

}  // namespace kelvra
