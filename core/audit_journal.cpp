#include "core/audit_journal.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "protocol/crypto.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

std::string system_text(const char* prefix, int error_number) {
    return std::string(prefix) + system_error_text(error_number);
}

// Hashing and comparing one verified line, with buffers reused across lines.
class ChainVerifier {
  public:
    TextResult<void> check_line(std::string_view line, uint64_t& records, std::string& head) {
        if (auto parsed = parse_audit_record_into(line, record_); !parsed) {
            return text_error("invalid audit record: " + parsed.error());
        }
        if (auto valid = validate_audit_material(record_.material); !valid) return valid;
        if (record_.material.sequence != records + 1) {
            return text_error("audit sequence mismatch: expected " + std::to_string(records + 1) +
                              ", found " + std::to_string(record_.material.sequence));
        }
        if (record_.material.previousHash != head)
            return text_error("audit hash chain previousHash mismatch");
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
    AuditRecord record_;
    std::string material_;
};

// ---- unfinished appends ------------------------------------------------------
//
// A process killed inside write(2) can leave part of a line: the kernel copies
// a write page by page and stops between pages when a fatal signal is
// pending. Such a line was never flushed, so never acknowledged. Before each
// append the journal notes its size in "<journal>.pending" and removes the
// note once the line is flushed (or cut back). A start that finds the note
// and a journal that grew past that size without ending in a line feed cuts
// the unfinished line away. A torn line without a note is not ours and still
// refuses the start.

std::string pending_path_for(const std::string& path) {
    return path + ".pending";
}

SysResult<void> write_pending_note(Env& env, const std::string& path, uint64_t size) {
    auto fd = env.open(pending_path_for(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(fd.error());
    auto written = write_all(env, *fd, std::to_string(size));
    auto closed = env.close(*fd);
    if (!written) return written;
    return closed;
}

TextResult<void> recover_unfinished_append(Env& env, const std::string& path) {
    const std::string pending = pending_path_for(path);
    auto note = read_regular_file(env, pending, 64);
    if (!note) {
        if (note.error().kind == ReadError::kSystem && note.error().error_number == ENOENT)
            return {};
        (void)env.unlink(pending);
        return {};
    }
    uint64_t noted = 0;
    auto [end, ec] = std::from_chars(note->data(), note->data() + note->size(), noted);
    const bool valid = ec == std::errc() && end == note->data() + note->size() && !note->empty();
    if (valid) {
        auto fd = env.open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
        if (!fd)
            return text_error(system_text("cannot recover unfinished audit append: ", fd.error()));
        struct Closer {
            Env& env;
            int fd;
            ~Closer() { env.close(fd); }
        } closer{env, *fd};
        auto st = env.fstat(*fd);
        if (!st)
            return text_error(system_text("cannot recover unfinished audit append: ", st.error()));
        const uint64_t size = static_cast<uint64_t>(st->st_size);
        if (S_ISREG(st->st_mode) && size > noted &&
            size <= kAuditMaxFileBytes + kAuditMaxLineBytes) {
            char last = '\n';
            char buffer[kReadBufferBytes];
            for (;;) {
                auto n = env.read(*fd, buffer, sizeof buffer);
                if (!n)
                    return text_error(
                        system_text("cannot recover unfinished audit append: ", n.error()));
                if (*n == 0) break;
                last = buffer[*n - 1];
            }
            if (last != '\n') {
                auto cut = env.ftruncate(*fd, noted);
                if (cut) cut = env.fsync(*fd);
                if (!cut)
                    return text_error(
                        system_text("cannot recover unfinished audit append: ", cut.error()));
            }
        }
    }
    (void)env.unlink(pending);
    (void)fsync_dir(env, parent_dir(path));
    return {};
}

}  // namespace

TextResult<AuditJournal> open_audit_journal(const std::string& path, Env& env) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return text_error("audit journal path has no parent");
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (auto made = create_dirs(env, parent); !made)
        return text_error(system_text("cannot create audit directory: ", made.error()));

    const bool existed = env.lstat(path).has_value();
    {
        auto fd = env.open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
        if (!fd) return text_error(system_text("cannot create audit journal: ", fd.error()));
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

    auto fd = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return text_error(system_text("cannot read audit journal: ", fd.error()));
    struct Closer {
        Env& env;
        int fd;
        ~Closer() { env.close(fd); }
    } closer{env, *fd};
    auto opened = env.fstat(*fd);
    if (!opened) return text_error(system_text("cannot read audit journal: ", opened.error()));
    if (!S_ISREG(opened->st_mode))
        return text_error("cannot read audit journal: not a regular file");

    AuditJournal journal;
    journal.path = path;
    journal.env = &env;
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
        return verifier.check_line(view, journal.records, journal.headHash);
    };
    for (;;) {
        auto n = env.read(*fd, buffer, sizeof buffer);
        if (!n) return text_error(system_text("cannot scan audit journal: ", n.error()));
        if (*n == 0) break;
        total += *n;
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
    return journal;
}

TextResult<AuditStatus> append_audit_record(AuditJournal& journal, AuditEvent event, uint64_t now) {
    if (auto valid = validate_audit_event(event); !valid) return std::unexpected(valid.error());
    if (now == 0) return text_error("audit timestamp must be non-zero");
    if (journal.records >= kAuditMaxRecords)
        return text_error("audit journal reached the record-count safety limit");

    AuditRecord record;
    record.material.schemaVersion = 1;
    record.material.sequence = journal.records + 1;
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

    if (journal.refusal) return text_error(*journal.refusal);

    Env& env = *journal.env;
    uint64_t size = 0;
    if (auto st = env.stat(journal.path)) size = static_cast<uint64_t>(st->st_size);
    const uint64_t after = size > std::numeric_limits<uint64_t>::max() - line.size()
                               ? std::numeric_limits<uint64_t>::max()
                               : size + line.size();
    if (after > kAuditMaxFileBytes)
        return text_error("audit journal reached the 32 MiB safety limit");

    auto fd = env.open(journal.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd) return text_error(system_text("cannot open audit journal for append: ", fd.error()));
    // The size before this line, from the open file itself: the point to cut
    // back to when the line cannot be made durable.
    auto before = env.fstat(*fd);
    if (!before) {
        env.close(*fd);
        return text_error(system_text("cannot append audit record: ", before.error()));
    }
    const uint64_t before_size = static_cast<uint64_t>(before->st_size);
    if (auto noted = write_pending_note(env, journal.path, before_size); !noted) {
        env.close(*fd);
        return text_error(system_text("cannot append audit record: ", noted.error()));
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
        env.close(*fd);
        if (restored) {
            (void)env.unlink(pending_path_for(journal.path));
        } else {
            // The note stays, so the next start cuts the line away.
            journal.refusal = failure;
        }
        return text_error(failure);
    }
    env.crash_point("audit.flushed");
    env.close(*fd);
    (void)env.unlink(pending_path_for(journal.path));

    if (journal.records < std::numeric_limits<uint64_t>::max()) ++journal.records;
    journal.headHash = std::move(record.recordHash);
    return audit_status(journal);
}

AuditStatus audit_status(const AuditJournal& journal) {
    AuditStatus status;
    status.records = journal.records;
    status.headHash = journal.headHash;
    return status;
}

nlohmann::json audit_status_to_value(const AuditStatus& status) {
    nlohmann::json value = nlohmann::json::object();
    value["headHash"] = status.headHash;
    value["records"] = status.records;
    value["schemaVersion"] = status.schemaVersion;
    value["verified"] = status.verified;
    return value;
}

}  // namespace kelvra
