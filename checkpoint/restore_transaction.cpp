/*
 * Keeps the on-disk record of a restore: one JSON document and a set of marker files in a
 * transaction directory, all reached through Env. Writing validates the struct, serialises it and
 * creates the file exclusively; reading runs the other way, from a bounded read through a strict
 * parse to the same validation. Both the evidence hash and the stored text start from one JSON
 * builder, so they cannot disagree about which fields exist. No state is held in memory between
 * calls. The caller must write the document before the "prepared" marker, because the marker
 * function does not look for it.
 */
#include "checkpoint/restore_transaction.h"

#include <fcntl.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "checkpoint/checkpoint_manifest.h"
#include "protocol/crypto.h"
#include "protocol/saturating.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"
#include "protocol/try.h"

namespace kelvra {
namespace {

// Consulted only by the repeated-key rule of the parser. It holds the twelve fields of
// material_json plus evidenceHash; a new field left out here would still parse, but a second copy
// of it would no longer be refused.
constexpr std::array<std::string_view, 13> kDocumentKeys = {
    "schemaVersion", "transactionId",        "sourceCheckpointId",  "safetyCheckpointId",
    "taskId",        "approvedTaskRevision", "currentTaskRevision", "grantId",
    "grantRevision", "workspaceRoot",        "relativePaths",       "createdUnix",
    "evidenceHash"};

// The only names write_restore_marker accepts. has_restore_marker does not consult this list.
constexpr std::array<std::string_view, 5> kMarkers = {
    kMarkerPrepared, kMarkerCommitting, kMarkerCommitted, kMarkerRollingBack, kMarkerRolledBack};

std::string sys(int error) {
    return system_error_text(error);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Builds every field except evidenceHash, since a hash cannot cover itself. ordered_json keeps
// insertion order, so the order of these statements is part of the hashed bytes: swapping two of
// them changes the digest, and documents already stored would then fail with a hash mismatch.
nlohmann::ordered_json material_json(const RestoreTransactionDocument& d) {
    nlohmann::ordered_json out;
    out["schemaVersion"] = d.schemaVersion;
    out["transactionId"] = d.transactionId;
    out["sourceCheckpointId"] = d.sourceCheckpointId;
    out["safetyCheckpointId"] = d.safetyCheckpointId;
    out["taskId"] = d.taskId;
    out["approvedTaskRevision"] = d.approvedTaskRevision;
    out["currentTaskRevision"] = d.currentTaskRevision;
    out["grantId"] = d.grantId;
    out["grantRevision"] = d.grantRevision;
    out["workspaceRoot"] = d.workspaceRoot;
    out["relativePaths"] = d.relativePaths;
    out["createdUnix"] = d.createdUnix;
    return out;
}

// The pointer refers into the given object and is valid only as long as that object lives. A field
// that is present but null counts as found; the type checks in the callers turn it away.
TextResult<const nlohmann::json*> member(const nlohmann::json& object, std::string_view key) {
    auto found = object.find(std::string(key));
    if (found == object.end()) return text_error("missing field \"" + std::string(key) + "\"");
    return &*found;
}

TextResult<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) {
        return text_error("field \"" + std::string(key) + "\" must be a string");
    }
    return (*value)->get<std::string>();
}

// The max argument sets both the range and the wording of the error. With UINT32_MAX, a
// schemaVersion of 4294967296 is refused as not fitting 32 bits, so the later assignment to the
// uint32_t field cannot truncate.
TextResult<uint64_t> unsigned_member(const nlohmann::json& object, std::string_view key,
                                     uint64_t max) {
    auto value = member(object, key);
    if (!value) return std::unexpected(value.error());
    // The type test must come first: the value is fetched as uint64_t only once it is known to be
    // an unsigned integer, so a negative number or a string never reaches the conversion.
    if (!is_unsigned_integer(**value) || (*value)->get<uint64_t>() > max) {
        return text_error("field \"" + std::string(key) + "\" must be a non-negative integer of " +
                          (max == UINT32_MAX ? "32" : "64") + " bits");
    }
    return (*value)->get<uint64_t>();
}

}  // namespace

TextResult<std::string> restore_transaction_root(const std::string& checkpoint_root) {
    // Trailing slashes would make the last component look empty, so "/srv/points//" is cut to
    // "/srv/points" before the search. The size test keeps a lone "/" from being trimmed to
    // nothing.
    std::string root = checkpoint_root;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::size_t slash = root.rfind('/');
    // An empty string or a bare name has no slash, and "/" has nothing above it; in each case
    // there is no parent to place the transactions in.
    if (slash == std::string::npos || root == "/") {
        return text_error("checkpoint root has no managed parent");
    }
    // For "/points" the last slash is at index 0 and the substring before it would be empty, so
    // "/" is used instead.
    const std::string parent = slash == 0 ? std::string("/") : root.substr(0, slash);
    return checkpoint_join(parent, kRestoreTransactionRootName);
}

// Hashes the compact form, not the indented text that is stored, so differences in whitespace do
// not affect the digest. The evidenceHash already in the document is ignored, which lets this fill
// in the field as well as check it.
TextResult<std::string> hash_restore_transaction(const RestoreTransactionDocument& document) {
    // The compact writer replaces ill-formed UTF-8 instead of throwing, so the
    // serialisation failure text has no path to it here.
    return sha256_hex(dump_compact(material_json(document)));
}

// Checks everything except evidenceHash, so a document can be tested before its hash is computed.
// The checks stop at the first failure and touch no file.
TextResult<void> check_restore_transaction_fields(const RestoreTransactionDocument& d) {
    if (d.schemaVersion != 1) return text_error("unsupported restore transaction schema");
    const std::string_view id = d.transactionId;
    // 40 is the 8 characters of "restore-" plus 32 hex digits, in either letter case. When the
    // length or prefix is wrong, id_ok is already false and the loop never indexes into the short
    // string.
    bool id_ok = id.size() == 40 && id.starts_with(kRestoreTransactionPrefix);
    for (std::size_t i = kRestoreTransactionPrefix.size(); id_ok && i < id.size(); ++i) {
        id_ok = is_hex_digit(id[i]);
    }
    if (!id_ok) return text_error("restore transaction ID is invalid");
    if (auto ok = validate_checkpoint_id(d.sourceCheckpointId); !ok) return ok;
    if (auto ok = validate_checkpoint_id(d.safetyCheckpointId); !ok) return ok;
    if (auto ok = validate_checkpoint_identifier(d.taskId, "taskId"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = validate_checkpoint_revision(d.approvedTaskRevision, "approvedTaskRevision");
        !ok) {
        return ok;
    }
    if (auto ok = validate_checkpoint_revision(d.currentTaskRevision, "currentTaskRevision"); !ok) {
        return ok;
    }
    // The current revision must follow directly on the approved one: approved 7 goes with current
    // 8, while 7 or 9 is refused.
    if (d.currentTaskRevision != sat::increment(d.approvedTaskRevision)) {
        return text_error("restore transaction task revisions are inconsistent");
    }
    if (auto ok = validate_checkpoint_identifier(d.grantId, "grantId"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = validate_checkpoint_revision(d.grantRevision, "grantRevision"); !ok) return ok;
    if (d.createdUnix == 0) return text_error("restore transaction createdUnix must be non-zero");
    if (!d.workspaceRoot.starts_with('/')) {
        return text_error("restore transaction workspace root must be absolute");
    }
    if (d.relativePaths.empty() || d.relativePaths.size() > kCheckpointMaxFiles) {
        return text_error("restore transaction has an invalid file count");
    }
    // Holds views into d.relativePaths, which outlives the set, so no path is copied.
    std::set<std::string_view> seen;
    for (const std::string& path : d.relativePaths) {
        auto normalized = normalize_checkpoint_relative_path(path);
        if (!normalized) return std::unexpected(normalized.error());
        // A path must already be in its normal form. Were it quietly rewritten here, the hashed
        // text would no longer match the list, and comparing raw spellings could let one file
        // appear twice.
        if (*normalized != path || !seen.insert(path).second) {
            return text_error("restore transaction contains invalid or duplicate paths");
        }
    }
    return {};
}

// The gate for both writing and reading. The evidenceHash must be set after the last change to any
// other field, because it is recomputed here and compared as text.
TextResult<void> validate_restore_transaction(const RestoreTransactionDocument& document) {
    if (auto fields = check_restore_transaction_fields(document); !fields) return fields;
    if (auto digest =
            validate_sha256_digest(document.evidenceHash, "restore transaction evidenceHash");
        !digest) {
        return digest;
    }
    auto hash = hash_restore_transaction(document);
    if (!hash) return std::unexpected(hash.error());
    if (*hash != document.evidenceHash) {
        return text_error("restore transaction evidence hash mismatch");
    }
    return {};
}

// Checks nothing itself; write_restore_transaction validates before calling it. The hash is
// appended after the hashed fields.
std::string restore_transaction_text(const RestoreTransactionDocument& document) {
    nlohmann::ordered_json out = material_json(document);
    out["evidenceHash"] = document.evidenceHash;
    return dump_pretty(out);
}

// Checks only JSON shape and field types. Ranges, paths and the hash are left to
// validate_restore_transaction, which read_restore_transaction calls next. Unknown fields are
// ignored and, as they never reach the struct, play no part in the recomputed hash.
TextResult<RestoreTransactionDocument> parse_restore_transaction(std::string_view text) {
    StrictJsonOptions options;
    // A repeated document field at depth 1 is refused, since it would be unclear which value the
    // hash vouches for. Repeats of unknown keys or at other depths are tolerated because nothing
    // here reads them.
    options.repeated_key = [](const JsonKeyPlace& place, const std::string& key) {
        if (place.depth != 1) return RepeatedKey::kKept;
        for (std::string_view known : kDocumentKeys) {
            if (known == key) return RepeatedKey::kRefused;
        }
        return RepeatedKey::kKept;
    };
    auto parsed = parse_strict_json(text, options);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json& root = *parsed;
    if (!root.is_object()) return text_error("restore transaction must be a JSON object");
    RestoreTransactionDocument d;
    TRY_SET(d.schemaVersion, unsigned_member(root, "schemaVersion", UINT32_MAX));
    TRY_SET(d.transactionId, string_member(root, "transactionId"));
    TRY_SET(d.sourceCheckpointId, string_member(root, "sourceCheckpointId"));
    TRY_SET(d.safetyCheckpointId, string_member(root, "safetyCheckpointId"));
    TRY_SET(d.taskId, string_member(root, "taskId"));
    TRY_SET(d.approvedTaskRevision, unsigned_member(root, "approvedTaskRevision", UINT64_MAX));
    TRY_SET(d.currentTaskRevision, unsigned_member(root, "currentTaskRevision", UINT64_MAX));
    TRY_SET(d.grantId, string_member(root, "grantId"));
    TRY_SET(d.grantRevision, unsigned_member(root, "grantRevision", UINT64_MAX));
    TRY_SET(d.workspaceRoot, string_member(root, "workspaceRoot"));
    const nlohmann::json* paths = nullptr;
    TRY_SET(paths, member(root, "relativePaths"));
    // An empty array passes here and is refused later by the file count check.
    if (!paths->is_array()) return text_error("field \"relativePaths\" must be an array");
    for (const nlohmann::json& entry : *paths) {
        if (!entry.is_string()) return text_error("field \"relativePaths\" must hold strings");
        d.relativePaths.push_back(entry.get<std::string>());
    }
    TRY_SET(d.createdUnix, unsigned_member(root, "createdUnix", UINT64_MAX));
    TRY_SET(d.evidenceHash, string_member(root, "evidenceHash"));
    return d;
}

TextResult<void> write_restore_transaction(Env& env, const std::string& directory,
                                           const RestoreTransactionDocument& document) {
    // Validation and the size check both come before the open, so a refused document leaves no
    // file behind.
    if (auto valid = validate_restore_transaction(document); !valid) return valid;
    const std::string text = restore_transaction_text(document);
    // The same limit applies on reading, so a document that could not be read back is never
    // written.
    if (text.size() > kRestoreTransactionMaxBytes) {
        return text_error("restore transaction manifest exceeds 1 MiB");
    }
    const std::string path = checkpoint_join(directory, kRestoreTransactionFileName);
    // O_EXCL makes the document write-once: an existing entry of that name, even a symbolic link,
    // fails the open. A failure after this point leaves the file in place, so a repeated call for
    // the same directory stops here.
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return text_error("cannot create restore transaction manifest: " + sys(fd.error()));
    TextResult<void> result;
    if (auto written = write_all(env, *fd, text); !written) {
        result = text_error("cannot write restore transaction manifest: " + sys(written.error()));
    } else if (auto synced = env.fsync(*fd); !synced) {
        result = text_error("cannot flush restore transaction manifest: " + sys(synced.error()));
    }
    // The descriptor is closed whether or not the write succeeded, but a close error is reported
    // only if nothing failed earlier, which keeps the first cause.
    if (auto closed = env.close(*fd); !closed && result) {
        result = text_error("cannot write restore transaction manifest: " + sys(closed.error()));
    }
    if (!result) return result;
    // "prepared" vouches for the document, so its entry must be on disk first.
    if (auto synced = fsync_dir(env, directory); !synced) {
        return text_error("cannot flush restore transaction manifest: " + sys(synced.error()));
    }
    return {};
}

TextResult<RestoreTransactionDocument> read_restore_transaction(Env& env,
                                                                const std::string& directory) {
    const std::string path = checkpoint_join(directory, kRestoreTransactionFileName);
    // lstat does not follow links, so a symbolic link is refused as not being a regular file.
    auto st = env.lstat(path);
    if (!st) return text_error("cannot stat restore transaction manifest: " + sys(st.error()));
    if (!S_ISREG(st->st_mode)) {
        return text_error("restore transaction manifest is not a regular file");
    }
    if (static_cast<uint64_t>(st->st_size) > kRestoreTransactionMaxBytes) {
        return text_error("restore transaction manifest exceeds 1 MiB");
    }
    // The limit and file type are enforced again during the read, as the file can change after the
    // lstat. Both places give the same messages, so callers see one error per cause.
    auto text = read_regular_file(env, path, kRestoreTransactionMaxBytes);
    if (!text) {
        switch (text.error().kind) {
            case ReadError::kTooLarge:
                return text_error("restore transaction manifest exceeds 1 MiB");
            case ReadError::kNotRegular:
                return text_error("restore transaction manifest is not a regular file");
            case ReadError::kSystem:
                break;
        }
        return text_error("cannot read restore transaction manifest: " +
                          sys(text.error().error_number));
    }
    auto document = parse_restore_transaction(*text);
    if (!document) {
        return text_error("invalid restore transaction manifest: " + document.error());
    }
    // A file that parses but had a hashed field altered without a matching evidenceHash is refused
    // here.
    if (auto valid = validate_restore_transaction(*document); !valid) {
        return std::unexpected(valid.error());
    }
    return document;
}

TextResult<void> write_restore_marker(Env& env, const std::string& directory,
                                      std::string_view marker) {
    // Restricting the name to the known five also means the joined path cannot point anywhere but
    // at a marker.
    bool known = false;
    for (std::string_view name : kMarkers) known = known || name == marker;
    if (!known) return text_error("invalid restore transaction marker");
    const std::string path = checkpoint_join(directory, marker);
    if (env.stat(path)) return {};
    const std::string name(marker);
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return text_error("cannot create restore marker " + name + ": " + sys(fd.error()));
    // The outcome is held back so that the descriptor is closed before an error returns. The close
    // result is dropped because no bytes were written.
    TextResult<void> result;
    if (auto synced = env.fsync(*fd); !synced) {
        result = text_error("cannot flush restore marker " + name + ": " + sys(synced.error()));
    }
    (void)env.close(*fd);
    if (!result) return result;
    // An empty file carries nothing but its entry: the folder flush is the
    // one that makes the marker count.
    if (auto synced = fsync_dir(env, directory); !synced) {
        return text_error("cannot flush restore marker " + name + ": " + sys(synced.error()));
    }
    return {};
}

// Any stat failure answers false, not only a missing entry, so false means "could not be
// confirmed".
bool has_restore_marker(Env& env, const std::string& directory, std::string_view marker) {
    auto st = env.stat(checkpoint_join(directory, marker));
    return st && S_ISREG(st->st_mode);
}

// Counts by prefix and type alone: a directory "restore-abc" counts, a file "restore-x" and a
// directory "notes" do not. Markers are not read, so finished and unfinished transactions weigh
// the same, and comparing the result with the limit is left to the caller.
TextResult<std::size_t> count_restore_transactions(Env& env, const std::string& root) {
    auto names = env.list_dir(root);
    if (!names) return text_error("cannot list restore transaction root: " + sys(names.error()));
    std::size_t count = 0;
    for (const std::string& name : *names) {
        if (!name.starts_with(kRestoreTransactionPrefix)) continue;
        auto st = env.stat(checkpoint_join(root, name));
        if (!st) {
            if (st.error() == ENOENT) continue;  // a dangling link is no directory
            // Skipping an entry that cannot be inspected would make the count too low, so the
            // whole call fails instead.
            return text_error("cannot inspect restore transaction root: " + sys(st.error()));
        }
        if (S_ISDIR(st->st_mode) && count < SIZE_MAX) ++count;
    }
    return count;
}

}  // namespace kelvra
