/*
 * Converts a checkpoint manifest between its struct and JSON, checks its values, and writes or
 * hashes the files on disk. Both JSON forms start from material_json, so the hashed bytes and the
 * stored document agree on fields and order. Reading takes two steps: parse_checkpoint_manifest
 * settles presence, type and width, then validate_checkpoint_manifest judges the values, and a
 * caller needs both. Neither compares the evidence hash with the material; for that the caller
 * recomputes it with compute_checkpoint_evidence. No state is kept between calls, and failures
 * come back as values carrying a message.
 */
#include "checkpoint/checkpoint_manifest.h"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <set>

#include "protocol/crypto.h"
#include "protocol/saturating.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

// Compares plain ranges, so the locale plays no part and the bytes of a multi-byte UTF-8 character
// fail whether char is signed or not.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_identifier_char(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

// ordered_json keeps insertion order, so the order of these assignments is the order that gets
// hashed. Moving, renaming or adding a field changes the evidence hash of checkpoints already
// stored. The evidence hash itself is left out, since it cannot cover itself.
nlohmann::ordered_json material_json(const CheckpointManifestMaterial& material) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const SnapshotFileRecord& record : material.files) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["relativePath"] = record.relativePath;
        entry["blobName"] = record.blobName;
        entry["bytes"] = record.bytes;
        entry["sha256"] = record.sha256;
        files.push_back(std::move(entry));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["schemaVersion"] = material.schemaVersion;
    out["checkpointId"] = material.checkpointId;
    out["kind"] = kContentSnapshotKind;
    out["taskId"] = material.taskId;
    out["taskRevision"] = material.taskRevision;
    out["grantId"] = material.grantId;
    out["grantRevision"] = material.grantRevision;
    out["createdUnix"] = material.createdUnix;
    out["totalBytes"] = material.totalBytes;
    out["files"] = std::move(files);
    return out;
}

// These two lists serve the repeated-key rule of the parser; presence is enforced by the member
// reads there. A new field has to be added in both places, or a repeat of it would be tolerated.
constexpr std::array<std::string_view, 11> kManifestKeys = {
    "schemaVersion", "checkpointId", "kind",       "taskId", "taskRevision", "grantId",
    "grantRevision", "createdUnix",  "totalBytes", "files",  "evidenceHash"};
constexpr std::array<std::string_view, 4> kRecordKeys = {"relativePath", "blobName", "bytes",
                                                         "sha256"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& keys, const std::string& key) {
    for (std::string_view k : keys) {
        if (k == key) return true;
    }
    return false;
}

// The pointer leads into `object`, so it is valid only while the parsed document lives. `where` is
// appended to the message and is empty for top-level fields.
TextResult<const nlohmann::json*> member(const nlohmann::json& object, std::string_view key,
                                         std::string_view where) {
    auto found = object.find(std::string(key));
    if (found == object.end()) {
        return text_error("missing field \"" + std::string(key) + "\"" + std::string(where));
    }
    return &*found;
}

TextResult<std::string> string_member(const nlohmann::json& object, std::string_view key,
                                      std::string_view where = "") {
    auto value = member(object, key, where);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return text_error("field \"" + std::string(key) + "\" must be a string" +
                          std::string(where));
    }
    return (*value)->get<std::string>();
}

// The type is tested before the value is taken, because get would throw on a string and wrap a
// negative number. The message says 32 bits for UINT32_MAX and 64 for any other `max`.
TextResult<uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key,
                                     uint64_t max, std::string_view where = "") {
    auto value = member(object, key, where);
    if (!value) return std::unexpected(value.error());
    if (!is_unsigned_integer(**value) || (*value)->get<uint64_t>() > max) {
        return text_error("field \"" + std::string(key) + "\" must be a non-negative integer of " +
                          (max == UINT32_MAX ? "32" : "64") + " bits" + std::string(where));
    }
    return (*value)->get<uint64_t>();
}

}  // namespace

// The length is measured after trimming, so 128 allowed characters with spaces around them pass.
// The answer is the trimmed copy; `text` itself stays as it was.
TextResult<std::string> validate_checkpoint_identifier(std::string_view text,
                                                       std::string_view name) {
    std::string trimmed = trim_unicode(text);
    if (trimmed.empty() || trimmed.size() > kCheckpointMaxIdentifierBytes) {
        return text_error(std::string(name) + " must contain between 1 and 128 characters");
    }
    for (char c : trimmed) {
        if (!is_identifier_char(c)) {
            return text_error(std::string(name) + " contains unsafe characters");
        }
    }
    return trimmed;
}

TextResult<void> validate_checkpoint_revision(uint64_t value, std::string_view name) {
    if (value == 0) return text_error(std::string(name) + " must be greater than zero");
    return {};
}

// Digests are compared as text elsewhere, so one spelling is required: 32 bytes at two digits each
// make 64, and upper case is refused.
TextResult<void> validate_sha256_digest(std::string_view text, std::string_view name) {
    if (!is_lower_hex(text, 64)) {
        return text_error(std::string(name) + " must be a lowercase SHA-256 digest");
    }
    return {};
}

// 35 is the 3 bytes of the prefix plus 32 digits. The id becomes a folder name under the root, and
// this alphabet leaves no room for a slash or a dot.
TextResult<void> validate_checkpoint_id(std::string_view text) {
    if (text.size() != 35 || text.substr(0, 3) != "cp-")
        return text_error("checkpointId is invalid");
    for (char c : text.substr(3)) {
        if (!is_hex_digit(c)) return text_error("checkpointId is invalid");
    }
    return {};
}

TextResult<void> validate_blob_name(std::string_view text) {
    // The length test must come first: substr(8) throws on a view shorter than 8 bytes. 12 is
    // eight digits plus the four bytes of the suffix.
    if (text.size() != 12 || text.substr(8) != ".bin") {
        return text_error("checkpoint blob name is invalid");
    }
    for (char c : text.substr(0, 8)) {
        if (!is_ascii_digit(c)) return text_error("checkpoint blob name is invalid");
    }
    return {};
}

// Splits at slashes and rebuilds the path from the components worth keeping. For example "a//./b/"
// yields "a", "", ".", "b" and "", and comes out as "a/b". The length limit applies to the trimmed
// input, before anything collapses.
TextResult<std::string> normalize_checkpoint_relative_path(std::string_view text) {
    const std::string trimmed = trim_unicode(text);
    if (trimmed.empty() || trimmed.size() > kCheckpointMaxRelativePathBytes) {
        return text_error("checkpoint relative path is empty or too long");
    }
    if (trimmed.front() == '/') return text_error("checkpoint relative path must not be absolute");
    if (trimmed.find('\\') != std::string::npos) {
        return text_error("checkpoint relative path must not contain a backslash");
    }
    std::string out;
    std::size_t start = 0;
    // With <= a trailing slash gives one last empty component: for "a/" start reaches 2, the size,
    // and that component is skipped. Then start becomes 3 and the loop ends.
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find('/', start);
        if (end == std::string::npos) end = trimmed.size();
        const std::string_view component(trimmed.data() + start, end - start);
        // Advanced before the checks, because the continue below would otherwise look at the same
        // component for ever.
        start = end + 1;
        if (component.empty() || component == ".") continue;  // repeated separators collapse
        // Refused rather than resolved, so even "a/../b", which stays inside the folder, is an
        // error.
        if (component == "..")
            return text_error("checkpoint relative path contains unsafe traversal");
        if (!is_valid_utf8(component)) return text_error("checkpoint relative path is not UTF-8");
        // NUL is valid UTF-8 and passes the check above, but a C path ends at it, so the system
        // would open a shorter name than the one recorded.
        if (component.find('\0') != std::string_view::npos) {
            return text_error("checkpoint relative path contains a NUL byte");
        }
        if (!out.empty()) out += '/';
        out += component;
    }
    if (out.empty()) return text_error("checkpoint relative path has no file component");
    return out;
}

// Checks the single fields first, then the records one by one, then the total against their sum.
// The first failure is returned, so later fields may be wrong too.
TextResult<void> validate_manifest_material(const CheckpointManifestMaterial& material) {
    if (material.schemaVersion != 1) return text_error("unsupported checkpoint schema");
    if (auto id = validate_checkpoint_id(material.checkpointId); !id) return id;
    // This validator answers a string, so its error has to be wrapped again for a void result; the
    // ones that answer void can be returned as they are.
    if (auto id = validate_checkpoint_identifier(material.taskId, "taskId"); !id) {
        return std::unexpected(id.error());
    }
    if (auto rev = validate_checkpoint_revision(material.taskRevision, "taskRevision"); !rev) {
        return rev;
    }
    if (auto id = validate_checkpoint_identifier(material.grantId, "grantId"); !id) {
        return std::unexpected(id.error());
    }
    if (auto rev = validate_checkpoint_revision(material.grantRevision, "grantRevision"); !rev) {
        return rev;
    }
    if (material.createdUnix == 0) return text_error("checkpoint createdUnix must be non-zero");
    if (material.files.empty() || material.files.size() > kCheckpointMaxFiles) {
        return text_error("checkpoint manifest contains an invalid file count");
    }
    if (material.totalBytes > kCheckpointMaxTotalBytes) {
        return text_error("checkpoint manifest exceeds the 32 MiB safety limit");
    }
    // Both sets hold views into the strings of material.files, which must not change or move while
    // the sets are in use.
    std::set<std::string_view> paths;
    std::set<std::string_view> blobs;
    uint64_t sum = 0;
    for (const SnapshotFileRecord& record : material.files) {
        auto normalized = normalize_checkpoint_relative_path(record.relativePath);
        if (!normalized) return std::unexpected(normalized.error());
        // A stored path must already be in normal form. Otherwise "a/b" and "a//b" would pass the
        // duplicate check below as two paths while naming the same file.
        if (*normalized != record.relativePath) {
            return text_error("checkpoint manifest relative path is not normalized");
        }
        if (!paths.insert(record.relativePath).second) {
            return text_error("checkpoint manifest contains duplicate relative paths");
        }
        if (auto blob = validate_blob_name(record.blobName); !blob) return blob;
        if (!blobs.insert(record.blobName).second) {
            return text_error("checkpoint manifest contains duplicate blob names");
        }
        if (record.bytes > kCheckpointMaxFileBytes) {
            return text_error("checkpoint manifest contains an oversized file");
        }
        if (auto digest = validate_sha256_digest(record.sha256, "checkpoint file sha256");
            !digest) {
            return digest;
        }
        // The limit on totalBytes above also bounds this sum through the equality below: five
        // files of 8 MiB give 40 MiB, which no total accepted under 32 MiB can match.
        sum = sat::add(sum, record.bytes);
    }
    if (material.totalBytes != sum) {
        return text_error("checkpoint manifest totalBytes is inconsistent");
    }
    return {};
}

// Checks the form of the evidence hash, not whether it belongs to the material. verify_checkpoint
// makes that comparison.
TextResult<void> validate_checkpoint_manifest(const CheckpointManifest& manifest) {
    if (auto material = validate_manifest_material(manifest.material); !material) return material;
    return validate_sha256_digest(manifest.evidenceHash, "checkpoint evidenceHash");
}

// Position 7 gives "00000007.bin". The width is a minimum, so a position of nine digits would give
// a name that validate_blob_name refuses; the limit of 128 files stays far below that. The longest
// 64-bit number needs 20 digits, 4 for the suffix and a NUL, which fits in 32.
std::string checkpoint_blob_name(std::size_t position) {
    char name[32];
    std::snprintf(name, sizeof name, "%08zu.bin", position);
    return name;
}

std::string checkpoint_evidence_bytes(const CheckpointManifestMaterial& material) {
    return dump_compact(material_json(material));
}

TextResult<std::string> compute_checkpoint_evidence(const CheckpointManifestMaterial& material) {
    // The dump never throws (ill-formed UTF-8 would be replaced, and validated
    // material holds none), so the writer-failure text has no path to it.
    return sha256_hex(checkpoint_evidence_bytes(material));
}

std::string checkpoint_manifest_document(const CheckpointManifest& manifest) {
    nlohmann::ordered_json document = material_json(manifest.material);
    // Added after the material, which puts it last in the document and keeps it outside the hashed
    // bytes.
    document["evidenceHash"] = manifest.evidenceHash;
    return dump_pretty(document);
}

// Settles the shape only. Ids, paths, digests, limits and sums are still unchecked in the answer,
// so it goes to validate_checkpoint_manifest before use.
TextResult<CheckpointManifest> parse_checkpoint_manifest(std::string_view document) {
    StrictJsonOptions options;
    // A repeated known field is refused; repeats among keys the document
    // does not define are tolerated like the keys themselves.
    options.repeated_key = [](const JsonKeyPlace& place, const std::string& key) {
        // Keys of the root object sit at depth 1 and keys of a file record at depth 3, with the
        // files array as the level between them.
        const bool known = (place.depth == 1 && is_one_of(kManifestKeys, key)) ||
                           (place.depth == 3 && is_one_of(kRecordKeys, key));
        return known ? RepeatedKey::kRefused : RepeatedKey::kKept;
    };
    auto parsed = parse_strict_json(document, options);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json& root = *parsed;
    if (!root.is_object()) return text_error("manifest must be a JSON object");

    CheckpointManifest out;
    CheckpointManifestMaterial& m = out.material;
    // The limit matches the 32-bit field: 4294967296 is refused here, where a plain assignment
    // would turn it into 0.
    TRY_SET(m.schemaVersion, unsigned_member(root, "schemaVersion", UINT32_MAX));
    TRY_SET(m.checkpointId, string_member(root, "checkpointId"));
    // Checked and then dropped: the struct has no such field, and material_json writes the
    // constant back.
    std::string kind;
    TRY_SET(kind, string_member(root, "kind"));
    if (kind != kContentSnapshotKind) return text_error("field \"kind\" must be CONTENT_SNAPSHOT");
    TRY_SET(m.taskId, string_member(root, "taskId"));
    TRY_SET(m.taskRevision, unsigned_member(root, "taskRevision", UINT64_MAX));
    TRY_SET(m.grantId, string_member(root, "grantId"));
    TRY_SET(m.grantRevision, unsigned_member(root, "grantRevision", UINT64_MAX));
    TRY_SET(m.createdUnix, unsigned_member(root, "createdUnix", UINT64_MAX));
    TRY_SET(m.totalBytes, unsigned_member(root, "totalBytes", UINT64_MAX));
    const nlohmann::json* files = nullptr;
    TRY_SET(files, member(root, "files", ""));
    if (!files->is_array()) return text_error("field \"files\" must be an array");
    for (std::size_t i = 0; i < files->size(); ++i) {
        const nlohmann::json& entry = (*files)[i];
        // Tells the records apart in messages, as in: missing field "bytes" in files[2].
        const std::string where = " in files[" + std::to_string(i) + "]";
        if (!entry.is_object()) return text_error("file record must be an object" + where);
        SnapshotFileRecord record;
        TRY_SET(record.relativePath, string_member(entry, "relativePath", where));
        TRY_SET(record.blobName, string_member(entry, "blobName", where));
        TRY_SET(record.bytes, unsigned_member(entry, "bytes", UINT64_MAX, where));
        TRY_SET(record.sha256, string_member(entry, "sha256", where));
        m.files.push_back(std::move(record));
    }
    TRY_SET(out.evidenceHash, string_member(root, "evidenceHash"));
    return out;
}

TextResult<void> write_checkpoint_manifest(Env& env, const std::string& path,
                                           const CheckpointManifest& manifest, FileFlush flush) {
    const std::string document = checkpoint_manifest_document(manifest);
    if (document.size() > kCheckpointMaxManifestBytes) {
        return text_error("checkpoint manifest exceeds the 1 MiB safety limit");
    }
    // With O_EXCL an existing name fails, even a dangling link, so an earlier manifest is not
    // overwritten. A failure after this point leaves the new file in place, and removing it is up
    // to the caller.
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd)
        return text_error("cannot create checkpoint manifest: " + system_error_text(fd.error()));
    // Starts as success. Errors are stored instead of returned at once, so that control reaches
    // the close below.
    TextResult<void> result;
    if (auto written = write_all(env, *fd, document); !written) {
        result =
            text_error("cannot write checkpoint manifest: " + system_error_text(written.error()));
    } else if (flush == FileFlush::kNow) {
        if (auto synced = env.fsync(*fd); !synced) {
            result = text_error("cannot flush checkpoint manifest: " +
                                system_error_text(synced.error()));
        }
    }
    // The close stands first in the condition so that it runs on every path; swapping the operands
    // would leak the descriptor after a failed write. Its error is reported only when nothing
    // failed before, which keeps the first cause in the message.
    if (auto closed = env.close(*fd); !closed && result) {
        result =
            text_error("cannot write checkpoint manifest: " + system_error_text(closed.error()));
    }
    return result;
}

// O_NONBLOCK matters for a FIFO at this path: opening it without a writer would hang, while this
// way the open returns and the regular-file check can refuse it.
SysResult<int> open_checkpoint_blob(Env& env, const std::string& path) {
    return env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

TextResult<std::string> hash_checkpoint_blob(Env& env, const std::string& path, uint64_t limit) {
    return hash_checkpoint_opened(env, open_checkpoint_blob(env, path), limit);
}

// Takes the result of the open, so a failed open gets its message here and callers can pass it
// straight on.
TextResult<std::string> hash_checkpoint_opened(Env& env, SysResult<int> fd, uint64_t limit) {
    if (!fd) return text_error("cannot open checkpoint blob: " + system_error_text(fd.error()));
    FdCloser closer{env, *fd};
    // Asks about the open descriptor, not the path, so the file judged is the one that gets read
    // even if the name is replaced meanwhile.
    auto st = env.fstat(*fd);
    if (!st) return text_error("cannot open checkpoint blob: " + system_error_text(st.error()));
    if (!S_ISREG(st->st_mode)) return text_error("cannot open checkpoint blob: not a regular file");
    // Without the special case UINT64_MAX + 1 would wrap to 0, and the loop would hash nothing.
    // With a limit of 10 the cap is 11, so a file grown to 15 bytes is hashed over 11 and does not
    // match its 10-byte digest.
    const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    std::array<char, kCheckpointChunkBytes> buffer;  // see capture_checkpoint_file
    Sha256 hash;
    uint64_t total = 0;
    while (total < cap) {
        // Keeps the last read within the cap: at a limit of 70000, after a full chunk of 65536,
        // 4465 bytes remain to be asked for. Short reads are fine, since the total grows by what
        // arrived.
        const std::size_t want =
            static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), cap - total));
        auto n = env.read(*fd, buffer.data(), want);
        if (!n) return text_error("cannot read checkpoint blob: " + system_error_text(n.error()));
        if (*n == 0) break;
        hash.update(std::string_view(buffer.data(), *n));
        total += *n;
    }
    return hash.finish_hex();
}

std::string checkpoint_join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // An empty folder gives the bare name, not "/name", which would be an absolute path.
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace kelvra
