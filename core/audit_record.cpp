/*
 * Turns audit records into their journal lines, reads lines back and checks their hashes. One
 * writer fixes the key order, so the hashed text and the stored line share the same bytes up to
 * the end of `previousHash`. Lines are read at three levels: a canonical reader that only checks
 * bytes and points into the line, a plain reader that fills a record directly, and a strict reader
 * that takes the widest form and words the errors. The last two check shape only; the value rules
 * are a separate validation step. Writer, field tables and canonical reader must change together.
 */
#include "core/audit_record.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "protocol/crypto.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

// None of these characters needs escaping in JSON, so a checked value appears in the line byte for
// byte. `make_classes` repeats this set for the canonical reader; the two must stay equal, or one
// path would accept a record the other refuses.
bool is_safe_char(unsigned char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
           ch == '-' || ch == '.' || ch == ':' || ch == '_';
}

bool is_digest(std::string_view text) {
    return is_lower_hex(text, 64);
}

// The limit counts bytes. The error names the key and the rule but leaves the offending value out
// of the message.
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
// The order is fixed twice over: `write_material` writes the digests in this order, so it is part
// of the hashed bytes, and `digest_slot` finds an entry by its distance from `kOperationSha256`.
// Moving an entry would change the hash of existing records and make the readers fill the wrong
// member.
constexpr std::array<std::pair<const char*, DigestMember>, 6> kDigestFields{{
    {"operationSha256", &AuditEvent::operationSha256},
    {"capabilitySha256", &AuditEvent::capabilitySha256},
    {"pluginSha256", &AuditEvent::pluginSha256},
    {"grantSha256", &AuditEvent::grantSha256},
    {"taskSha256", &AuditEvent::taskSha256},
    {"evidenceSha256", &AuditEvent::evidenceSha256},
}};

// ---- writing ----------------------------------------------------------------

void append_number(std::string& out, uint64_t value) {
    char buffer[24];
    // The largest 64-bit value has 20 digits, so 24 bytes are enough for any input and the error
    // code can be ignored.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

// Leaves the object open, without its closing brace: `audit_material_json` closes it at once for
// hashing, while `audit_record_json` first adds `recordHash`. Any change to the keys, their order
// or the spacing changes the hash of records already stored, and must be matched in
// `read_canonical_audit_line`.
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
    // The name comes from a fixed set of plain words, so it is written inside literal quotes
    // without going through the JSON escaper.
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
            // An absent digest is still written, as null, so the key list and its order are the
            // same for every record.
            out += "null";
        }
    }
    out += ",\"previousHash\":";
    append_json_string(out, m.previousHash);
}

// ---- reading ----------------------------------------------------------------

enum FieldIndex : int {
    // The values serve as indexes into `kFieldNames` and as bit positions in the plain reader's
    // `seen` mask. The six digests must stay together and in the order of `kDigestFields`, because
    // code runs over the range from `kOperationSha256` to `kEvidenceSha256`. With sixteen keys the
    // mask fits well within 32 bits.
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

// Listed in the order of `FieldIndex`; a name out of place would send its value to another field.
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

// The index must be one of the six digest keys, since nothing is checked here. For example
// `kPluginSha256` is 10 and `kOperationSha256` is 8, so entry 2 of `kDigestFields` is chosen,
// which is `pluginSha256`.
std::optional<std::string>* digest_slot(AuditEvent& event, int index) {
    return &(event.*(kDigestFields[static_cast<std::size_t>(index - kOperationSha256)].second));
}

// Covers the keys that hold a required string. Numbers, the decision and the digests answer null,
// and the callers use the result without a check, so they must sort those out first; a new string
// key needs its own case here.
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
            // Escapes, control characters and bytes outside ASCII go to the full reader, so what
            // is left between the quotes is the value itself and can be taken without decoding.
            if (ch < 0x20 || ch >= 0x7F || ch == '\\') return false;
            ++p;
        }
        if (p >= end) return false;
        value = std::string_view(start, static_cast<std::size_t>(p - start));
        ++p;
        return true;
    };

    // One bit for each key already read, used to catch duplicates and, at the end, missing keys.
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
        // An unknown key is not an error by the reading rules; the full reader looks up only the
        // names it needs and so passes over it.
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
            // No digits covers a sign or a quoted number, and a leading zero is not valid JSON:
            // `0` passes here, `007` does not. Zero itself is refused later, by
            // `validate_audit_material`.
            if (digits == 0 || (digits > 1 && *start == '0')) return false;
            if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
            uint64_t value = 0;
            auto [stop, ec] = std::from_chars(start, p, value);
            // A run of digits beyond 64 bits, such as 18446744073709551616, is reported as out of
            // range here instead of wrapping around.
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
            // Only four bytes are compared; something like `nullx` is caught below, where a comma
            // or closing brace must follow the value.
            if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
                p += 4;
                slot->reset();
            } else {
                std::string_view value;
                if (!read_plain_string(value)) return false;
                // Assigning into a string that is already there keeps its buffer, which saves an
                // allocation when one record is reused from line to line.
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
            // The next round must start with a key, so a comma directly before the closing brace
            // is refused.
            continue;
        }
        if (*p != '}') return false;
        ++p;
        break;
    }
    skip_space();
    // Only white space may follow the object; a second value on the same line is refused.
    if (p != end) return false;
    // Every key but the six digests is required.
    constexpr uint32_t kDigestBits =
        ((1u << (kEvidenceSha256 + 1)) - 1) & ~((1u << kOperationSha256) - 1);
    // The digests are indexes 8 to 13, which gives the bits 0x3F00; taken out of all sixteen bits,
    // 0xFFFF, that leaves 0xC0FF as the required keys.
    constexpr uint32_t kRequired = ((1u << kFieldCount) - 1) & ~kDigestBits;
    if ((seen & kRequired) != kRequired) return false;
    for (int i = kOperationSha256; i <= kEvidenceSha256; ++i) {
        // The record may still hold the digests of the line read before it. Without this reset, a
        // key missing here would keep the earlier value and the recomputed hash would be wrong.
        if (!(seen & (1u << i))) digest_slot(out.material.event, i)->reset();
    }
    return true;
}

// Builds a fresh record and checks the keys in the fixed field order, whatever their order in the
// line, so with several faults the error names the first one in that order.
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
        // A negative number or a fraction is stored by the JSON library as another number type and
        // fails the first test, so the value is read only when it really is unsigned.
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
        // A missing digest and an explicit null mean the same: the member stays empty in the fresh
        // record. Both are therefore hashed as null.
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

// Tries the plain reader first and falls back to the strict one, whose message is the only error a
// caller sees. After an error `out` may hold a mix of this line and the one before and must not be
// used.
TextResult<void> parse_record_into(std::string_view line, AuditRecord& out) {
    if (parse_plain_record(line, out)) return {};
    auto full = parse_full_record(line);
    if (!full) return std::unexpected(full.error());
    out = std::move(*full);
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
    // Reached only by a value outside the enumeration, which a cast can produce; the function then
    // still returns a name.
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
    // An absent subject gives an absent digest, written as null, while a subject that is present
    // but empty is still hashed. The journal therefore holds digests of the subjects, not their
    // text.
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

// Checks one record by itself: whether its sequence and `previousHash` follow the record before
// it, and whether `recordHash` matches, is left to the caller. The strict and plain readers do not
// apply these rules.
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

// Hashes the text written anew from the fields, not the line that was read, so key order and white
// space in a line have no effect on the result.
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

TextResult<void> parse_audit_record_into(std::string_view line, AuditRecord& out) {
    return parse_record_into(line, out);
}

void append_audit_material_members(std::string& out, const AuditHashMaterial& material) {
    write_material(out, material);
}

namespace {

// Byte classes for the canonical reader, one table lookup per byte.
enum : unsigned char { kSafeByte = 1, kHexByte = 2 };

// Built at compile time. A byte can be in both classes: `a` and `7` are safe and hexadecimal, `g`
// and `A` are only safe, since digests must be in lower case.
constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> table{};
    for (int ch = 0; ch < 256; ++ch) {
        const bool digit = ch >= '0' && ch <= '9';
        const bool lower = ch >= 'a' && ch <= 'z';
        const bool upper = ch >= 'A' && ch <= 'Z';
        if (digit || lower || upper || ch == '-' || ch == '.' || ch == ':' || ch == '_')
            table[static_cast<std::size_t>(ch)] |= kSafeByte;
        if (digit || (ch >= 'a' && ch <= 'f')) table[static_cast<std::size_t>(ch)] |= kHexByte;
    }
    return table;
}
constexpr std::array<unsigned char, 256> kByteClass = make_classes();

// A cursor over one line, which must outlive the reader. `literal` and `digest` leave the position
// alone when they fail, so another form can be tried at the same place; `positive` and `safe_text`
// may have moved it, so after their failure the line has to be given up.
class CanonicalReader {
  public:
    explicit CanonicalReader(std::string_view line)
        : p_(line.data()), end_(line.data() + line.size()) {}

    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() ||
            std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }
    // A non-zero integer without leading zeros that fits 64 bits.
    bool positive(uint64_t& value) {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        // A first digit of zero rules out both zero itself and leading zeros, so each accepted
        // number has just one spelling, the one `append_number` writes.
        if (p_ == start || *start == '0') return false;
        auto [stop, ec] = std::from_chars(start, p_, value);
        return ec == std::errc() && stop == p_;
    }
    // Safe text of 1 to `limit` bytes in quotes.
    bool safe_text(std::size_t limit) {
        if (p_ >= end_ || *p_ != '"') return false;
        const char* start = ++p_;
        while (p_ < end_ && (kByteClass[static_cast<unsigned char>(*p_)] & kSafeByte)) ++p_;
        const auto length = static_cast<std::size_t>(p_ - start);
        if (length == 0 || length > limit || p_ >= end_ || *p_ != '"') return false;
        ++p_;
        return true;
    }
    bool digest(std::string_view& value) {
        // 64 digits and two quotes make 66 bytes. The length is tested first, so the closing quote
        // at offset 65 and the digits between can be read without passing the end.
        if (end_ - p_ < 66 || *p_ != '"' || p_[65] != '"') return false;
        for (int i = 1; i <= 64; ++i) {
            if (!(kByteClass[static_cast<unsigned char>(p_[i])] & kHexByte)) return false;
        }
        value = std::string_view(p_ + 1, 64);
        p_ += 66;
        return true;
    }
    bool digest_or_null() {
        if (literal("null")) return true;
        std::string_view ignored;
        return digest(ignored);
    }
    const char* position() const { return p_; }
    bool at_end() const { return p_ == end_; }

  private:
    const char* p_;
    const char* const end_;
};

}  // namespace

// Follows `write_material` key by key, with the limits of `validate_audit_event` built in. The
// views in `out` point into `line` and are valid only as long as its bytes are; after a false
// answer some of them may already be set. The hash and the chain are not checked here, only their
// form.
bool read_canonical_audit_line(std::string_view line, CanonicalAuditLine& out) {
    CanonicalReader in(line);
    uint64_t timestamp = 0;
    // The version is part of the literal, comma included, so version 10 does not pass as version
    // 1. The timestamp is read only to check its form and is then dropped.
    if (!in.literal("{\"schemaVersion\":1,\"sequence\":") || !in.positive(out.sequence) ||
        !in.literal(",\"timestampUnix\":") || !in.positive(timestamp) ||
        !in.literal(",\"eventType\":") || !in.safe_text(64) || !in.literal(",\"operationId\":") ||
        !in.safe_text(128) || !in.literal(",\"component\":") || !in.safe_text(64) ||
        !in.literal(",\"decision\":\""))
        return false;
    // The opening quote was taken with the key, so each choice ends with the closing quote; that
    // stops a longer word from matching by its beginning.
    if (!in.literal("ALLOW\"") && !in.literal("DENY\"") && !in.literal("RECORD\"")) return false;
    if (!in.literal(",\"reasonCode\":") || !in.safe_text(96)) return false;
    static constexpr std::string_view kDigestKeys[] = {
        ",\"operationSha256\":", ",\"capabilitySha256\":", ",\"pluginSha256\":",
        ",\"grantSha256\":",     ",\"taskSha256\":",       ",\"evidenceSha256\":"};
    for (std::string_view key : kDigestKeys) {
        if (!in.literal(key) || !in.digest_or_null()) return false;
    }
    if (!in.literal(",\"previousHash\":") || !in.digest(out.previousHash)) return false;
    // Taken before the comma that leads to `recordHash`, so the material ends with the closing
    // quote of `previousHash`, just where `write_material` stops.
    const char* material_end = in.position();
    if (!in.literal(",\"recordHash\":") || !in.digest(out.recordHash) || !in.literal("}") ||
        !in.at_end())
        return false;
    out.material =
        std::string_view(line.data(), static_cast<std::size_t>(material_end - line.data()));
    return true;
}

// The algorithm is fetched once, since a fetch for every record would repeat the provider lookup.
// Either pointer may be null after a failure; the constructor does not report it, and
// `material_matches` then answers false.
AuditRecordHasher::AuditRecordHasher()
    : ctx_(EVP_MD_CTX_new()), md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}

AuditRecordHasher::~AuditRecordHasher() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    EVP_MD_free(static_cast<EVP_MD*>(md_));
}

// False means a mismatch or a failure of the hash library alike, so a record never counts as
// matching when its hash could not be computed. Each call starts the shared context afresh, so one
// object must not be used from two threads at once.
bool AuditRecordHasher::material_matches(std::string_view material, std::string_view expected_hex) {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ctx == nullptr || md_ == nullptr || expected_hex.size() != 64 ||
        EVP_DigestInit_ex2(ctx, static_cast<EVP_MD*>(md_), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, material.data(), material.size()) != 1 ||
        EVP_DigestUpdate(ctx, "}", 1) != 1 || EVP_DigestFinal_ex(ctx, digest, &length) != 1 ||
        length != 32)
        return false;
    static constexpr char kHexDigits[] = "0123456789abcdef";
    // Compares digit by digit instead of building a string: a byte 0xAF must appear as `a` then
    // `f`. Upper-case digits do not match.
    for (unsigned int i = 0; i < 32; ++i) {
        if (expected_hex[2 * i] != kHexDigits[digest[i] >> 4] ||
            expected_hex[2 * i + 1] != kHexDigits[digest[i] & 0x0F])
            return false;
    }
    return true;
}

}  // namespace kelvra
