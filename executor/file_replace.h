#pragma once
// The executor's one write: the whole content of one existing regular file,
// replaced through a hidden temporary file and a backup beside it.
//
// Every step works on names inside the target's folder, opened once beneath
// the workspace root: the tree can change between two calls, and a link
// swapped in for a parent folder must not lead a later step (the backup, the
// commit, a read-back) to a file outside the root. No path text is used for
// a system call after the folder was opened.
//
// Durability order: the temporary file is written and flushed before it is
// renamed over the target, and the folder is flushed after the rename, so
// the target always names either the old or the new bytes; it never goes
// missing. The backup is a second hard link to the old file, so putting the
// old content back is one rename. Only on a file system without hard links
// is the target moved aside first (two renames), which leaves a short window
// in which a crash finds the old content under the backup name; the record
// says so, durably, before that rename, and only then may a later start put
// the backup back under the target's name.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "executor/replacement_record.h"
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

// The folder holding a replacement's target, opened beneath the workspace
// root, and the target's name in it. Owns the folder's descriptor.
class ReplacementTarget {
  public:
    ReplacementTarget(Env& env, int folder, std::string root, std::string path, std::string name,
                      ReplacementRecord::FolderIdentity identity = {})
        : env_(&env),
          folder_(folder),
          root_(std::move(root)),
          path_(std::move(path)),
          name_(std::move(name)),
          identity_(identity) {}
    ~ReplacementTarget();
    ReplacementTarget(ReplacementTarget&& other) noexcept;
    ReplacementTarget& operator=(ReplacementTarget&& other) noexcept;
    ReplacementTarget(const ReplacementTarget&) = delete;
    ReplacementTarget& operator=(const ReplacementTarget&) = delete;

    int folder() const { return folder_; }
    // The target's entry in the folder: one component.
    const std::string& name() const { return name_; }
    // The canonical workspace root the folder was opened beneath.
    const std::string& root() const { return root_; }
    // The canonical path the folder was opened for; for texts and the
    // replacement's record only.
    const std::string& path() const { return path_; }
    // The opened folder's device and inode, for the replacement's record.
    const ReplacementRecord::FolderIdentity& identity() const { return identity_; }

  private:
    Env* env_;
    int folder_ = -1;
    std::string root_;
    std::string path_;
    std::string name_;
    ReplacementRecord::FolderIdentity identity_;
};

// Opens the folder of `target` (canonical, inside the canonical `root`)
// beneath the root without following a link, and checks that it is a
// folder. Answers EISDIR when `target` is the root itself, ENOTDIR when the
// parent is no folder, and the walk's own errno otherwise (ELOOP for a link
// below the root, EXDEV for a target outside it).
[[nodiscard]] SysResult<ReplacementTarget> open_replacement_target(Env& env,
                                                                   const std::string& root,
                                                                   const std::string& target);

// Whether the hidden names of a target called `name` fit the file system's
// 255-byte name limit; when they do not, the temporary file cannot be made
// and the replacement fails with `replacement_name_too_long_text()`.
[[nodiscard]] bool replacement_names_fit(std::string_view name);
std::string replacement_name_too_long_text();

// What a replacement answers when the target no longer holds the bytes it
// was to replace: the owner saved meanwhile, and that save is what stays.
std::string replacement_target_changed_text();

// Replaces the content of the target (an existing regular file) with
// `content`, keeping the file's permission bits, provided that the target
// holds exactly the bytes whose SHA-256 is `expected_old_sha256` (the
// checkpointed content, or for an undo the content the replacement wrote).
// A target that holds anything else is not overwritten, whenever the other
// bytes came: before the read, between the read and the commit (in place or
// as a file renamed over it). On failure the target holds its old content
// (or the owner's changed one) and no temporary or backup file is left,
// except where the error text says the backup could not be put back.
//
// Before the first hidden file is created, the replacement is recorded in
// the folder `records` (see replacement_record.h); the record goes once the
// hidden files are gone, and otherwise stays for the next start to settle.
[[nodiscard]] TextResult<ReplacementDigests> replace_file_once(
    Env& env, const ReplacementTarget& target, std::string_view expected_old_sha256,
    std::string_view content, const std::string& records, const ReplacementIdSource& new_id = {});

// The record of a replacement to come, written ahead: the Core records it
// before it captures the target's checkpoint into a store whose folder is
// `records`, so that the flush of that folder which publishes the checkpoint
// also makes the record's entry durable, and the record costs one flush
// (its bytes, flushed here, before its entry can last) instead of two. The
// caller flushes `records` (the checkpoint does) before `replace_recorded`.
// A record whose replacement never runs names no file: the caller drops it
// (`drop_replacement_record`), or the next start does.
[[nodiscard]] TextResult<ReplacementRecord> record_replacement(
    Env& env, const ReplacementTarget& target, std::string_view old_sha256, std::uint64_t old_bytes,
    std::string_view content, const std::string& records, const ReplacementIdSource& new_id = {});

// `replace_file_once` under a record written by `record_replacement`, whose
// folder was flushed since: the target must still hold the recorded old
// bytes, and `content` must be the recorded new ones.
[[nodiscard]] TextResult<ReplacementDigests> replace_recorded(Env& env,
                                                              const ReplacementTarget& target,
                                                              const ReplacementRecord& record,
                                                              std::string_view content,
                                                              const std::string& records);

}  // namespace kelvra
