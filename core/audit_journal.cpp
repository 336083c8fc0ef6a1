#include "core/audit_journal.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "core/core_log.h"
#include "protocol/crypto.h"
#include "protocol/saturating.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

std::string system_text(const char* prefix, int error_number) {
    return std::string(prefix) + system_error_text(error_number);
}

// Opens a file of the journal without following a link and without waiting
// on a FIFO; anything but a regular file is refused with a text naming it.
TextResult<int> open_journal_file(Env& env, const std::string& path, int flags,
                                  std::string_view failure) {
    const std::string prefix = std::string(failure) + ": " + path;
    auto fd = env.open(path, flags | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!fd) {
        // ELOOP: a link; EISDIR: a folder; ENXIO: a FIFO or device nobody reads.
        if (fd.error() == ELOOP || fd.error() == EISDIR || fd.error() == ENXIO)
            return text_error(prefix + " is not a regular file");
        return text_error(prefix + ": " + system_error_text(fd.error()));
    }
    auto st = env.fstat(*fd);
    if (!st || !S_ISREG(st->st_mode)) {
        (void)env.close(*fd);
        if (!st) return text_error(prefix + ": " + system_error_text(st.error()));
        return text_error(prefix + " is not a regular file");
    }
    return *fd;
}

// Hashing and comparing one verified line, with buffers reused across lines.
class ChainVerifier {
  public:
    TextResult<void> check_line(std::string_view line, AuditJournal& journal,
                                const std::string& sealed_name) {
        uint64_t& records = journal.records;
        std::string& head = journal.headHash;
        const uint64_t expected = sat::add(journal.firstSequence, records);
        // The journal's own lines take the fast path; anything it does not
        // vouch for is read the general way below, which names the fault.
        if (read_canonical_audit_line(line, canonical_) && canonical_.sequence == expected &&
            canonical_.previousHash == head && records <= kAuditMaxRecords - 1 &&
            hasher_.material_matches(canonical_.material, canonical_.recordHash)) {
            head.assign(canonical_.recordHash);
            ++records;
            return {};
        }
        if (auto parsed = parse_audit_record_into(line, record_); !parsed) {
            return text_error("invalid audit record: " + parsed.error());
        }
        if (auto valid = validate_audit_material(record_.material); !valid) return valid;
        if (record_.material.sequence != expected) {
            return text_error("audit sequence mismatch: expected " + std::to_string(expected) +
                              ", found " + std::to_string(record_.material.sequence));
        }
        if (record_.material.previousHash != head) {
            if (records == 0 && !sealed_name.empty())
                return text_error("audit journal does not continue the sealed journal " +
                                  sealed_name);
            return text_error("audit hash chain previousHash mismatch");
        }
        material_.clear();
        append_audit_material_members(material_, record_.material);
        material_ += '}';
        if (sha256_hex(material_) != record_.recordHash)
            return text_error("audit record hash mismatch");
        if (records > kAuditMaxRecords - 1)
            return text_error("audit journal exceeds the record-count safety limit");
        head = record_.recordHash;
        ++records;
        return {};
    }

  private:
    CanonicalAuditLine canonical_;
    AuditRecordHasher hasher_;
    AuditRecord record_;
    std::string material_;
};

// ---- unfinished appends ------------------------------------------------------
//
// A process killed inside write(2) can leave part of a line: the kernel copies
// a write page by page and stops between pages when a fatal signal is
// pending. Such a line was never flushed, so never acknowledged. Before each
// append the journal notes its size in "<journal>.pending" and removes the
// note once the line is flushed (or cut back).
//
// A start trusts the note only when it fits that story exactly: the noted
// offset is the start of a line (offset 0 or just after a line feed), the
// file holds bytes after it, and none of them is a line feed, so they are
// the one unfinished last line. Only then are those bytes cut, and first
// kept in "<journal>.torn-<offset>" beside the journal. Any other note is
// stale (a complete line after it was acknowledged; an offset inside a line
// would cut acknowledged records): it is removed and the journal is judged as
// it stands. A torn line without a fitting note still refuses the start.

constexpr std::string_view kTagAuditRecovery = "AUDIT_RECOVERY";

std::string pending_path_for(const std::string& path) {
    return path + ".pending";
}

TextResult<void> write_pending_note(Env& env, const std::string& path, uint64_t size) {
    auto fd = open_journal_file(env, pending_path_for(path), O_WRONLY | O_CREAT | O_TRUNC,
                                "cannot append audit record");
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all(env, *fd, std::to_string(size));
    auto closed = env.close(*fd);
    if (written && !closed) written = std::unexpected(closed.error());
    if (!written) return text_error(system_text("cannot append audit record: ", written.error()));
    return {};
}

// Moves a note that is not a regular file out of the way: a folder cannot be
// unlinked and must not block every later append.
SysResult<void> remove_odd_note(Env& env, const std::string& pending, bool is_dir) {
    if (!is_dir) return env.unlink(pending);
    for (int i = 1; i < 1000; ++i) {
        const std::string aside = pending + ".stale-" + std::to_string(i);
        if (env.lstat(aside)) continue;
        return env.rename(pending, aside);
    }
    return std::unexpected(EEXIST);
}

// Writes the cut bytes to a new file beside the journal, durably, and
// answers its path.
TextResult<std::string> keep_cut_bytes(Env& env, const std::string& path, uint64_t offset,
                                       std::string_view bytes) {
    const std::string base = path + ".torn-" + std::to_string(offset);
    for (int i = 1; i < 1000; ++i) {
        const std::string kept = i == 1 ? base : base + "-" + std::to_string(i);
        auto fd = env.open(kept, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (!fd) {
            if (fd.error() == EEXIST) continue;
            return text_error("cannot keep unfinished audit line in " + kept + ": " +
                              system_error_text(fd.error()));
        }
        auto done = write_all(env, *fd, bytes);
        if (done) done = env.fsync(*fd);
        (void)env.close(*fd);
        if (done) done = fsync_dir(env, parent_dir(path));
        if (!done) {
            return text_error("cannot keep unfinished audit line in " + kept + ": " +
                              system_error_text(done.error()));
        }
        return kept;
    }
    return text_error("cannot keep unfinished audit line in " + base + ": " +
                      system_error_text(EEXIST));
}

void drop_note(Env& env, const std::string& path, const std::string& why) {
    log_event(env, kTagAuditRecovery, "stale audit size note removed: " + why);
    (void)env.unlink(pending_path_for(path));
    (void)fsync_dir(env, parent_dir(path));
}

TextResult<void> recover_unfinished_append(Env& env, const std::string& path) {
    const std::string pending = pending_path_for(path);
    auto note_stat = env.lstat(pending);
    if (!note_stat) {
        if (note_stat.error() == ENOENT) return {};
        return text_error("cannot read audit size note " + pending + ": " +
                          system_error_text(note_stat.error()));
    }
    if (!S_ISREG(note_stat->st_mode)) {
        auto removed = remove_odd_note(env, pending, S_ISDIR(note_stat->st_mode));
        if (!removed) {
            return text_error("cannot remove audit size note " + pending +
                              " (not a regular file): " + system_error_text(removed.error()));
        }
        (void)fsync_dir(env, parent_dir(path));
        log_event(env, kTagAuditRecovery,
                  "stale audit size note removed: " + pending + " was not a regular file");
        return {};
    }
    auto note = read_regular_file(env, pending, 64);
    uint64_t noted = 0;
    bool valid = false;
    if (note && !note->empty()) {
        auto [end, ec] = std::from_chars(note->data(), note->data() + note->size(), noted);
        valid = ec == std::errc() && end == note->data() + note->size();
    }
    if (!valid) {
        drop_note(env, path, "unreadable note");
        return {};
    }

    auto fd = open_journal_file(env, path, O_RDWR, "cannot recover unfinished audit append");
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer{env, *fd};
    auto st = env.fstat(*fd);
    if (!st) {
        return text_error("cannot recover unfinished audit append: " + path + ": " +
                          system_error_text(st.error()));
    }
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    const std::string facts =
        "offset " + std::to_string(noted) + ", journal " + std::to_string(size) + " bytes";
    // Only an unfinished last line can fit: at most one line's bytes after
    // the offset.
    if (noted >= size || size - noted > kAuditMaxLineBytes) {
        drop_note(env, path, facts);
        return {};
    }
    // Read up to the end, remembering the byte before the offset and the
    // bytes after it.
    std::string tail;
    char before_offset = '\n';
    uint64_t position = 0;
    char buffer[kReadBufferBytes];
    for (;;) {
        auto n = env.read(*fd, buffer, sizeof buffer);
        if (!n) {
            return text_error("cannot recover unfinished audit append: " + path + ": " +
                              system_error_text(n.error()));
        }
        if (*n == 0) break;
        const uint64_t chunk_end = position + *n;
        if (noted > 0 && noted - 1 >= position && noted - 1 < chunk_end)
            before_offset = buffer[noted - 1 - position];
        if (chunk_end > noted) {
            const uint64_t from = noted > position ? noted - position : 0;
            tail.append(buffer + from, static_cast<std::size_t>(*n - from));
            if (tail.size() > kAuditMaxLineBytes) break;  // grew meanwhile: not ours
        }
        position = chunk_end;
    }
    if (before_offset != '\n' || tail.empty() || tail.size() > kAuditMaxLineBytes ||
        tail.find('\n') != std::string::npos) {
        drop_note(env, path, facts);
        return {};
    }
    auto kept = keep_cut_bytes(env, path, noted, tail);
    if (!kept) return std::unexpected(kept.error());
    auto cut = env.ftruncate(*fd, noted);
    if (cut) cut = env.fsync(*fd);
    if (!cut) {
        return text_error("cannot recover unfinished audit append: " + path + ": " +
                          system_error_text(cut.error()));
    }
    log_event(env, kTagAuditRecovery,
              "unfinished audit line cut at offset " + std::to_string(noted) + " (" +
                  std::to_string(tail.size()) + " bytes kept in " + *kept + ")");
    (void)env.unlink(pending);
    (void)fsync_dir(env, parent_dir(path));
    return {};
}

// ---- sealed journals -------------------------------------------------------------

constexpr std::string_view kTagAuditSealed = "AUDIT_SEALED";
constexpr std::string_view kTagAuditReserve = "AUDIT_RESERVE";
constexpr std::string_view kJournalExtension = ".jsonl";

// "<folder>/<stem>" of the live journal, where sealed names start.
std::string journal_stem(const std::string& path) {
    if (path.ends_with(kJournalExtension))
        return path.substr(0, path.size() - kJournalExtension.size());
    return path;
}

std::string sealed_path_for(const std::string& path, uint64_t first, uint64_t last) {
    return journal_stem(path) + "." + std::to_string(first) + "-" + std::to_string(last) +
           std::string(kJournalExtension);
}

struct SealedLink {
    std::string path;
    uint64_t first = 0;
    uint64_t last = 0;
    std::string head;
};

bool parse_decimal(std::string_view text, uint64_t& value) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The sealed journal with the highest range beside the live one, if any.
TextResult<std::optional<SealedLink>> find_last_sealed(Env& env, const std::string& path) {
    const std::string folder = parent_dir(path);
    const std::string stem = journal_stem(path);
    const std::string prefix = stem.substr(stem.find_last_of('/') + 1) + ".";
    auto names = env.list_dir(folder);
    if (!names) {
        return text_error("cannot list audit folder " + folder + ": " +
                          system_error_text(names.error()));
    }
    std::optional<SealedLink> best;
    for (const std::string& entry : *names) {
        std::string_view name(entry);
        if (name.size() <= prefix.size() + kJournalExtension.size() || !name.starts_with(prefix) ||
            !name.ends_with(kJournalExtension))
            continue;
        name.remove_prefix(prefix.size());
        name.remove_suffix(kJournalExtension.size());
        const auto dash = name.find('-');
        if (dash == std::string_view::npos) continue;
        uint64_t first = 0;
        uint64_t last = 0;
        if (!parse_decimal(name.substr(0, dash), first) ||
            !parse_decimal(name.substr(dash + 1), last) || first == 0 || last < first)
            continue;
        if (!best || last > best->last) best = SealedLink{{}, first, last, {}};
    }
    if (best) best->path = sealed_path_for(path, best->first, best->last);
    return best;
}

// Reads the sealed journal's last record (the file was verified whole when
// it was sealed) and checks it against its name: its hash is the link the
// live journal must continue.
TextResult<void> read_sealed_head(Env& env, SealedLink& link) {
    const std::string damaged = "sealed audit journal " + link.path + " is damaged: ";
    auto fd = open_journal_file(env, link.path, O_RDONLY, "cannot read sealed audit journal");
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer{env, *fd};
    std::string line;
    std::string last;
    char buffer[kReadBufferBytes];
    uint64_t total = 0;
    for (;;) {
        auto n = env.read(*fd, buffer, sizeof buffer);
        if (!n) return text_error(damaged + system_error_text(n.error()));
        if (*n == 0) break;
        total = sat::add(total, *n);
        if (total > kAuditMaxFileBytes)
            return text_error(damaged + "it exceeds the 32 MiB safety limit");
        std::string_view chunk(buffer, *n);
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline;
            if (line.size() + take > kAuditMaxLineBytes)
                return text_error(damaged + "a record exceeds the 16 KiB line limit");
            line.append(chunk.data(), take);
            if (newline == std::string_view::npos) break;
            chunk.remove_prefix(take + 1);
            last.swap(line);
            line.clear();
        }
    }
    if (!line.empty()) return text_error(damaged + "it has a torn trailing record");
    if (!last.empty() && last.back() == '\r') last.pop_back();
    auto record = parse_audit_record(last);
    if (!record) return text_error(damaged + "invalid audit record: " + record.error());
    if (auto valid = validate_audit_material(record->material); !valid)
        return text_error(damaged + valid.error());
    if (sha256_hex(audit_material_json(record->material)) != record->recordHash)
        return text_error(damaged + "audit record hash mismatch");
    if (record->material.sequence != link.last) {
        return text_error(damaged + "its last sequence is " +
                          std::to_string(record->material.sequence));
    }
    link.head = record->recordHash;
    return {};
}

// The line `event` would be appended as at `now`. Refused before anything is
// written: an event that is not valid, a zero timestamp, a journal at its
// record-count limit, a record that would not read back as valid (a sequence
// that ran out, a previous hash that is not a digest), a hash that cannot be
// computed, and a line past the 16 KiB limit.
TextResult<std::string> build_line(const AuditJournal& journal, AuditEvent event, uint64_t now,
                                   std::string* record_hash) {
    if (auto valid = validate_audit_event(event); !valid) return std::unexpected(valid.error());
    if (now == 0) return text_error("audit timestamp must be non-zero");
    if (journal.records >= kAuditMaxRecords)
        return text_error("audit journal reached the record-count safety limit");

    AuditRecord record;
    record.material.schemaVersion = 1;
    record.material.sequence = sat::add(journal.firstSequence, journal.records);
    record.material.timestampUnix = now;
    record.material.event = std::move(event);
    record.material.previousHash = journal.headHash;
    if (auto valid = validate_audit_material(record.material); !valid)
        return std::unexpected(valid.error());
    auto hash = hash_audit_record(record.material);
    if (!hash) return std::unexpected(hash.error());
    record.recordHash = *hash;
    std::string line = audit_record_json(record);
    if (line.size() > kAuditMaxLineBytes - 1)
        return text_error("audit record exceeds the 16 KiB line limit");
    line += '\n';
    if (record_hash != nullptr) *record_hash = std::move(record.recordHash);
    return line;
}

}  // namespace

TextResult<AuditJournal> open_audit_journal(const std::string& path, Env& env) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return text_error("audit journal path has no parent");
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    const bool parent_existed = env.lstat(parent).has_value();
    if (auto made = create_dirs(env, parent); !made)
        return text_error(system_text("cannot create audit directory: ", made.error()));
    // A folder made here holds the journal; its own entry must be durable too.
    if (!parent_existed) {
        if (auto synced = fsync_dir(env, parent_dir(parent)); !synced)
            return text_error(system_text("cannot create audit directory: ", synced.error()));
    }

    const bool existed = env.lstat(path).has_value();
    {
        auto fd = open_journal_file(env, path, O_WRONLY | O_APPEND | O_CREAT,
                                    "cannot create audit journal");
        if (!fd) return std::unexpected(fd.error());
        (void)env.close(*fd);
        // A new journal's name must be durable before its first record is
        // acknowledged, or a power cut could take the record with the name.
        if (!existed) {
            if (auto synced = fsync_dir(env, parent); !synced)
                return text_error(system_text("cannot create audit journal: ", synced.error()));
        }
    }
    if (auto recovered = recover_unfinished_append(env, path); !recovered) {
        return std::unexpected(recovered.error());
    }
    auto st = env.stat(path);
    if (!st) return text_error(system_text("cannot stat audit journal: ", st.error()));
    if (static_cast<uint64_t>(st->st_size) > kAuditMaxFileBytes) {
        return text_error("audit journal exceeds the 32 MiB safety limit");
    }

    auto fd = open_journal_file(env, path, O_RDONLY, "cannot read audit journal");
    if (!fd) return std::unexpected(fd.error());
    FdCloser closer{env, *fd};

    AuditJournal journal;
    journal.path = path;
    journal.env = &env;
    auto sealed = find_last_sealed(env, path);
    if (!sealed) return std::unexpected(sealed.error());
    std::string sealed_name;
    if (*sealed) {
        SealedLink& link = **sealed;
        if (auto head = read_sealed_head(env, link); !head) return std::unexpected(head.error());
        journal.firstSequence = sat::increment(link.last);
        journal.headHash = link.head;
        sealed_name = link.path;
    }
    ChainVerifier verifier;
    std::string line;
    line.reserve(kAuditMaxLineBytes + 1);
    char buffer[kReadBufferBytes];
    uint64_t total = 0;
    auto finish_line = [&]() -> TextResult<void> {
        std::string_view view(line);
        view.remove_suffix(1);  // the line feed
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        if (view.empty()) return text_error("audit journal contains an empty record");
        return verifier.check_line(view, journal, sealed_name);
    };
    for (;;) {
        auto n = env.read(*fd, buffer, sizeof buffer);
        if (!n) return text_error(system_text("cannot scan audit journal: ", n.error()));
        if (*n == 0) break;
        total = sat::add(total, *n);
        // The file may have grown since it was measured; the limit holds for
        // what is actually read.
        if (total > kAuditMaxFileBytes)
            return text_error("audit journal exceeds the 32 MiB safety limit");
        std::string_view chunk(buffer, *n);
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
            if (line.size() + take > kAuditMaxLineBytes) {
                return text_error("audit record exceeds the 16 KiB line limit");
            }
            line.append(chunk.data(), take);
            chunk.remove_prefix(take);
            if (newline == std::string_view::npos) break;
            if (auto checked = finish_line(); !checked) return std::unexpected(checked.error());
            line.clear();
        }
    }
    if (!line.empty()) return text_error("audit journal has a torn trailing record");
    journal.bytes = total;
    return journal;
}

TextResult<AuditStatus> append_audit_record(AuditJournal& journal, AuditEvent event, uint64_t now) {
    std::string record_hash;
    auto built = build_line(journal, std::move(event), now, &record_hash);
    if (!built) return std::unexpected(built.error());
    const std::string& line = *built;

    if (journal.refusal) return text_error(*journal.refusal);

    Env& env = *journal.env;
    uint64_t size = 0;
    if (auto st = env.stat(journal.path)) size = static_cast<uint64_t>(st->st_size);
    const uint64_t after = sat::add(size, line.size());
    if (after > kAuditMaxFileBytes)
        return text_error("audit journal reached the 32 MiB safety limit");

    auto fd = open_journal_file(env, journal.path, O_WRONLY | O_APPEND | O_CREAT,
                                "cannot open audit journal for append");
    if (!fd) return std::unexpected(fd.error());
    // The size before this line, from the open file itself: the point to cut
    // back to when the line cannot be made durable.
    auto before = env.fstat(*fd);
    if (!before) {
        (void)env.close(*fd);
        return text_error(system_text("cannot append audit record: ", before.error()));
    }
    const uint64_t before_size = static_cast<uint64_t>(before->st_size);
    if (auto noted = write_pending_note(env, journal.path, before_size); !noted) {
        (void)env.close(*fd);
        return std::unexpected(noted.error());
    }
    env.crash_point("audit.noted");
    std::string failure;
    if (auto written = write_all(env, *fd, line); !written) {
        failure = system_text("cannot append audit record: ", written.error());
    } else if (auto flushed = env.fsync(*fd); !flushed) {
        failure = system_text("cannot flush audit record: ", flushed.error());
    }
    if (!failure.empty()) {
        // Leave no partial or unflushed line behind: the next record would
        // otherwise follow it, and the next start would refuse the journal.
        auto restored = env.ftruncate(*fd, before_size);
        if (restored) restored = env.fsync(*fd);
        (void)env.close(*fd);
        if (restored) {
            (void)env.unlink(pending_path_for(journal.path));
        } else {
            // The note stays, so the next start cuts the line away.
            journal.refusal = failure;
        }
        return text_error(failure);
    }
    env.crash_point("audit.flushed");
    (void)env.close(*fd);
    (void)env.unlink(pending_path_for(journal.path));

    journal.records = sat::increment(journal.records);
    journal.headHash = std::move(record_hash);
    journal.bytes = sat::add(before_size, line.size());
    return audit_status(journal);
}

TextResult<void> seal_audit_journal_when_full(AuditJournal& journal, const AuditEvent& next,
                                              uint64_t now) {
    if (journal.records == 0 || journal.refusal) return {};
    if (journal.records < kAuditMaxRecords) {
        auto line = build_line(journal, next, now, nullptr);
        // Other refusals of the record are the append's to answer.
        if (!line || sat::add(journal.bytes, line->size()) <= kAuditMaxFileBytes) return {};
    }
    Env& env = *journal.env;
    const uint64_t first = journal.firstSequence;
    const uint64_t last = sat::add(first, journal.records - 1);
    const std::string sealed = sealed_path_for(journal.path, first, last);
    const std::string folder = parent_dir(journal.path);
    if (env.lstat(sealed)) return text_error("cannot seal audit journal: " + sealed + " exists");
    if (auto moved = env.rename(journal.path, sealed); !moved) {
        return text_error("cannot seal audit journal as " + sealed + ": " +
                          system_error_text(moved.error()));
    }
    // Once the sealed name is durable, a crash before the new journal exists
    // is safe: the next start creates it and continues from the sealed head.
    if (auto synced = fsync_dir(env, folder); !synced)
        return text_error(system_text("cannot seal audit journal: ", synced.error()));
    auto fd = open_journal_file(env, journal.path, O_WRONLY | O_CREAT | O_EXCL,
                                "cannot create audit journal");
    if (!fd) return std::unexpected(fd.error());
    (void)env.close(*fd);
    if (auto synced = fsync_dir(env, folder); !synced)
        return text_error(system_text("cannot create audit journal: ", synced.error()));
    journal.firstSequence = sat::increment(last);
    journal.records = 0;
    journal.bytes = 0;
    log_event(env, kTagAuditSealed,
              "full audit journal sealed as " + sealed + "; records " + std::to_string(first) +
                  " to " + std::to_string(last) + ", the live journal continues its chain");
    return {};
}

uint64_t OncePerSecond::admit(uint64_t now) {
    count_only();
    if (writtenUnix == now) return 0;
    writtenUnix = now;
    return take_unwritten();
}

void OncePerSecond::count_only() {
    unwritten = sat::increment(unwritten);
}

uint64_t OncePerSecond::take_unwritten() {
    return std::exchange(unwritten, 0);
}

bool refused_authentication_journaled(AuditJournal& journal) {
    const bool in_reserve = journal.bytes > kAuditMaxFileBytes - kAuditOwnerReserveBytes ||
                            journal.records > kAuditMaxRecords - kAuditOwnerReserveRecords;
    if (in_reserve && !journal.reserveLogged) {
        journal.reserveLogged = true;
        log_event(*journal.env, kTagAuditReserve,
                  "audit journal within its owner reserve: refused authentications are "
                  "logged as AUTH_DENIED but no longer journaled");
    }
    return !in_reserve;
}

AuditStatus audit_status(const AuditJournal& journal) {
    AuditStatus status;
    status.records = journal.records;
    status.headHash = journal.headHash;
    if (journal.refusal) {
        status.verified = false;
        status.refusal = journal.refusal;
    }
    return status;
}

nlohmann::json audit_status_to_value(const AuditStatus& status) {
    nlohmann::json value = nlohmann::json::object();
    value["headHash"] = status.headHash;
    value["records"] = status.records;
    value["schemaVersion"] = status.schemaVersion;
    value["verified"] = status.verified;
    if (status.refusal) {
        value["appendsRefused"] = true;
        value["refusal"] = *status.refusal;
    }
    return value;
}

}  // namespace kelvra
