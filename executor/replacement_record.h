#pragma once
// What a replacement is about to create in the owner's folder, recorded in
// the data folder before the first hidden file exists.
//
// A replacement killed halfway leaves its hidden ".new" and ".bak" files
// beside the target. Only a record tells the files the Core made from files
// of the same shape that someone else made. So the record is in place (the
// one staged writer) before the temporary file is created, whatever kills
// the process, and durable (file and folder flushed) before either hidden
// name can last: before the target's folder is flushed. Its bytes start for
// the disk before the temporary file exists, so the journal commit that the
// temporary file's own flush makes carries them and the record's entry, and
// the record's own flushes after it find little left to write. It is removed
// only once the folder no longer holds either file. The next start settles
// every record left: it reaches the folder beneath the recorded root without
// following a link, and removes a hidden file only while it is still the
// file the replacement made (the content recorded, or for a temporary file
// that was never made whole, the size the Core gave it at creation or none:
// what vfat and exFAT keep, where the mount fixes every mode; a backup that
// is still a second name of the target is the Core's whatever it holds).
// Anything else at those names is left alone and named. A target is put back
// from the backup only when the record says that the Core moved it aside
// (where the file system has no hard links) and neither the target nor the
// temporary file is there: the backup may then hold the only copy. A target
// missing otherwise is one the owner removed, and stays removed.
//
// The record holds the identity (device and inode) of the folder it was made
// in, and is settled only there. A folder that cannot be reached now (a
// drive not mounted yet, a root renamed for a moment), or another folder at
// its name (another clone, another drive mounted at the same place), keeps
// the record for a later start, and the start names the hidden files; only a
// folder on the way that is a link or no folder drops it, as nothing reached
// that way is what the replacement made.
//
// Records live in one folder, one "<id>.json" each; a staged "<id>.json.new"
// never committed means its replacement never created a file, or (beside
// its record) never moved the target aside.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/core_error.h"
#include "protocol/env.h"

namespace kelvra {

struct ReplacementRecord {
    std::string id;         // 32 lower-case hexadecimal digits
    std::string root;       // the canonical workspace root
    std::string folder;     // the canonical folder of the target, inside `root`
    std::string name;       // the target's name in `folder`
    std::string oldSha256;  // what the backup names: the replaced content
    std::uint64_t oldBytes = 0;
    std::string newSha256;  // what the temporary file holds once whole
    std::uint64_t newBytes = 0;
    // The Core renamed the target to the backup name (no hard links): until
    // the commit, the backup holds the only copy of the target. Written, and
    // flushed, before that rename.
    bool movedAside = false;
    // The identity of `folder` when the replacement opened it; a record
    // stored before it was kept has none, and is settled by name.
    struct FolderIdentity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FolderIdentity&) const = default;
    };
    std::optional<FolderIdentity> folderIdentity;

    bool operator==(const ReplacementRecord&) const = default;
};

// ".{name}.kelvra-ai-{id}.new" and ".{name}.kelvra-ai-{id}.bak", `name` the
// target's file name made valid UTF-8.
std::string replacement_temp_name(std::string_view name, std::string_view id);
std::string replacement_backup_name(std::string_view name, std::string_view id);

// The record's stored text, and the reader of a stored text: anything that
// is not a whole, well-formed record (its folder inside its root, its name
// one component) is an error.
std::string replacement_record_text(const ReplacementRecord& record);
[[nodiscard]] TextResult<ReplacementRecord> parse_replacement_record(std::string_view text);

using ReplacementNote = std::function<void(const std::string&)>;

enum class RecordFlush {
    kNow,    // durable when the write returns
    kLater,  // bytes on their way to the disk; durable with `flush_replacement_record`
    // Bytes durable when the write returns, and the entry with the next
    // flush of the folder, which the caller makes: never an entry on disk
    // without its bytes.
    kBytes,
};

// Writes "<records>/<id>.json", creating `records` when missing; a record
// already there is replaced in one step.
[[nodiscard]] TextResult<void> write_replacement_record(Env& env, const std::string& records,
                                                        const ReplacementRecord& record,
                                                        RecordFlush flush = RecordFlush::kNow);

// Flushes a record written with RecordFlush::kLater, and then its folder.
[[nodiscard]] TextResult<void> flush_replacement_record(Env& env, const std::string& records,
                                                        const std::string& id);

// Removes whatever of the record's hidden files is still the Core's, puts a
// target the Core moved aside back, flushes the folder, and then removes the
// record. Answers whether the record is gone; it stays when the folder
// cannot be reached now (a root not mounted yet, say). What is left alone is
// handed to `note`.
[[nodiscard]] TextResult<bool> settle_replacement_record(Env& env, const std::string& records,
                                                         const ReplacementRecord& record,
                                                         const ReplacementNote& note);

// The record's entry once its replacement ended with nothing left behind;
// not flushed, as a record that comes back only names files that are gone.
void drop_replacement_record(Env& env, const std::string& records, const std::string& id);

// At start: settles every record in `records`, removes records that were
// staged but never committed, and names what it did in `note`. A record that
// cannot be read is moved aside and named. Anything but a folder at
// `records` (a file, a FIFO, a link) is moved aside, named, and a fresh
// folder made; only a folder that cannot be listed is an error.
[[nodiscard]] TextResult<void> settle_replacement_records(Env& env, const std::string& records,
                                                          const ReplacementNote& note);

// The same in a folder that holds other entries besides records and that its
// owner keeps (a store whose flushes make the records' entries durable):
// only what is named as a record is read or removed, and nothing is moved
// aside.
[[nodiscard]] TextResult<void> settle_replacement_records_in(Env& env, const std::string& records,
                                                             const ReplacementNote& note);

}  // namespace kelvra
