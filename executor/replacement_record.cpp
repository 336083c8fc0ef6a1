#include "executor/replacement_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "guard/path_walk.h"
#include "protocol/crypto.h"
#include "protocol/staged_writer.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view kRecordSuffix = ".json";
// A record names two paths and a few digests; anything longer is not one.
constexpr uint64_t kRecordReadLimit = 64 * 1024;

std::string hidden_name(std::string_view name, std::string_view id, std::string_view suffix) {
    std::string out = ".";
    out += to_valid_utf8(name);
    out += ".kelvra-ai-";
    out += id;
    out += suffix;
    return out;
}

std::string record_path(const std::string& records, const std::string& id) {
    return records + "/" + id + std::string(kRecordSuffix);
}

// Lower-case hexadecimal of exactly `digits` digits: an identifier (32) or
// a SHA-256 digest (64).
bool is_lower_hex(std::string_view id, std::size_t digits) {
    if (id.size() != digits) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string record_to_document_text(const ReplacementRecord& r) {
    Ordered doc = Ordered::object();
    doc["schemaVersion"] = 1;
    doc["id"] = r.id;
    doc["root"] = r.root;
    doc["folder"] = r.folder;
    doc["name"] = r.name;
    doc["oldSha256"] = r.oldSha256;
    doc["oldBytes"] = r.oldBytes;
    doc["newSha256"] = r.newSha256;
    doc["newBytes"] = r.newBytes;
    doc["movedAside"] = r.movedAside;
    if (r.folderIdentity) {
        doc["folderDevice"] = r.folderIdentity->device;
        doc["folderInode"] = r.folderIdentity->inode;
    }
    return dump_pretty(doc);
}

TextResult<ReplacementRecord> parse_record_text(std::string_view text) {
    auto parsed = parse_strict_ordered_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Ordered& doc = *parsed;
    // A record written before "movedAside" existed names a replacement that
    // moved nothing aside it did not also record as such: read as false. One
    // written before the folder's identity was kept has neither identity
    // field, and is settled by name.
    if (!doc.is_object() || (doc.size() != 9 && doc.size() != 10 && doc.size() != 12)) {
        return text_error("not a replacement record");
    }
    const auto text_field = [&](const char* key, std::string& out) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    const auto count_field = [&](const char* key, uint64_t& out) {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number_unsigned()) return false;
        out = it->get<uint64_t>();
        return true;
    };
    ReplacementRecord r;
    uint64_t version = 0;
    if (!count_field("schemaVersion", version) || version != 1 || !text_field("id", r.id) ||
        !text_field("root", r.root) || !text_field("folder", r.folder) ||
        !text_field("name", r.name) || !text_field("oldSha256", r.oldSha256) ||
        !count_field("oldBytes", r.oldBytes) || !text_field("newSha256", r.newSha256) ||
        !count_field("newBytes", r.newBytes)) {
        return text_error("not a replacement record");
    }
    if (doc.size() >= 10) {
        auto moved = doc.find("movedAside");
        if (moved == doc.end() || !moved->is_boolean()) {
            return text_error("not a replacement record");
        }
        r.movedAside = moved->get<bool>();
    }
    if (doc.size() == 12) {
        ReplacementRecord::FolderIdentity identity;
        if (!count_field("folderDevice", identity.device) ||
            !count_field("folderInode", identity.inode)) {
            return text_error("not a replacement record");
        }
        r.folderIdentity = identity;
    }
    const auto inside = path_components(r.folder);
    const auto outer = path_components(r.root);
    if (!is_lower_hex(r.id, 32) || !is_lower_hex(r.oldSha256, 64) ||
        !is_lower_hex(r.newSha256, 64) || r.root.empty() || r.root.front() != '/' ||
        r.folder.empty() || r.folder.front() != '/' || inside.size() < outer.size() ||
        !std::equal(outer.begin(), outer.end(), inside.begin()) || r.name.empty() ||
        r.name == "." || r.name == ".." || r.name.find('/') != std::string::npos ||
        r.name.find('\0') != std::string::npos) {
        return text_error("not a replacement record");
    }
    return r;
}

std::string entry_text(const ReplacementRecord& r, const std::string& entry) {
    return to_valid_utf8(join_path(r.folder, entry));
}

// Whether the entry still holds what the Core put there: a regular file of
// one name whose content is the recorded one, or for the temporary file one
// of one name that was never made whole. The replacement gives that file its
// whole size before it writes a byte, so it is empty (cut before that) or of
// the recorded size: sizes are what every file system keeps, where vfat and
// exFAT show one fixed mode for every file.
bool still_made_by_core(Env& env, int folder, const std::string& entry, const struct stat& st,
                        const std::string& sha256, uint64_t bytes, bool temporary) {
    if (!S_ISREG(st.st_mode)) return false;
    if (temporary && st.st_nlink != 1) return false;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (temporary) return size == 0 || size == bytes;
    if (size != bytes) return false;
    auto content = read_regular_opened(
        env, env.openat(folder, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), bytes);
    return content && sha256_hex(*content) == sha256;
}

}  // namespace

std::string replacement_record_text(const ReplacementRecord& record) {
    return record_to_document_text(record);
}

TextResult<ReplacementRecord> parse_replacement_record(std::string_view text) {
    return parse_record_text(text);
}

std::string replacement_temp_name(std::string_view name, std::string_view id) {
    return hidden_name(name, id, ".new");
}

std::string replacement_backup_name(std::string_view name, std::string_view id) {
    return hidden_name(name, id, ".bak");
}

TextResult<void> write_replacement_record(Env& env, const std::string& records,
                                          const ReplacementRecord& record, RecordFlush flush) {
    const bool missing = !path_exists(env, records);
    if (auto made = create_dirs(env, records); !made) {
        return text_error(
            file_error_text("cannot record mutation temp file: ", records, made.error()));
    }
    // A folder made now holds the record only once its own entry is on disk.
    if (missing) {
        if (auto synced = fsync_dir(env, parent_dir(records)); !synced) {
            return text_error(file_error_text(
                "cannot record mutation temp file: ", parent_dir(records), synced.error()));
        }
    }
    const std::string failed = "cannot record mutation temp file: ";
    StagedWriteOptions options;
    options.texts = {.stage_create = failed,
                     .stage_write = failed,
                     .stage_flush = failed,
                     .backup = {},
                     .commit = failed,
                     .flush = failed,
                     .moved_aside = {}};
    options.keep_backup = false;
    options.exclusive_stage = true;
    // A record flushed now must be on disk before the file it names can
    // exist; one flushed later has its bytes written ahead, so that the
    // next journal commit carries them.
    options.flush_staged = flush != RecordFlush::kLater;
    options.write_back_staged = flush == RecordFlush::kLater;
    options.flush_folder = flush == RecordFlush::kNow;
    options.crash_prefix = "replacement_record";
    std::string unflushed;
    options.note = [&unflushed](const std::string& text) { unflushed = text; };
    auto written = write_staged_document(env, record_path(records, record.id),
                                         replacement_record_text(record), options);
    if (!written) return written;
    // Written but perhaps not durable: no hidden file may rest on it.
    if (!unflushed.empty()) {
        drop_replacement_record(env, records, record.id);
        return text_error(unflushed);
    }
    return {};
}

TextResult<void> flush_replacement_record(Env& env, const std::string& records,
                                          const std::string& id) {
    const std::string path = record_path(records, id);
    const std::string failed = "cannot record mutation temp file: ";
    auto fd = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return text_error(file_error_text(failed, path, fd.error()));
    FdCloser closer{env, *fd};
    if (auto synced = env.fsync(*fd); !synced) {
        return text_error(file_error_text(failed, path, synced.error()));
    }
    if (auto synced = fsync_dir(env, records); !synced) {
        return text_error(file_error_text(failed, records, synced.error()));
    }
    return {};
}

void drop_replacement_record(Env& env, const std::string& records, const std::string& id) {
    (void)env.unlink(record_path(records, id));
}

TextResult<bool> settle_replacement_record(Env& env, const std::string& records,
                                           const ReplacementRecord& record,
                                           const ReplacementNote& note) {
    const auto say = [&](const std::string& text) {
        if (note) note(text);
    };
    const std::string temp = replacement_temp_name(record.name, record.id);
    const std::string backup = replacement_backup_name(record.name, record.id);
    auto opened = open_beneath(env, record.root, record.folder, O_RDONLY | O_DIRECTORY);
    if (!opened) {
        const int error = opened.error();
        // A link or a non-folder on the way: nothing reached that way is
        // what the replacement made, and no later start can reach more.
        if (error == ENOTDIR || error == ELOOP || error == EXDEV) {
            say("left the hidden files of replacement " + record.id + " in " +
                to_valid_utf8(record.folder) +
                " alone: a folder on the way is a link or no longer a folder beneath the "
                "workspace root");
            drop_replacement_record(env, records, record.id);
            return true;
        }
        // Missing for now (a drive not mounted yet, a root renamed for a
        // moment): the record waits for the start that reaches it again.
        if (error == ENOENT) {
            std::string text = "kept the record of replacement " + record.id + ": " +
                               to_valid_utf8(record.folder) + " cannot be reached now (" +
                               system_error_text(error) + "); a later start settles it";
            if (record.movedAside) {
                text += "; the content of " + entry_text(record, record.name) + " may be only in " +
                        entry_text(record, backup);
            }
            say(text);
            return false;
        }
        return text_error("cannot open the folder of replacement " + record.id + ": " +
                          system_error_text(error));
    }
    FdCloser closer{env, *opened};
    const int folder = *opened;
    if (record.folderIdentity) {
        auto st = env.fstat(folder);
        if (!st) {
            return text_error("cannot stat the folder of replacement " + record.id + ": " +
                              system_error_text(st.error()));
        }
        // Another folder at the name (another clone, another drive mounted
        // at the same place): nothing in it is what the replacement made,
        // and the folder it was made in may come back.
        if (static_cast<uint64_t>(st->st_dev) != record.folderIdentity->device ||
            static_cast<uint64_t>(st->st_ino) != record.folderIdentity->inode) {
            say("kept the record of replacement " + record.id + ": " +
                to_valid_utf8(record.folder) +
                " is not the folder it was made in; a later start that finds that folder "
                "settles " +
                entry_text(record, temp) + " and " + entry_text(record, backup) +
                (record.movedAside
                     ? ", which may hold the only copy of " + entry_text(record, record.name)
                     : std::string()));
            return false;
        }
    }
    bool changed = false;
    bool kept = false;  // a file of ours that could not be dealt with now
    const auto not_ours = [&](const std::string& entry) {
        say("left " + entry_text(record, entry) +
            " as it is: it is not the file the replacement made");
    };
    const auto remove = [&](const std::string& entry) {
        if (auto removed = env.unlinkat(folder, entry, 0); !removed) {
            say("cannot remove " + entry_text(record, entry) + ": " +
                system_error_text(removed.error()));
            kept = true;
            return;
        }
        say("removed " + entry_text(record, entry) + ", left by an unfinished replacement");
        changed = true;
    };
    // The entry's kind, or nothing when it is absent.
    const auto look = [&](const std::string& entry) -> TextResult<std::optional<struct stat>> {
        auto st = env.lstat_at(folder, entry);
        if (st) return *st;
        if (st.error() == ENOENT) return std::nullopt;
        return text_error("cannot stat " + entry_text(record, entry) + ": " +
                          system_error_text(st.error()));
    };

    auto temp_st = look(temp);
    if (!temp_st) return std::unexpected(temp_st.error());
    if (*temp_st) {
        if (still_made_by_core(env, folder, temp, **temp_st, record.newSha256, record.newBytes,
                               true)) {
            remove(temp);
        } else {
            not_ours(temp);
        }
    }

    auto backup_st = look(backup);
    if (!backup_st) return std::unexpected(backup_st.error());
    auto target_st = look(record.name);
    if (!target_st) return std::unexpected(target_st.error());
    if (*backup_st) {
        const struct stat& b = **backup_st;
        if (*target_st && (*target_st)->st_dev == b.st_dev && (*target_st)->st_ino == b.st_ino) {
            // The hard link the Core made: a second name of the owner's file,
            // whatever the owner has since saved into it.
            remove(backup);
        } else if (!still_made_by_core(env, folder, backup, b, record.oldSha256, record.oldBytes,
                                       false)) {
            not_ours(backup);
        } else if (*target_st) {
            // The content the replacement took away, which its checkpoint
            // holds; the target is the owner's now.
            remove(backup);
        } else if (!record.movedAside) {
            // The Core never left the target's name empty here: the owner
            // removed the file, and it stays removed.
            remove(backup);
        } else if (auto back = rename_without_replace_at(env, folder, backup, folder, record.name);
                   back) {
            // Moved aside where the file system keeps one name per file, and
            // nothing at the target's name: killed before the commit (the
            // owner may have removed the temporary file since), or the owner
            // removed what the commit put there. The two look alike, and the
            // backup may be the owner's only copy, so it goes back under the
            // target's own name.
            say("put " + entry_text(record, record.name) + " back from " +
                entry_text(record, backup));
            changed = true;
        } else {
            say("cannot put " + entry_text(record, record.name) + " back from " +
                entry_text(record, backup) + ": " + system_error_text(back.error()));
            kept = true;
        }
    }

    // The folder's entries are on disk before the record that names them
    // goes: a record lost first would leave them for good.
    if (changed) {
        if (auto synced = env.fsync(folder); !synced) {
            return text_error("cannot flush the folder of replacement " + record.id + ": " +
                              system_error_text(synced.error()));
        }
    }
    if (kept) return false;
    drop_replacement_record(env, records, record.id);
    return true;
}

TextResult<void> settle_replacement_records(Env& env, const std::string& records,
                                            const ReplacementNote& note) {
    // Anything else at the folder's name would refuse every start or every
    // replacement, and nothing would ever clear it. It is renamed aside,
    // never opened or followed, and a fresh folder takes its place.
    if (auto st = env.lstat(records); st && !S_ISDIR(st->st_mode)) {
        auto aside = move_aside(env, records);
        if (!aside) {
            return text_error(
                file_error_text("cannot move aside replacement records: ", records, aside.error()));
        }
        if (note) {
            note("replacement records " + to_valid_utf8(records) + " was not a folder; moved to " +
                 to_valid_utf8(*aside));
        }
        if (auto made = create_dirs(env, records); !made) {
            return text_error(
                file_error_text("cannot create replacement records: ", records, made.error()));
        }
        if (auto synced = fsync_dir(env, parent_dir(records)); !synced) {
            return text_error(file_error_text(
                "cannot flush replacement records: ", parent_dir(records), synced.error()));
        }
        return {};
    } else if (!st && st.error() != ENOENT) {
        return text_error(
            file_error_text("cannot list replacement records: ", records, st.error()));
    }
    return settle_replacement_records_in(env, records, note);
}

TextResult<void> settle_replacement_records_in(Env& env, const std::string& records,
                                               const ReplacementNote& note) {
    auto names = env.list_dir(records);
    if (!names) {
        if (names.error() == ENOENT) return {};
        return text_error(
            file_error_text("cannot list replacement records: ", records, names.error()));
    }
    for (const std::string& name : *names) {
        const std::string path = records + "/" + name;
        // Staged and never committed: its replacement created no file, or
        // (beside a record of the same replacement) moved nothing aside.
        if (name.ends_with(std::string(kRecordSuffix) + ".new")) {
            (void)env.unlink(path);
            continue;
        }
        if (!name.ends_with(kRecordSuffix)) continue;
        auto text = read_regular_file(env, path, kRecordReadLimit);
        TextResult<ReplacementRecord> record =
            text ? parse_replacement_record(*text)
                 : TextResult<ReplacementRecord>(
                       text_error(file_read_failure_text("", text.error(), "too large")));
        if (record && record_path(records, record->id) != path) {
            record = text_error("its name does not match its identifier");
        }
        if (!record) {
            auto aside = move_aside(env, path);
            if (note) {
                note("replacement record " + to_valid_utf8(path) + " cannot be read (" +
                     record.error() + ")" +
                     (aside ? "; moved to " + to_valid_utf8(*aside)
                            : "; cannot move it aside: " + system_error_text(aside.error())));
            }
            continue;
        }
        auto settled = settle_replacement_record(env, records, *record, note);
        if (!settled && note) note(settled.error());
    }
    return {};
}

}  // namespace kelvra
