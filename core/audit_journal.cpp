#include "core/audit_journal.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "protocol/crypto.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

bool is_safe_char(unsigned char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
           ch == '-' || ch == '.' || ch == ':' || ch == '_';
}

bool is_digest(std::string_view text) {
    return is_lower_hex(text, 64);
}

TextResult<void> check_safe_text(std::string_view key, std::string_view value, std::size_t limit) {
    if (value.empty() || value.size() > limit) {
        return text_error(std::string(key) + " must contain between 1 and " +
                          std::to_string(limit) + " characters");
    }
    for (unsigned char ch : value) {
        if (!is_safe_char(ch)) return text_error(std::string(key) + " contains unsafe characters");
    }
    return {};
}

// ---- the eleven event fields, described once ---------------------------------

using DigestMember = std::optional<std::string> AuditEvent::*;
constexpr std::array<std::pair<const char*, DigestMember>, 6> kDigestFields{{
    {"operationSha256", &AuditEvent::operationSha256},
    {"capabilitySha256", &AuditEvent::capabilitySha256},
    {"pluginSha256", &AuditEvent::pluginSha256},
    {"grantSha256", &AuditEvent::grantSha256},
    {"taskSha256", &AuditEvent::taskSha256},
    {"evidenceSha256", &AuditEvent::evidenceSha256},
}};

// ---- writing ----------------------------------------------------------------

void append_json_string(std::string& out, std::string_view value) {
    bool plain = true;
    for (unsigned char ch : value) {
        if (ch < 0x20 || ch >= 0x7F || ch == '"' || ch == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    out += dump_compact(nlohmann::json(std::string(value)));
}

void append_number(std::string& out, uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

void write_material(std::string& out, const AuditHashMaterial& m) {
    out += "{\"schemaVersion\":";
    append_number(out, m.schemaVersion);
    out += ",\"sequence\":";
    append_number(out, m.sequence);
    out += ",\"timestampUnix\":";
    append_number(out, m.timestampUnix);
    out += ",\"eventType\":";
    append_json_string(out, m.event.eventType);
    out += ",\"operationId\":";
    append_json_string(out, m.event.operationId);
    out += ",\"component\":";
    append_json_string(out, m.event.component);
    out += ",\"decision\":\"";
    out += audit_decision_name(m.event.decision);
    out += "\",\"reasonCode\":";
    append_json_string(out, m.event.reasonCode);
    for (const auto& [key, member] : kDigestFields) {
        out += ",\"";
        out += key;
        out += "\":";
        const auto& digest = m.event.*member;
        if (digest) {
            append_json_string(out, *digest);
        } else {
            out += "null";
        }
    }
    out += ",\"previousHash\":";
    append_json_string(out, m.previousHash);
}

// ---- reading ----------------------------------------------------------------

enum FieldIndex : int {
    kSchemaVersion,
    kSequence,
    kTimestampUnix,
    kEventType,
    kOperationId,
    kComponent,
    kDecision,
    kReasonCode,
    kOperationSha256,
    kCapabilitySha256,
    kPluginSha256,
    kGrantSha256,
    kTaskSha256,
    kEvidenceSha256,
    kPreviousHash,
    kRecordHash,
    kFieldCount
};

constexpr std::array<const char*, kFieldCount> kFieldNames{
    "schemaVersion",   "sequence",         "timestampUnix", "eventType",
    "operationId",     "component",        "decision",      "reasonCode",
    "operationSha256", "capabilitySha256", "pluginSha256",  "grantSha256",
    "taskSha256",      "evidenceSha256",   "previousHash",  "recordHash"};

int field_index(std::string_view key) {
    for (int i = 0; i < kFieldCount; ++i) {
        if (key == kFieldNames[i]) return i;
    }
    return -1;
}

std::optional<std::string>* digest_slot(AuditEvent& event, int index) {
    return &(event.*(kDigestFields[static_cast<std::size_t>(index - kOperationSha256)].second));
}

std::string* string_slot(AuditRecord& r, int index) {
    switch (index) {
        case kEventType:
            return &r.material.event.eventType;
        case kOperationId:
            return &r.material.event.operationId;
        case kComponent:
            return &r.material.event.component;
        case kReasonCode:
            return &r.material.event.reasonCode;
        case kPreviousHash:
            return &r.material.previousHash;
        case kRecordHash:
            return &r.recordHash;
        default:
            return nullptr;
    }
}

std::optional<AuditDecision> decision_from(std::string_view name) {
    if (name == "ALLOW") return AuditDecision::kAllow;
    if (name == "DENY") return AuditDecision::kDeny;
    if (name == "RECORD") return AuditDecision::kRecord;
    return std::nullopt;
}

bool is_json_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// The journal's own lines are plain: known keys only, strings of printable
// ASCII without escapes, plain decimal integers. This reader takes exactly
// such lines without building a JSON tree and answers false for anything
// else, which then goes to the full strict reader. Both must agree wherever
// this one answers true.
bool parse_plain_record(std::string_view line, AuditRecord& out) {
    const char* p = line.data();
    const char* const end = p + line.size();
    auto skip_space = [&] {
        while (p < end && is_json_space(*p)) ++p;
    };
    auto read_plain_string = [&](std::string_view& value) {
        if (p >= end || *p != '"') return false;
        const char* start = ++p;
        while (p < end && *p != '"') {
            const auto ch = static_cast<unsigned char>(*p);
            if (ch < 0x20 || ch >= 0x7F || ch == '\\') return false;
            ++p;
        }
        if (p >= end) return false;
        value = std::string_view(start, static_cast<std::size_t>(p - start));
        ++p;
        return true;
    };

    uint32_t seen = 0;
    skip_space();
    if (p >= end || *p != '{') return false;
    ++p;
    skip_space();
    if (p < end && *p == '}')
        return false;  // empty object: let the full reader name the missing key
    for (;;) {
        std::string_view key;
        if (!read_plain_string(key)) return false;
        const int index = field_index(key);
        if (index < 0) return false;
        if (seen & (1u << index)) return false;
        seen |= 1u << index;
        skip_space();
        if (p >= end || *p != ':') return false;
        ++p;
        skip_space();
        if (index == kSchemaVersion || index == kSequence || index == kTimestampUnix) {
            const char* start = p;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            const std::size_t digits = static_cast<std::size_t>(p - start);
            if (digits == 0 || (digits > 1 && *start == '0')) return false;
            if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
            uint64_t value = 0;
            auto [stop, ec] = std::from_chars(start, p, value);
            if (ec != std::errc() || stop != p) return false;
            if (index == kSchemaVersion) {
                if (value > std::numeric_limits<uint32_t>::max()) return false;
                out.material.schemaVersion = static_cast<uint32_t>(value);
            } else if (index == kSequence) {
                out.material.sequence = value;
            } else {
                out.material.timestampUnix = value;
            }
        } else if (index >= kOperationSha256 && index <= kEvidenceSha256) {
            auto* slot = digest_slot(out.material.event, index);
            if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
                p += 4;
                slot->reset();
            } else {
                std::string_view value;
                if (!read_plain_string(value)) return false;
                if (slot->has_value()) {
                    (*slot)->assign(value);
                } else {
                    slot->emplace(value);
                }
            }
        } else if (index == kDecision) {
            std::string_view value;
            if (!read_plain_string(value)) return false;
            auto decision = decision_from(value);
            if (!decision) return false;
            out.material.event.decision = *decision;
        } else {
            std::string_view value;
            if (!read_plain_string(value)) return false;
            string_slot(out, index)->assign(value);
        }
        skip_space();
        if (p >= end) return false;
        if (*p == ',') {
            ++p;
            skip_space();
            continue;
        }
        if (*p != '}') return false;
        ++p;
        break;
    }
    skip_space();
    if (p != end) return false;
    // Every key but the six digests is required.
    constexpr uint32_t kDigestBits =
        ((1u << (kEvidenceSha256 + 1)) - 1) & ~((1u << kOperationSha256) - 1);
    constexpr uint32_t kRequired = ((1u << kFieldCount) - 1) & ~kDigestBits;
    if ((seen & kRequired) != kRequired) return false;
    for (int i = kOperationSha256; i <= kEvidenceSha256; ++i) {
        if (!(seen & (1u << i))) digest_slot(out.material.event, i)->reset();
    }
    return true;
}

TextResult<AuditRecord> parse_full_record(std::string_view line) {
    auto parsed = parse_strict_json(line);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json& doc = *parsed;
    if (!doc.is_object()) return text_error("an audit record must be a JSON object");
    AuditRecord record;
    auto required = [&](int index) -> TextResult<const nlohmann::json*> {
        auto it = doc.find(kFieldNames[index]);
        if (it == doc.end())
            return text_error(std::string("missing key \"") + kFieldNames[index] + "\"");
        return &*it;
    };
    auto unsigned_field = [&](int index, uint64_t max) -> TextResult<uint64_t> {
        auto v = required(index);
        if (!v) return std::unexpected(v.error());
        if (!(*v)->is_number_unsigned() || (*v)->get<uint64_t>() > max) {
            return text_error(
                std::string("key \"") + kFieldNames[index] + "\" must be an unsigned " +
                (max == std::numeric_limits<uint32_t>::max() ? "32" : "64") + "-bit integer");
        }
        return (*v)->get<uint64_t>();
    };
    auto string_field = [&](int index) -> TextResult<std::string> {
        auto v = required(index);
        if (!v) return std::unexpected(v.error());
        if (!(*v)->is_string())
            return text_error(std::string("key \"") + kFieldNames[index] + "\" must be a string");
        return (*v)->get<std::string>();
    };
    auto schema = unsigned_field(kSchemaVersion, std::numeric_limits<uint32_t>::max());
    if (!schema) return std::unexpected(schema.error());
    record.material.schemaVersion = static_cast<uint32_t>(*schema);
    auto sequence = unsigned_field(kSequence, std::numeric_limits<uint64_t>::max());
    if (!sequence) return std::unexpected(sequence.error());
    record.material.sequence = *sequence;
    auto timestamp = unsigned_field(kTimestampUnix, std::numeric_limits<uint64_t>::max());
    if (!timestamp) return std::unexpected(timestamp.error());
    record.material.timestampUnix = *timestamp;
    for (int index : {kEventType, kOperationId, kComponent}) {
        auto value = string_field(index);
        if (!value) return std::unexpected(value.error());
        *string_slot(record, index) = std::move(*value);
    }
    auto decision_text = string_field(kDecision);
    if (!decision_text) return std::unexpected(decision_text.error());
    auto decision = decision_from(*decision_text);
    if (!decision) return text_error("key \"decision\" must be ALLOW, DENY or RECORD");
    record.material.event.decision = *decision;
    auto reason = string_field(kReasonCode);
    if (!reason) return std::unexpected(reason.error());
    record.material.event.reasonCode = std::move(*reason);
    for (int index = kOperationSha256; index <= kEvidenceSha256; ++index) {
        auto it = doc.find(kFieldNames[index]);
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) {
            return text_error(std::string("key \"") + kFieldNames[index] +
                              "\" must be a string or null");
        }
        *digest_slot(record.material.event, index) = it->get<std::string>();
    }
    for (int index : {kPreviousHash, kRecordHash}) {
        auto value = string_field(index);
        if (!value) return std::unexpected(value.error());
        *string_slot(record, index) = std::move(*value);
    }
    return record;
}

TextResult<void> parse_record_into(std::string_view line, AuditRecord& out) {
    if (parse_plain_record(line, out)) return {};
    auto full = parse_full_record(line);
    if (!full) return std::unexpected(full.error());
    out = std::move(*full);
    return {};
}

std::string system_text(const char* prefix, int error_number) {
    return std::string(prefix) + system_error_text(error_number);
}

// Hashing and comparing one verified line, with buffers reused across lines.
class ChainVerifier {
  public:
    TextResult<void> check_line(std::string_view line, uint64_t& records, std::string& head) {
        if (auto parsed = parse_record_into(line, record_); !parsed) {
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
        write_material(material_, record_.material);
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
            ~Closer() { (void)env.close(fd); }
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

std::string_view audit_decision_name(AuditDecision decision) {
    switch (decision) {
        case AuditDecision::kAllow:
            return "ALLOW";
        case AuditDecision::kDeny:
            return "DENY";
        case AuditDecision::kRecord:
            return "RECORD";
    }
    return "RECORD";
}

AuditEvent new_audit_event(std::string_view event_type, AuditDecision decision,
                           std::string_view reason_code, std::optional<std::string_view> operation,
                           std::optional<std::string_view> capability,
                           std::optional<std::string_view> grant,
                           std::optional<std::string_view> task,
                           std::optional<std::string_view> evidence) {
    AuditEvent event;
    event.eventType = std::string(event_type);
    // A failed random source leaves the identifier empty; the append then
    // refuses the event by its own rules.
    if (auto uuid = new_uuid_v4_hyphenated()) event.operationId = "op-" + *uuid;
    event.component = "core";
    event.decision = decision;
    event.reasonCode = std::string(reason_code);
    auto digest = [](std::optional<std::string_view> subject) -> std::optional<std::string> {
        if (!subject) return std::nullopt;
        return sha256_hex(*subject);
    };
    event.operationSha256 = digest(operation);
    event.capabilitySha256 = digest(capability);
    event.pluginSha256 = sha256_hex("local-core");
    event.grantSha256 = digest(grant);
    event.taskSha256 = digest(task);
    event.evidenceSha256 = digest(evidence);
    return event;
}

TextResult<void> validate_audit_event(const AuditEvent& e) {
    if (auto r = check_safe_text("eventType", e.eventType, 64); !r) return r;
    if (auto r = check_safe_text("operationId", e.operationId, 128); !r) return r;
    if (auto r = check_safe_text("component", e.component, 64); !r) return r;
    if (auto r = check_safe_text("reasonCode", e.reasonCode, 96); !r) return r;
    for (const auto& [key, member] : kDigestFields) {
        const auto& digest = e.*member;
        if (digest && !is_digest(*digest)) {
            return text_error(std::string(key) + " must be a lowercase SHA-256 digest");
        }
    }
    return {};
}

TextResult<void> validate_audit_material(const AuditHashMaterial& m) {
    if (m.schemaVersion != 1) return text_error("unsupported audit journal schema");
    if (m.sequence == 0) return text_error("audit sequence must start at one");
    if (m.timestampUnix == 0) return text_error("audit timestamp must be non-zero");
    if (auto r = validate_audit_event(m.event); !r) return r;
    if (!is_digest(m.previousHash)) return text_error("previousHash is invalid");
    return {};
}

std::string audit_material_json(const AuditHashMaterial& material) {
    std::string out;
    out.reserve(1024);
    write_material(out, material);
    out += '}';
    return out;
}

TextResult<std::string> hash_audit_record(const AuditHashMaterial& material) {
    return sha256_hex(audit_material_json(material));
}

std::string audit_record_json(const AuditRecord& record) {
    std::string out;
    out.reserve(1100);
    write_material(out, record.material);
    out += ",\"recordHash\":";
    append_json_string(out, record.recordHash);
    out += '}';
    return out;
}

TextResult<AuditRecord> parse_audit_record(std::string_view line) {
    AuditRecord record;
    if (auto parsed = parse_record_into(line, record); !parsed)
        return std::unexpected(parsed.error());
    return record;
}

TextResult<AuditRecord> parse_audit_record_strict(std::string_view line) {
    return parse_full_record(line);
}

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
        if (auto synced = existed ? SysResult<void>{} : fsync_dir(env, parent); !synced)
            return text_error(system_text("cannot create audit journal: ", synced.error()));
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
        ~Closer() { (void)env.close(fd); }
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
        (void)env.close(*fd);
        return text_error(system_text("cannot append audit record: ", before.error()));
    }
    const uint64_t before_size = static_cast<uint64_t>(before->st_size);
    if (auto noted = write_pending_note(env, journal.path, before_size); !noted) {
        (void)env.close(*fd);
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
