#pragma once
// The one way durable JSON documents are replaced. In this order:
//   1. write "<file>.new" and flush it (when asked);
//   2. give the live file a second name "<file>.bak" (a hard link; a bounded
//      copy where the file system has no links);
//   3. rename "<file>.new" over the live file in one step;
//   4. flush the folder, which makes the backup and the rename durable.
// The live name always holds a whole document: before step 3 the old one,
// after it the new one. Two flushes in all.
//
// Once step 3 has succeeded the change is in effect: a failure after it (the
// folder flush) is not an error of the write but a note for the caller's log.
//
// A load that finds only "<file>.new" moves it into place first
// (`recover_staged_document`). Each store passes its own error texts; every
// text is followed by the file's path and the system's error text.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

// Receives what a durable write could not do after its change took effect.
using WriteNote = std::function<void(const std::string&)>;

struct StagedWriteTexts {
    std::string stage_create;  // "cannot stage Core config: "
    std::string stage_write;   // may equal stage_create
    std::string stage_flush;
    std::string backup;  // the backup could not be made
    std::string commit;  // renaming the staged file failed
    std::string flush;   // the folder flush after the rename failed (a note)
    // Followed by "<backup> moved to <new name>" (a note to `repaired`).
    std::string moved_aside;
};

enum class BackupFailure {
    kIgnore,  // write on without a backup, silently
    kReport,  // write on without a backup and hand the error to `note`
    kStop,    // stop before the live file is touched
};

struct StagedWriteOptions {
    StagedWriteTexts texts;
    bool flush_staged = true;  // fsync "<file>.new" before the swap
    // Without that flush: write the staged bytes to the disk before the swap
    // (no cache flush), for a caller that flushes the file itself later.
    bool write_back_staged = false;
    bool keep_backup = true;  // make "<file>.bak" from the live file
    BackupFailure backup_failure = BackupFailure::kIgnore;
    // A copy (when links fail) reads at most this much of the live file; a
    // larger live file gets no backup.
    uint64_t backup_read_limit = 1024 * 1024;
    bool flush_folder = true;  // fsync the folder after the rename
    // Something other than a regular file at the backup name (a FIFO, a
    // folder, a device, a link) would otherwise stop every later write that
    // requires its backup, and nothing would ever clear it. When set, it is
    // renamed aside to a fresh "<file>.bak.aside-<random hex>" (never opened,
    // never followed), `repaired` hears from where to where, and the write
    // goes on. When not set, it counts as a backup that could not be made.
    bool move_aside_irregular_backup = false;
    WriteNote repaired;
    std::string crash_prefix;  // names crash points "<prefix>.<step>"
    // Remove a leftover "<file>.new" (a failed removal is ignored) and create
    // the staged file exclusively, so no earlier writer's bytes can survive.
    bool exclusive_stage = false;
    // Receives what went wrong after the change took effect, or a backup
    // skipped under kReport; the write itself still succeeds.
    WriteNote note;
};

// Moves whatever holds `path` to a fresh name "<path>.aside-<random hex>"
// beside it and answers that name. A rename neither opens nor follows what
// it moves, so a FIFO cannot block and a link's target is never touched.
// The new name never replaces anything: where the file system has no
// no-replace rename, a folder made for the purpose (its creation is
// exclusive) receives it instead.
[[nodiscard]] SysResult<std::string> move_aside(Env& env, const std::string& path);

// "<dir>/x.json" -> "<dir>/x.json.new" / ".bak".
std::string staged_path_for(const std::string& live_path);
std::string backup_path_for(const std::string& live_path);

// "<text><path>: <system text>": every failure names the file it concerns.
std::string file_error_text(std::string_view text, const std::string& path, int error_number);

[[nodiscard]] TextResult<void> write_staged_document(Env& env, const std::string& live_path,
                                                     std::string_view content,
                                                     const StagedWriteOptions& options);

// When the live file cannot be examined and the staged file can, renames the
// staged file into place. Answers whether it did; a failed rename answers
// `failure_text` followed by the path and the system's text. A failed flush
// of the folder afterwards goes to `note` when given.
[[nodiscard]] TextResult<bool> recover_staged_document(Env& env, const std::string& live_path,
                                                       const std::string& failure_text,
                                                       const WriteNote& note = {});

// Opens a file of the data folder for writing without ever blocking on a
// FIFO or following a final link, and refuses anything that is not a
// regular file with kNotRegularFile. `flags` are added to
// O_WRONLY | O_NOFOLLOW | O_NONBLOCK; O_NONBLOCK means nothing for a regular
// file, so it stays set.
inline constexpr int kNotRegularFile = -1;
[[nodiscard]] SysResult<int> open_regular_for_writing(Env& env, const std::string& path, int flags,
                                                      mode_t mode = 0600);

// The system's text for an errno value, or "not a regular file" for
// kNotRegularFile.
std::string open_failure_text(int error_number);

}  // namespace kelvra
