/*
 * Turns the grant store between its JSON file and the in-memory document, and guards both
 * directions with the same validation. Opening runs recovery first, then reads, parses, converts
 * older shapes into pending records, validates, and only then hands out a store. Committing
 * validates the document, builds its text from per-record pieces that are kept between commits,
 * checks the size and passes the result to the staged writer. Failures come back as error texts,
 * and a commit leaves the document in memory as it was.
 */
#include "core/grant_store.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "core/core_log.h"
#include "guard/grant_validation.h"
#include "protocol/staged_writer.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace jr = json_read;

constexpr std::string_view kUnsupportedSchema = "unsupported grant store schema";
constexpr std::string_view kSizeLimit = "grant store exceeds the 4 MiB safety limit";

// Positions matter as much as names: read_record_member switches on these indexes, the array form
// of a record is read in this order, and read_record treats 6 and 7 as optional. Moving or
// inserting a name means changing those places too.
constexpr std::array<std::string_view, 10> kRecordKeys = {
    "schemaVersion", "grantId",     "state",
    "revision",      "createdUnix", "updatedUnix",
    "activatedUnix", "revokedUnix", "canonicalRootAtValidation",
    "grant",
};

// The kind of commit changes one setting only, what a failed backup does. The callbacks hold env
// by reference, so the options must not outlive it; commit_grant_store uses them within a single
// call.
StagedWriteOptions commit_options(Env& env, GrantCommit kind) {
    StagedWriteOptions options;
    options.texts.stage_create = "cannot stage grant store: ";
    options.texts.stage_write = "cannot write staged grant store: ";
    options.texts.stage_flush = "cannot flush staged grant store: ";
    options.texts.backup = "cannot back up grant store: ";
    options.texts.commit = "cannot commit grant store: ";
    options.texts.flush = "grant store changed but its folder was not flushed: ";
    options.texts.moved_aside = "grant store backup was not a regular file: ";
    options.flush_staged = true;
    options.keep_backup = true;
    // Taking access away must never wait for a backup: a revocation goes
    // ahead without one and the Core log says why.
    options.backup_failure =
        kind == GrantCommit::kRevocation ? BackupFailure::kReport : BackupFailure::kStop;
    // The live file is held to this same limit when it is written and when it is opened, so a
    // backup read needs no larger one.
    options.backup_read_limit = kGrantStoreMaxBytes;
    options.flush_folder = true;
    options.crash_prefix = "grant_store";
    options.note = [&env](const std::string& text) { log_event(env, kTagStoreWrite, text); };
    // Staging and activation require the backup; a FIFO or folder left at
    // that name must not stop them for good.
    options.move_aside_irregular_backup = true;
    options.repaired = [&env](const std::string& text) { log_event(env, kTagRecovery, text); };
    return options;
}

// There are two layers of absence here: an error means the value was unreadable, while a success
// holding an empty optional means the file said null. Callers must test the outer result before
// using the inner one.
TextResult<std::optional<std::uint64_t>> optional_u64(const json& value) {
    if (value.is_null()) return std::optional<std::uint64_t>{};
    auto n = jr::read_unsigned(value, UINT64_MAX, "u64");
    if (!n) return std::unexpected(n.error());
    return std::optional<std::uint64_t>(*n);
}

// Fills one field of the record, chosen by its index in kRecordKeys, so that the array and object
// forms share the same type checks. On failure the record may already hold earlier fields, and
// read_record discards it.
TextResult<void> read_record_member(StoredWorkspaceGrant& record, std::size_t member,
                                    const json& value) {
    auto fail = [](std::string text) -> TextResult<void> {
        return std::unexpected(std::move(text));
    };
    switch (member) {
        case 0: {
            auto n = jr::read_unsigned(value, UINT32_MAX, "u32");
            if (!n) return fail(n.error());
            record.schemaVersion = static_cast<std::uint32_t>(*n);
            return {};
        }
        case 1:
        case 8: {
            auto s = jr::read_string(value);
            if (!s) return fail(s.error());
            (member == 1 ? record.grantId : record.canonicalRootAtValidation) = std::move(*s);
            return {};
        }
        case 2: {
            // The type is tested first because get_ref throws on a mismatch, whereas a bad store
            // file has to be reported as an error text.
            if (!value.is_string()) return fail(jr::invalid_type(value, "a string"));
            auto state = parse_stored_grant_state(value.get_ref<const std::string&>());
            if (!state) {
                return fail(jr::unknown_variant(value.get_ref<const std::string&>(),
                                                "one of `PENDING`, `ACTIVE`, `REVOKED`"));
            }
            record.state = *state;
            return {};
        }
        case 3:
        case 4:
        case 5: {
            auto n = jr::read_unsigned(value, UINT64_MAX, "u64");
            if (!n) return fail(n.error());
            (member == 3   ? record.revision
             : member == 4 ? record.createdUnix
                           : record.updatedUnix) = *n;
            return {};
        }
        case 6:
        case 7: {
            auto n = optional_u64(value);
            if (!n) return fail(n.error());
            (member == 6 ? record.activatedUnix : record.revokedUnix) = *n;
            return {};
        }
        // Within the indexes read_record passes, 0 to 9, only 9, the grant itself, arrives here.
        // An eleventh key without its own case would also land here and be parsed as a grant.
        default: {
            auto grant = parse_workspace_grant(value);
            if (!grant) return fail(grant.error());
            record.grant = std::move(*grant);
            return {};
        }
    }
}

// Accepts a record either as an array of values in kRecordKeys order or as an object with named
// members. Writing uses the object form only, so an array record changes shape at the next commit.
TextResult<StoredWorkspaceGrant> read_record(const json& value) {
    StoredWorkspaceGrant record;
    if (value.is_array()) {
        // The array must have exactly ten elements: nine fail here and eleven fail at the next
        // test, each with its own text. The loop below can therefore index value without a bounds
        // check.
        if (value.size() < kRecordKeys.size()) {
            return text_error(
                jr::invalid_length(value.size(), "struct StoredWorkspaceGrant with 10 elements"));
        }
        if (value.size() > kRecordKeys.size()) {
            return text_error(jr::invalid_length(value.size(), "fewer elements in array"));
        }
        for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
            if (auto read = read_record_member(record, i, value[i]); !read) {
                return std::unexpected(read.error());
            }
        }
        return record;
    }
    if (!value.is_object())
        return text_error(jr::invalid_type(value, "struct StoredWorkspaceGrant"));
    std::array<bool, kRecordKeys.size()> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto found = std::find(kRecordKeys.begin(), kRecordKeys.end(), it.key());
        // Unknown members are skipped, not refused. They are not kept either, so they vanish from
        // the file when the store is next written.
        if (found == kRecordKeys.end()) continue;
        const auto member = static_cast<std::size_t>(found - kRecordKeys.begin());
        if (auto read = read_record_member(record, member, it.value()); !read) {
            return std::unexpected(read.error());
        }
        seen[member] = true;
    }
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
        // activatedUnix and revokedUnix may be left out of an object and then stay empty, the same
        // as an explicit null. In the array form their places must still be filled, with null if
        // there is no time.
        if (i == 6 || i == 7) continue;
        if (!seen[i]) return text_error(jr::missing_field(kRecordKeys[i]));
    }
    return record;
}

// Expects an object, which load_grant_store has checked, since iterating keys is not possible on
// an array. Members may come in any order; unknown ones are ignored, and the first unreadable one
// ends the reading.
TextResult<GrantStoreDocument> read_document(const json& value) {
    GrantStoreDocument document;
    bool has_schema = false, has_generation = false, has_records = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "generation") {
            auto n = jr::read_unsigned(it.value(), UINT64_MAX, "u64");
            if (!n) return std::unexpected(n.error());
            document.generation = *n;
            has_generation = true;
        } else if (it.key() == "records") {
            if (!it.value().is_object()) return text_error(jr::invalid_type(it.value(), "a map"));
            for (auto r = it.value().begin(); r != it.value().end(); ++r) {
                auto record = read_record(r.value());
                if (!record) return std::unexpected(record.error());
                document.records.insert_or_assign(r.key(), std::move(*record));
            }
            has_records = true;
        } else if (it.key() == "schemaVersion") {
            auto n = jr::read_unsigned(it.value(), UINT32_MAX, "u32");
            if (!n) return std::unexpected(n.error());
            document.schemaVersion = static_cast<std::uint32_t>(*n);
            has_schema = true;
        }
    }
    // The flags are needed because the document's defaults look like real values: without them a
    // file lacking "generation" would load as generation 0.
    if (!has_schema) return text_error(jr::missing_field("schemaVersion"));
    if (!has_generation) return text_error(jr::missing_field("generation"));
    if (!has_records) return text_error(jr::missing_field("records"));
    return document;
}

// Only an unsigned JSON integer counts, so 1.0, "1" and -1 do not match version 1. A json value
// built in code from a signed int fails as well, even when it equals the version.
bool schema_is(const json& value, std::uint64_t version) {
    const auto it = value.find("schemaVersion");
    return it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == version;
}

// Works in two passes: each element is parsed before the first one is validated, so a malformed
// last entry is reported ahead of an invalid first one. One bad grant fails the whole migration,
// and no partial store is returned.
TextResult<LoadedGrantStore> migrate_legacy(const json& list, std::uint64_t now_unix, Env& env) {
    if (!list.is_array()) {
        return text_error("cannot migrate legacy grant store: " +
                          jr::invalid_type(list, "a sequence"));
    }
    if (list.size() > kGrantStoreMaxRecords) {
        return text_error("legacy grant store contains too many records");
    }
    std::vector<WorkspaceGrant> grants;
    grants.reserve(list.size());
    for (const auto& element : list) {
        auto grant = parse_workspace_grant(element);
        if (!grant) return text_error("cannot migrate legacy grant store: " + grant.error());
        grants.push_back(std::move(*grant));
    }
    LoadedGrantStore loaded;
    loaded.migrated = true;
    for (auto& grant : grants) {
        auto validated = validate_workspace_grant(grant, now_unix, env);
        if (!validated) {
            return text_error("cannot migrate grant " + to_valid_utf8(grant.grantId) + ": " +
                              validated.error().text);
        }
        // Identity is decided on the trimmed id, while the grant keeps the id as it was sent.
        // Entries with " g1 " and "g1" both give the key "g1", so the second is refused as a
        // duplicate; an id made of blanks alone becomes empty and is refused too.
        std::string key = trim_unicode(grant.grantId);
        if (key.empty() || key.size() > kMaxGrantIdBytes) {
            return text_error("grantId must contain between 1 and 128 characters");
        }
        if (loaded.document.records.contains(key)) {
            return text_error("duplicate legacy grant identifier: " + key);
        }
        StoredWorkspaceGrant record;
        record.grantId = key;
        // An older list gives no activation to carry over, so each migrated grant starts as
        // pending with no activation or revocation time, whatever its age.
        record.state = StoredGrantState::kPending;
        record.revision = 1;
        record.createdUnix = now_unix;
        record.updatedUnix = now_unix;
        record.canonicalRootAtValidation = to_valid_utf8(validated->canonicalRoot);
        record.grant = std::move(grant);
        // The key was copied into record.grantId above, so moving it here is the last use of both.
        // The duplicate test has already passed, which means emplace does insert.
        loaded.document.records.emplace(std::move(key), std::move(record));
    }
    // An empty migration yields the same generation as a fresh store, 0; otherwise the whole batch
    // counts as one change, so 5 migrated grants give 1, not 5.
    loaded.document.generation = loaded.document.records.empty() ? 0 : 1;
    return loaded;
}

ordered_json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The store validation's rules for the whole document, before any record.
TextResult<void> validate_document_members(const GrantStoreDocument& document) {
    if (document.schemaVersion != 1) return text_error(std::string(kUnsupportedSchema));
    if (document.records.size() > kGrantStoreMaxRecords) {
        return text_error("grant store contains too many records");
    }
    return {};
}

// The store validation's rules for one record, in their order.
TextResult<void> validate_record(const std::string& key, const StoredWorkspaceGrant& record) {
    if (record.schemaVersion != 1)
        return text_error("grant " + key + " uses an unsupported schema");
    // The id is held in three places that must agree: the map key, record.grantId exactly, and the
    // grant's own id once trimmed. With the key "g1", a grant id of " g1 " passes but a
    // record.grantId of " g1 " does not.
    if (record.grantId != key || trim_unicode_view(record.grant.grantId) != key) {
        return text_error("grant store key mismatch for " + key);
    }
    if (record.revision == 0) return text_error("grant " + key + " has an invalid revision");
    // Equal times pass, as they must: a newly migrated record has the same value in both fields.
    if (record.updatedUnix < record.createdUnix) {
        return text_error("grant " + key + " has invalid timestamps");
    }
    if (trim_unicode_view(record.canonicalRootAtValidation).empty()) {
        return text_error("grant " + key + " lacks its validated canonical root");
    }
    if (record.state == StoredGrantState::kRevoked && !record.revokedUnix) {
        return text_error("revoked grant " + key + " lacks a revocation timestamp");
    }
    return {};
}

// One record as it stands inside "records": its key, then the record with
// every line after the first indented by the four spaces of that depth. The
// dump escapes line ends inside strings, so each one it writes starts a line.
std::string record_text(const std::string& key, const StoredWorkspaceGrant& record) {
    // An ordered object keeps insertion order, so the sequence of these assignments is the key
    // order in the file. The plain json type would sort the keys and change the text of each
    // record.
    ordered_json out = ordered_json::object();
    out["schemaVersion"] = record.schemaVersion;
    out["grantId"] = record.grantId;
    out["state"] = std::string(stored_grant_state_name(record.state));
    out["revision"] = record.revision;
    out["createdUnix"] = record.createdUnix;
    out["updatedUnix"] = record.updatedUnix;
    // An empty time is written as null instead of being left out, and optional_u64 turns that null
    // back into an empty value on reading.
    out["activatedUnix"] = optional_number(record.activatedUnix);
    out["revokedUnix"] = optional_number(record.revokedUnix);
    out["canonicalRootAtValidation"] = to_valid_utf8(record.canonicalRootAtValidation);
    // Indexing creates the "grant" member in last place, and the writer then fills it where it
    // stands.
    write_workspace_grant(record.grant, out["grant"]);
    const std::string body = dump_pretty(out);

    // The key goes through the JSON dump as well, so quotes and control characters in an id are
    // escaped and cannot break the surrounding object.
    std::string text = dump_compact(ordered_json(key));
    text += ": ";
    // Each line end in the body gains four spaces. A body of 300 bytes with 12 line ends adds 348
    // bytes, which are reserved at once so the loop does not have to grow the string.
    text.reserve(text.size() + body.size() +
                 4 * static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')));
    for (const char c : body) {
        text += c;
        if (c == '\n') text += "    ";
    }
    return text;
}

// The document around its record texts (in key order), as the two-space
// dump of the whole document would write it.
std::string document_text(const GrantStoreDocument& document,
                          std::span<const std::string* const> records) {
    // The frame is put together by hand so that finished record texts can be dropped in unchanged.
    // Its spacing must match the pretty dump: two spaces for members here and four for records
    // below.
    std::string head = "{\n  \"schemaVersion\": " + std::to_string(document.schemaVersion) +
                       ",\n  \"generation\": " + std::to_string(document.generation) +
                       ",\n  \"records\": ";
    // An upper bound, not an exact size. Two records need 18 bytes of framing after the head (1
    // for the brace, 5 and 6 for the separators, 6 for the closing lines), and this reserves 8 + 2
    // * 6 = 20.
    std::size_t size = head.size() + 8;
    for (const std::string* record : records) size += record->size() + 6;
    std::string out;
    out.reserve(size);
    out += head;
    if (records.empty()) {
        out += "{}";
    } else {
        out += '{';
        // The first record gets a line break without a comma and later ones get both, so no
        // trailing comma has to be removed.
        const char* separator = "\n    ";
        for (const std::string* record : records) {
            out += separator;
            out += *record;
            separator = ",\n    ";
        }
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

}  // namespace

// The revoked case leaves the switch and shares the final return, so a value outside the enum is
// also named "REVOKED" and the function has a result for any input.
std::string_view stored_grant_state_name(StoredGrantState state) {
    switch (state) {
        case StoredGrantState::kPending:
            return "PENDING";
        case StoredGrantState::kActive:
            return "ACTIVE";
        case StoredGrantState::kRevoked:
            break;
    }
    return "REVOKED";
}

// The match is exact and case-sensitive: "active" or "ACTIVE " gives no state, which makes
// read_record_member refuse the record.
std::optional<StoredGrantState> parse_stored_grant_state(std::string_view text) {
    if (text == "PENDING") return StoredGrantState::kPending;
    if (text == "ACTIVE") return StoredGrantState::kActive;
    if (text == "REVOKED") return StoredGrantState::kRevoked;
    return std::nullopt;
}

std::string serialize_grant_store(const GrantStoreDocument& document) {
    std::vector<std::string> texts;
    texts.reserve(document.records.size());
    for (const auto& [key, record] : document.records) texts.push_back(record_text(key, record));
    std::vector<const std::string*> pointers;
    pointers.reserve(texts.size());
    // Pointers are collected in a second loop, once texts has stopped growing; adding a string
    // later could move the elements and leave them dangling.
    for (const auto& text : texts) pointers.push_back(&text);
    return document_text(document, pointers);
}

TextResult<std::string> GrantRecordTexts::validated_text(const GrantStoreDocument& document) {
    // The document rules run before the record rules, as in validate_grant_store, so both report
    // the same error for the same document. Neither check may be changed in one of the two
    // functions alone.
    if (auto valid = validate_document_members(document); !valid) {
        return std::unexpected(valid.error());
    }
    // The kept texts are only right as long as validate_record and record_text depend on nothing
    // but the key and the record. A rule that looked at the clock or at another record would not
    // be applied again to an unchanged one.
    auto texts = texts_.texts(document.records, validate_record, record_text);
    if (!texts) return std::unexpected(std::move(texts.error()));
    return document_text(document, *texts);
}

TextResult<void> validate_grant_store(const GrantStoreDocument& document) {
    if (auto valid = validate_document_members(document); !valid) return valid;
    for (const auto& [key, record] : document.records) {
        if (auto valid = validate_record(key, record); !valid) return valid;
    }
    return {};
}

// Chooses the reader by shape. An object with version 1 is read as it is; a bare array, an object
// with version 0, or one with "grants" and no version is migrated. Anything else is unsupported.
// The migrated flag tells open_grant_store that the file still has the old form.
TextResult<LoadedGrantStore> load_grant_store(const json& value, std::uint64_t now_unix, Env& env) {
    if (value.is_object() && schema_is(value, 1)) {
        auto document = read_document(value);
        if (!document) return text_error("invalid grant store document: " + document.error());
        return LoadedGrantStore{std::move(*document), false};
    }
    if (value.is_array()) return migrate_legacy(value, now_unix, env);
    if (value.is_object()) {
        const bool has_schema = value.contains("schemaVersion");
        const auto grants = value.find("grants");
        if (has_schema && schema_is(value, 0)) {
            // Version 0 without "grants" is taken as an empty list, so it opens as a store with no
            // records. An object with neither member, such as {}, is refused instead.
            if (grants == value.end()) return migrate_legacy(json::array(), now_unix, env);
            return migrate_legacy(*grants, now_unix, env);
        }
        // The absence of a version is required here: {"schemaVersion": 2, "grants": []} must be
        // refused, not read as an old list and overwritten in the version 1 form.
        if (!has_schema && grants != value.end()) return migrate_legacy(*grants, now_unix, env);
    }
    return text_error(std::string(kUnsupportedSchema));
}

TextResult<void> recover_pending_grant_store(const std::string& path, Env& env) {
    auto recovered = recover_staged_document(
        env, path, "cannot recover pending grant store: ", [&env](const std::string& text) {
            log_event(env, kTagStoreWrite, text);
        });
    if (!recovered) return std::unexpected(recovered.error());
    return {};
}

TextResult<void> commit_grant_store(const GrantStore& store, GrantCommit kind) {
    auto text = store.record_texts.validated_text(store.document);
    if (!text) return std::unexpected(text.error());
    // Checked before the writer is called, so an oversized document leaves the files alone. The
    // limit is the one open_grant_store applies, which keeps a commit from writing a file that the
    // next start would refuse.
    if (text->size() > kGrantStoreMaxBytes) return text_error(std::string(kSizeLimit));
    return write_staged_document(*store.env, store.path, *text, commit_options(*store.env, kind));
}

TextResult<GrantStore> open_grant_store(const std::string& path, std::uint64_t now_unix, Env& env) {
    if (path.find('/') == std::string::npos) return text_error("grant store path has no parent");
    if (auto made = create_dirs(env, parent_dir(path)); !made) {
        return text_error(file_error_text("cannot create grant store directory: ", parent_dir(path),
                                          made.error()));
    }
    // Recovery has to come before the test for the live file. If that file is missing, the code
    // below commits an empty store, which must not happen while an interrupted commit can still be
    // recovered.
    if (auto recovered = recover_pending_grant_store(path, env); !recovered) {
        return std::unexpected(recovered.error());
    }

    GrantStore store;
    store.path = path;
    store.env = &env;
    if (!env.lstat(path)) {
        // The default document is written at once, so a new store has its file on disk before the
        // caller gets it, and a folder that cannot be written shows up at opening.
        if (auto committed = commit_grant_store(store); !committed) {
            return std::unexpected(committed.error());
        }
        return store;
    }

    auto meta = env.lstat(path);
    if (!meta)
        return text_error(file_error_text("cannot inspect grant store: ", path, meta.error()));
    if (static_cast<std::uint64_t>(meta->st_size) > kGrantStoreMaxBytes) {
        return text_error(std::string(kSizeLimit));
    }
    // The limit is passed again although the size was just checked, because the file can grow
    // between the two calls.
    auto text = read_regular_file(env, path, kGrantStoreMaxBytes);
    if (!text) {
        return text_error(file_read_failure_text(
            "cannot read grant store: " + to_valid_utf8(path) + ": ", text.error(), kSizeLimit));
    }
    // A key given twice counts with its later occurrence, as the document's
    // readers have always treated it.
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    auto value = parse_strict_json(*text, options);
    if (!value) return text_error("invalid grant store JSON: " + value.error());

    auto loaded = load_grant_store(*value, now_unix, env);
    if (!loaded) return std::unexpected(loaded.error());
    // Migrated documents pass through the same validation as ones read directly. The store
    // receives the document only afterwards, so a rejected file never reaches a caller.
    if (auto valid = validate_grant_store(loaded->document); !valid)
        return std::unexpected(valid.error());
    store.document = std::move(loaded->document);

    // A migrated store is written in the current form straight away, and opening fails if that
    // write fails. A store that was already current is not rewritten; only a staged file left
    // beside it is removed.
    if (loaded->migrated) {
        if (auto committed = commit_grant_store(store); !committed) {
            return std::unexpected(committed.error());
        }
    } else {
        const std::string staged = staged_path_for(path);
        if (env.lstat(staged)) (void)env.unlink(staged);  // a failed deletion is harmless
    }
    return store;
}

}  // namespace kelvra
