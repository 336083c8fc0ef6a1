#pragma once
// The one way durable JSON documents are replaced:
//   write "<file>.new" (flushed when asked), copy the live file to
//   "<file>.bak", remove the live file, rename "<file>.new" into place,
//   flush the folder.
// A load that finds only "<file>.new" moves it into place first
// (`recover_staged_document`). Each store passes its own error texts; every
// text is followed by the system's error text.

#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

struct StagedWriteTexts {
    std::string stage_create;  // "cannot stage Core config: "
    std::string stage_write;   // may equal stage_create
    std::string stage_flush;
    std::string backup;   // used only when a failed backup is an error
    std::string replace;  // removing the live file failed
    std::string commit;   // renaming the staged file failed
};

struct StagedWriteOptions {
    StagedWriteTexts texts;
    bool flush_staged = true;              // fsync "<file>.new" before the swap
    bool keep_backup = true;               // copy the live file to "<file>.bak"
    bool backup_failure_is_error = false;  // stop before touching the live file
    bool flush_folder = true;              // fsync the folder after the rename
    std::string crash_prefix;              // names crash points "<prefix>.<step>"
    // Remove a leftover "<file>.new" (a failed removal is ignored) and create
    // the staged file exclusively, so no earlier writer's bytes can survive.
    bool exclusive_stage = false;
    bool flush_backup = true;  // with flush_staged: fsync "<file>.bak" as well
    // Move the live file to "<file>.bak" in one rename instead of copying it
    // and removing it: the same files result, without rewriting the old
    // document's bytes on every commit. A failed rename is the backup
    // failure.
    bool backup_by_rename = false;
    // When the rename fails after the live file was removed, copy the backup
    // back to the live name (its outcome is ignored; the rename's error stands).
    bool restore_backup_on_failed_rename = false;
};

// "<dir>/x.json" -> "<dir>/x.json.new" / ".bak".
std::string staged_path_for(const std::string& live_path);
std::string backup_path_for(const std::string& live_path);

TextResult<void> write_staged_document(Env& env, const std::string& live_path,
                                       std::string_view content, const StagedWriteOptions& options);

// When the live file cannot be examined and the staged file can, renames the
// staged file into place. Answers whether it did; a failed rename answers
// `failure_text` followed by the system's text.
TextResult<bool> recover_staged_document(Env& env, const std::string& live_path,
                                         const std::string& failure_text);

}  // namespace kelvra
