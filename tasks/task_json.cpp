/*
 * Converts between parsed JSON and task records, and builds the store file's text. Reading is
 * table driven: read_record walks a value against a record's Member array and calls the entry's
 * reader, which may be another record's reader, so nesting is recursion. The first refusal goes
 * straight up and the half-filled record is dropped. Writing has two routes that must agree on key
 * names and order: task_members fills a JSON tree, StoreTextWriter appends text. Store text is
 * made as a head, then one string per record, then the assembly. Readers settle shape only;
 * validate_stored_task holds the value rules.
 */
#include "tasks/task_json.h"

#include <array>
#include <span>
#include <vector>

#include "protocol/saturating.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace jr = json_read;

// One member of a record: its key, whether it must be present, and how a
// present (non-null for optionals) value is stored.
enum class Presence {
    // A required null is not treated as absent: it goes to the reader like any other value.
    kRequired,
    kOptional,   // may be absent; null reads as absent
    kDefaulted,  // may be absent; a present null is read (and refused) by its reader
};

// One table entry. The entry's index matters as well as its key, because the array form of a
// record is matched by position.
template <class Record>
struct Member {
    std::string_view key;
    Presence presence;
    // A plain function pointer, so an entry can hold only a lambda without captures. It writes
    // into the record on success and returns the refusal otherwise.
    TextResult<void> (*read)(Record&, const json&);
};

// Fills a default-made record from either form, so a member that is absent keeps the value the
// record type starts with. N comes from the table, which ties the length checks and the refusal
// texts to the number of entries.
template <class Record, std::size_t N>
TextResult<Record> read_record(const json& value, const std::array<Member<Record>, N>& members,
                               std::string_view struct_name, Record record = {}) {
    const std::string expectation =
        "struct " + std::string(struct_name) + " with " + std::to_string(N) + " elements";
    if (value.is_array()) {
        // The shortest array allowed ends at the last required member, so an optional member
        // before it still needs a place. CheckpointReference has evidenceHash at index 3 and
        // createdUnix at index 4, giving a minimum of 5; StoredTask's last required member is at
        // index 11, giving 12 of 15.
        std::size_t minimum = 0;
        for (std::size_t i = 0; i < N; ++i) {
            if (members[i].presence == Presence::kRequired) minimum = i + 1;
        }
        if (value.size() < minimum)
            return text_error(jr::invalid_length(value.size(), expectation));
        // This bound also keeps members[i] in range in the loop below, which runs over the value's
        // elements and not over the table.
        if (value.size() > N) {
            return text_error(jr::invalid_length(value.size(), "fewer elements in array"));
        }
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Null holds the place of an absent optional and leaves the record's default. A
            // defaulted member is not skipped here, so its reader sees the null.
            if (members[i].presence == Presence::kOptional && value[i].is_null()) continue;
            if (auto read = members[i].read(record, value[i]); !read) {
                return std::unexpected(read.error());
            }
        }
        return record;
    }
    if (!value.is_object()) {
        return text_error(jr::invalid_type(value, "struct " + std::string(struct_name)));
    }
    // Tracks presence by table index. It is consulted for required members only, so marking an
    // optional null as seen below has no effect.
    std::array<bool, N> seen{};
    // The json type keeps object keys in ascending order, so of two bad values the one whose key
    // sorts first is reported, whatever the table order. A key that matches no entry falls through
    // the inner loop without effect.
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < N; ++i) {
            if (members[i].key != it.key()) continue;
            seen[i] = true;
            if (members[i].presence == Presence::kOptional && it.value().is_null()) break;
            if (auto read = members[i].read(record, it.value()); !read) {
                return std::unexpected(read.error());
            }
            break;
        }
    }
    // Runs after the present values have been read, so a badly typed member is reported ahead of a
    // missing one. Among several missing members the first in table order is named.
    for (std::size_t i = 0; i < N; ++i) {
        if (members[i].presence == Presence::kRequired && !seen[i])
            return text_error(jr::missing_field(members[i].key));
    }
    return record;
}

TextResult<std::uint64_t> read_u64(const json& value) {
    return jr::read_unsigned(value, UINT64_MAX, "u64");
}

// The upper bound is given to read_unsigned, so a value that reaches the cast already fits in 32
// bits and nothing is cut off.
TextResult<std::uint32_t> read_u32(const json& value) {
    auto n = jr::read_unsigned(value, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}

// The type is checked before get_ref, which throws on a value that is not a string. Names match
// exactly, so "ready" is refused where "READY" is read, and the refusal lists the accepted names.
template <class Enum>
TextResult<Enum> read_enum(const json& value, std::optional<Enum> (*parse)(std::string_view),
                           std::span<const std::string_view> names, std::string_view enum_name) {
    if (!value.is_string()) {
        return text_error(jr::invalid_type(value, "enum " + std::string(enum_name)));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (auto parsed = parse(text)) return *parsed;
    return text_error(jr::unknown_variant(text, jr::one_of(names)));
}

TextResult<TaskState> read_state(const json& value) {
    return read_enum<TaskState>(value, parse_task_state, task_state_names(), "TaskState");
}
TextResult<ResumePolicy> read_policy(const json& value) {
    return read_enum<ResumePolicy>(value, parse_resume_policy, resume_policy_names(),
                                   "ResumePolicy");
}
TextResult<CheckpointKind> read_kind(const json& value) {
    return read_enum<CheckpointKind>(value, parse_checkpoint_kind, checkpoint_kind_names(),
                                     "CheckpointKind");
}

// Stores a read value into a member; the macros keep the member tables
// readable as data.
template <class T, class Reader, class Sink>
TextResult<void> store(const json& value, Reader reader, Sink sink) {
    // The sink runs only after a successful read, so a refused value leaves the field as it was.
    auto read = reader(value);
    if (!read) return std::unexpected(read.error());
    sink(std::move(*read));
    return {};
}

// Builds one entry whose outer lambda captures nothing and so converts to the function pointer in
// Member. The inner lambda may capture r by reference because store calls it before returning.
// Assigning to an optional field engages it, which is how a present value differs from a skipped
// null.
#define KELVRA_MEMBER(Record, key, presence, reader, field)                          \
    Member<Record> {                                                                 \
        key, Presence::presence, [](Record& r, const json& v) -> TextResult<void> {  \
            return store<int>(v, reader, [&](auto&& x) { r.field = std::move(x); }); \
        }                                                                            \
    }

// In this and the following tables the order of entries is the order of the array form. Inserting
// or moving an entry changes how arrays are read, while objects are unaffected.
const std::array<Member<GrantBinding>, 2> kGrantBindingMembers = {
    KELVRA_MEMBER(GrantBinding, "grantId", kRequired, jr::read_string, grantId),
    KELVRA_MEMBER(GrantBinding, "grantRevision", kRequired, read_u64, grantRevision),
};

// evidenceHash stands before a required member, so in the array form a reference without a hash
// must carry null in fourth place.
const std::array<Member<CheckpointReference>, 5> kReferenceMembers = {
    KELVRA_MEMBER(CheckpointReference, "checkpointId", kRequired, jr::read_string, checkpointId),
    KELVRA_MEMBER(CheckpointReference, "kind", kRequired, read_kind, kind),
    KELVRA_MEMBER(CheckpointReference, "locator", kRequired, jr::read_string, locator),
    KELVRA_MEMBER(CheckpointReference, "evidenceHash", kOptional, jr::read_string, evidenceHash),
    KELVRA_MEMBER(CheckpointReference, "createdUnix", kRequired, read_u64, createdUnix),
};

// Only the first three members are required, so an array of three is accepted and the four
// optional ones then stay empty.
const std::array<Member<ResumeMetadata>, 7> kResumeMembers = {
    KELVRA_MEMBER(ResumeMetadata, "policy", kRequired, read_policy, policy),
    KELVRA_MEMBER(ResumeMetadata, "restartCount", kRequired, read_u64, restartCount),
    KELVRA_MEMBER(ResumeMetadata, "resumeRequired", kRequired, jr::read_bool, resumeRequired),
    KELVRA_MEMBER(ResumeMetadata, "resumeCursor", kOptional, jr::read_string, resumeCursor),
    KELVRA_MEMBER(ResumeMetadata, "lastCheckpointId", kOptional, jr::read_string, lastCheckpointId),
    KELVRA_MEMBER(ResumeMetadata, "lastPauseReason", kOptional, jr::read_string, lastPauseReason),
    KELVRA_MEMBER(ResumeMetadata, "lastHeartbeatUnix", kOptional, read_u64, lastHeartbeatUnix),
};

// Keeps the order of the input and stops at the first bad element, so a partial list is never
// returned. Duplicate ids are accepted here; validate_stored_task is where they are refused.
TextResult<std::vector<CheckpointReference>> read_reference_list(const json& value) {
    if (!value.is_array()) return text_error(jr::invalid_type(value, "a sequence"));
    std::vector<CheckpointReference> out;
    out.reserve(value.size());
    for (const json& element : value) {
        auto reference = read_checkpoint_reference(element);
        if (!reference) return std::unexpected(reference.error());
        out.push_back(std::move(*reference));
    }
    return out;
}

// grantBinding, checkpointRefs and resume use other record readers, so each nested record may be
// an object or an array regardless of the form of the outer one.
const std::array<Member<StoredTask>, 15> kStoredTaskMembers = {
    KELVRA_MEMBER(StoredTask, "schemaVersion", kRequired, read_u32, schemaVersion),
    KELVRA_MEMBER(StoredTask, "taskId", kRequired, jr::read_string, taskId),
    KELVRA_MEMBER(StoredTask, "revision", kRequired, read_u64, revision),
    KELVRA_MEMBER(StoredTask, "state", kRequired, read_state, state),
    KELVRA_MEMBER(StoredTask, "grantBinding", kRequired, read_grant_binding, grantBinding),
    KELVRA_MEMBER(StoredTask, "title", kRequired, jr::read_string, title),
    KELVRA_MEMBER(StoredTask, "objective", kRequired, jr::read_string, objective),
    KELVRA_MEMBER(StoredTask, "requestedCapabilities", kRequired, jr::read_string_list,
                  requestedCapabilities),
    KELVRA_MEMBER(StoredTask, "checkpointRefs", kRequired, read_reference_list, checkpointRefs),
    KELVRA_MEMBER(StoredTask, "resume", kRequired, read_resume_metadata, resume),
    KELVRA_MEMBER(StoredTask, "createdUnix", kRequired, read_u64, createdUnix),
    KELVRA_MEMBER(StoredTask, "updatedUnix", kRequired, read_u64, updatedUnix),
    KELVRA_MEMBER(StoredTask, "cancelRequestedUnix", kOptional, read_u64, cancelRequestedUnix),
    KELVRA_MEMBER(StoredTask, "completedUnix", kOptional, read_u64, completedUnix),
    KELVRA_MEMBER(StoredTask, "lastErrorCode", kOptional, jr::read_string, lastErrorCode),
};

// The last two members may be left out and then keep TaskDraft's own defaults, but a null for
// either goes to its reader. An array therefore needs at least the first five elements.
const std::array<Member<TaskDraft>, 7> kDraftMembers = {
    KELVRA_MEMBER(TaskDraft, "taskId", kRequired, jr::read_string, taskId),
    KELVRA_MEMBER(TaskDraft, "title", kRequired, jr::read_string, title),
    KELVRA_MEMBER(TaskDraft, "objective", kRequired, jr::read_string, objective),
    KELVRA_MEMBER(TaskDraft, "grantId", kRequired, jr::read_string, grantId),
    KELVRA_MEMBER(TaskDraft, "grantRevision", kRequired, read_u64, grantRevision),
    Member<TaskDraft>{"requestedCapabilities", Presence::kDefaulted,
                      [](TaskDraft& r, const json& v) -> TextResult<void> {
                          return store<int>(v, jr::read_string_list, [&](auto&& x) {
                              r.requestedCapabilities = std::move(x);
                          });
                      }},
    Member<TaskDraft>{"resumePolicy", Presence::kDefaulted,
                      [](TaskDraft& r, const json& v) -> TextResult<void> {
                          return store<int>(v, read_policy, [&](auto&& x) { r.resumePolicy = x; });
                      }},
};

// Nothing is required, so both {} and [] read as an untouched patch. A null reads the same as a
// missing key, so a patch cannot carry null as a value of its own.
const std::array<Member<TaskPatch>, 4> kPatchMembers = {
    KELVRA_MEMBER(TaskPatch, "title", kOptional, jr::read_string, title),
    KELVRA_MEMBER(TaskPatch, "objective", kOptional, jr::read_string, objective),
    KELVRA_MEMBER(TaskPatch, "requestedCapabilities", kOptional, jr::read_string_list,
                  requestedCapabilities),
    KELVRA_MEMBER(TaskPatch, "resumeCursor", kOptional, jr::read_string, resumeCursor),
};

#undef KELVRA_MEMBER

// Both branches are spelled as Json so that they share one type. The key is kept with null as its
// value, so the set of keys in the output does not depend on the data.
template <class Json>
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class Json>
Json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Keys are inserted in declared order; with `json` they go out ascending,
// with `ordered_json` as inserted.
template <class Json>
Json reference_value(const CheckpointReference& reference) {
    Json out = Json::object();
    out["checkpointId"] = reference.checkpointId;
    out["kind"] = std::string(checkpoint_kind_name(reference.kind));
    out["locator"] = reference.locator;
    out["evidenceHash"] = optional_text<Json>(reference.evidenceHash);
    out["createdUnix"] = reference.createdUnix;
    return out;
}

// Shared by StoredTask and TaskView. It leaves out schemaVersion, which a view does not carry; the
// store form sets that key before calling. With ordered_json the order of these assignments is the
// order of the output, so it must stay in step with StoreTextWriter::task.
template <class Json, class Task>
void task_members(const Task& task, Json& out) {
    out["taskId"] = task.taskId;
    out["revision"] = task.revision;
    out["state"] = std::string(task_state_name(task.state));
    Json binding = Json::object();
    binding["grantId"] = task.grantBinding.grantId;
    binding["grantRevision"] = task.grantBinding.grantRevision;
    out["grantBinding"] = std::move(binding);
    out["title"] = task.title;
    out["objective"] = task.objective;
    // Starts as an explicit array because a default-made Json is null, and an empty list would
    // then be written as null instead of [].
    Json capabilities = Json::array();
    for (const auto& name : task.requestedCapabilities) capabilities.push_back(name);
    out["requestedCapabilities"] = std::move(capabilities);
    Json references = Json::array();
    for (const auto& reference : task.checkpointRefs) {
        references.push_back(reference_value<Json>(reference));
    }
    out["checkpointRefs"] = std::move(references);
    Json resume = Json::object();
    resume["policy"] = std::string(resume_policy_name(task.resume.policy));
    resume["restartCount"] = task.resume.restartCount;
    resume["resumeRequired"] = task.resume.resumeRequired;
    resume["resumeCursor"] = optional_text<Json>(task.resume.resumeCursor);
    resume["lastCheckpointId"] = optional_text<Json>(task.resume.lastCheckpointId);
    resume["lastPauseReason"] = optional_text<Json>(task.resume.lastPauseReason);
    resume["lastHeartbeatUnix"] = optional_number<Json>(task.resume.lastHeartbeatUnix);
    out["resume"] = std::move(resume);
    out["createdUnix"] = task.createdUnix;
    out["updatedUnix"] = task.updatedUnix;
    out["cancelRequestedUnix"] = optional_number<Json>(task.cancelRequestedUnix);
    out["completedUnix"] = optional_number<Json>(task.completedUnix);
    out["lastErrorCode"] = optional_text<Json>(task.lastErrorCode);
}

// The store file's text, two-space indentation, keys in declared order.
struct StoreTextWriter {
    // Text is only ever appended. Its last byte also serves as the writer's state: key() looks at
    // it to tell whether a comma has just been written.
    std::string out;

    void raw(std::string_view text) { out.append(text); }
    void newline(int depth) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    // Leaves the position ready for the first key, so depth 0 gives a brace, a line end and two
    // spaces. It suits objects with at least one member; an empty one would get a line holding
    // nothing but indentation.
    void open_object(int depth) {
        out.push_back('{');
        newline(depth + 1);
    }
    void close_object(int depth) {
        newline(depth);
        out.push_back('}');
    }
    void next() { out.push_back(','); }
    // After a comma the key starts a new line; right after open_object the line is already
    // indented and nothing is added. The text must not be empty, since back() needs a last byte,
    // so the first key always follows open_object.
    void key(int depth, std::string_view name) {
        if (out.back() == ',') newline(depth);
        string(name);
        out.append(": ");
    }
    void number(std::uint64_t value) { out.append(std::to_string(value)); }
    void boolean(bool value) { out.append(value ? "true" : "false"); }
    void string(std::string_view text) { append_json_string(out, text); }
    void optional_string(const std::optional<std::string>& value) {
        if (value) {
            string(*value);
        } else {
            out.append("null");
        }
    }
    void optional_number(const std::optional<std::uint64_t>& value) {
        if (value) {
            number(*value);
        } else {
            out.append("null");
        }
    }
    // The comma is written after the value unless last is set, and the following key() turns it
    // into a new line. Setting last wrongly gives either a trailing comma or two members with
    // nothing between them.
    void member(int depth, std::string_view name, std::uint64_t value, bool last = false) {
        key(depth, name);
        number(value);
        if (!last) next();
    }
    void member(int depth, std::string_view name, std::string_view value, bool last = false) {
        key(depth, name);
        string(value);
        if (!last) next();
    }

    // Here depth is the level of the record's own braces and its members sit one deeper. No
    // indentation is written before the opening brace, as the caller has already placed it after a
    // key. A member added here must also go into task_members at the same place.
    void task(int depth, const StoredTask& t) {
        const int in = depth + 1;
        open_object(depth);
        member(in, "schemaVersion", t.schemaVersion);
        member(in, "taskId", t.taskId);
        member(in, "revision", t.revision);
        member(in, "state", task_state_name(t.state));
        key(in, "grantBinding");
        open_object(in);
        member(in + 1, "grantId", t.grantBinding.grantId);
        member(in + 1, "grantRevision", t.grantBinding.grantRevision, true);
        close_object(in);
        next();
        member(in, "title", t.title);
        member(in, "objective", t.objective);
        key(in, "requestedCapabilities");
        // An empty list stays on one line. Without this branch the brackets would land on separate
        // lines and the text would differ from the pretty form of the tree.
        if (t.requestedCapabilities.empty()) {
            raw("[]");
        } else {
            out.push_back('[');
            for (std::size_t i = 0; i < t.requestedCapabilities.size(); ++i) {
                // The comma goes before each element but the first, so the last one is not
                // followed by a comma.
                if (i != 0) next();
                newline(in + 1);
                string(t.requestedCapabilities[i]);
            }
            newline(in);
            out.push_back(']');
        }
        next();
        key(in, "checkpointRefs");
        if (t.checkpointRefs.empty()) {
            raw("[]");
        } else {
            out.push_back('[');
            for (std::size_t i = 0; i < t.checkpointRefs.size(); ++i) {
                const CheckpointReference& r = t.checkpointRefs[i];
                if (i != 0) next();
                // Array elements have no key() to start their line, so the line end and
                // indentation are written here before the brace.
                newline(in + 1);
                open_object(in + 1);
                member(in + 2, "checkpointId", r.checkpointId);
                member(in + 2, "kind", checkpoint_kind_name(r.kind));
                member(in + 2, "locator", r.locator);
                key(in + 2, "evidenceHash");
                optional_string(r.evidenceHash);
                // Optional values go through key() and optional_string(), which add no comma, so
                // it has to be written separately.
                next();
                member(in + 2, "createdUnix", r.createdUnix, true);
                close_object(in + 1);
            }
            newline(in);
            out.push_back(']');
        }
        next();
        key(in, "resume");
        open_object(in);
        member(in + 1, "policy", resume_policy_name(t.resume.policy));
        member(in + 1, "restartCount", t.resume.restartCount);
        // Written by hand because a bool passed to member() would convert to the number overload
        // and come out as 1 or 0.
        key(in + 1, "resumeRequired");
        boolean(t.resume.resumeRequired);
        next();
        key(in + 1, "resumeCursor");
        optional_string(t.resume.resumeCursor);
        next();
        key(in + 1, "lastCheckpointId");
        optional_string(t.resume.lastCheckpointId);
        next();
        key(in + 1, "lastPauseReason");
        optional_string(t.resume.lastPauseReason);
        next();
        key(in + 1, "lastHeartbeatUnix");
        optional_number(t.resume.lastHeartbeatUnix);
        // No comma comes before this, as lastHeartbeatUnix is the final member of resume.
        close_object(in);
        next();
        member(in, "createdUnix", t.createdUnix);
        member(in, "updatedUnix", t.updatedUnix);
        key(in, "cancelRequestedUnix");
        optional_number(t.cancelRequestedUnix);
        next();
        key(in, "completedUnix");
        optional_number(t.completedUnix);
        next();
        key(in, "lastErrorCode");
        optional_string(t.lastErrorCode);
        close_object(depth);
    }
};

// What surrounds the records' members in the store file: the indentation
// and separators `dump_pretty` puts around a map at depth one.
constexpr std::string_view kRecordsOpen = "{\n    ";
// The four spaces match depth 2, where record keys stand. The member strings carry no indentation
// of their own before the key.
constexpr std::string_view kRecordSeparator = ",\n    ";
// Closes the records object at depth 1 and then the document at depth 0, matching the two braces
// left open by the head and kRecordsOpen.
constexpr std::string_view kRecordsClose = "\n  }\n}";
// Stands in for both the opening and closing pieces when there are no records, so the empty map
// stays on one line.
constexpr std::string_view kNoRecords = "{}\n}";

}  // namespace

// The record name passed by this and the following readers appears in refusals about type and
// length only; a missing field is named by its key alone.
TextResult<GrantBinding> read_grant_binding(const json& value) {
    return read_record(value, kGrantBindingMembers, "GrantBinding");
}

TextResult<CheckpointReference> read_checkpoint_reference(const json& value) {
    return read_record(value, kReferenceMembers, "CheckpointReference");
}

TextResult<ResumeMetadata> read_resume_metadata(const json& value) {
    return read_record(value, kResumeMembers, "ResumeMetadata");
}

// Accepts values that are well formed but not valid for a task, such as revision 0. Callers that
// need those rules apply validate_stored_task to the result.
TextResult<StoredTask> read_stored_task(const json& value) {
    return read_record(value, kStoredTaskMembers, "StoredTask");
}

TextResult<TaskDraft> read_task_draft(const json& value) {
    return read_record(value, kDraftMembers, "TaskDraft");
}

TextResult<TaskPatch> read_task_patch(const json& value) {
    return read_record(value, kPatchMembers, "TaskPatch");
}

// The table is local and static, so it is made once, on the first call. Its records entry is
// written out because a map keyed by arbitrary names has no fixed member table.
TextResult<TaskStoreDocument> read_task_store_document(const json& value) {
    static const std::array<Member<TaskStoreDocument>, 3> members = {
        Member<TaskStoreDocument>{"schemaVersion", Presence::kRequired,
                                  [](TaskStoreDocument& d, const json& v) -> TextResult<void> {
                                      return store<int>(v, read_u32,
                                                        [&](auto x) { d.schemaVersion = x; });
                                  }},
        Member<TaskStoreDocument>{"generation", Presence::kRequired,
                                  [](TaskStoreDocument& d, const json& v) -> TextResult<void> {
                                      return store<int>(v, read_u64,
                                                        [&](auto x) { d.generation = x; });
                                  }},
        Member<TaskStoreDocument>{"records", Presence::kRequired,
                                  [](TaskStoreDocument& d, const json& v) -> TextResult<void> {
                                      // Unlike a record, the map has no array form, so even an
                                      // empty array is refused.
                                      if (!v.is_object())
                                          return text_error(jr::invalid_type(v, "a map"));
                                      d.records.clear();
                                      for (auto it = v.begin(); it != v.end(); ++it) {
                                          // One unreadable record refuses the whole document; the
                                          // records already stored are dropped with it. The map
                                          // key is stored as given, apart from the taskId inside
                                          // the record.
                                          auto task = read_stored_task(it.value());
                                          if (!task) return std::unexpected(task.error());
                                          d.records.insert_or_assign(it.key(), std::move(*task));
                                      }
                                      return {};
                                  }},
    };
    return read_record(value, members, "TaskStoreDocument");
}

// schemaVersion is set first because ordered_json keeps insertion order and the store form starts
// with it.
ordered_json stored_task_to_store_value(const StoredTask& task) {
    ordered_json out = ordered_json::object();
    out["schemaVersion"] = task.schemaVersion;
    task_members(task, out);
    return out;
}

std::string task_store_record_member(std::string_view key, const StoredTask& task) {
    // Written directly rather than through a JSON tree, byte for byte what
    // `dump_pretty(ordered_json)` makes of the same record at this depth.
    StoreTextWriter w;
    // Only a starting size to save early regrowth; a longer record still grows the string.
    w.out.reserve(1024);
    w.string(key);
    w.raw(": ");
    // Depth 2 is document, then records, then this member. The record's fields therefore get six
    // spaces and its closing brace four.
    w.task(2, task);
    // The move is needed: out is a member of a local object, so a plain return would copy it.
    return std::move(w.out);
}

// Stops right after the "records" key with the document's brace still open, so the result is not
// JSON by itself. With version 1 and generation 7 it holds an opening brace, the two numbers each
// on an indented line, and the key awaiting its value.
std::string task_store_head(std::uint32_t schema_version, std::uint64_t generation) {
    StoreTextWriter w;
    w.open_object(0);
    w.key(1, "schemaVersion");
    w.number(schema_version);
    w.next();
    w.key(1, "generation");
    w.number(generation);
    w.next();
    w.key(1, "records");
    return std::move(w.out);
}

// Must count the same pieces that assemble_task_store_text appends. For a head of 100 bytes and
// members of 10 and 20, the sum is 100 + 12 for opening and closing, + 6 for one separator, + 30,
// which is 148; with no members it is 104.
std::uint64_t task_store_text_size(std::string_view head,
                                   std::span<const std::string* const> members) {
    if (members.empty()) return sat::add(head.size(), kNoRecords.size());
    std::uint64_t size = sat::add(head.size(), kRecordsOpen.size() + kRecordsClose.size());
    // The subtraction cannot wrap, because an empty list has already returned above.
    size = sat::add(size, sat::mul(members.size() - 1, kRecordSeparator.size()));
    for (const std::string* member : members) size = sat::add(size, member->size());
    return size;
}

// The pointers must not be null, and the members are written in the order given, so the caller
// supplies key order. Neither head nor a member may refer to the text in out, which is cleared
// before they are read.
void assemble_task_store_text(std::string& out, std::string_view head,
                              std::span<const std::string* const> members) {
    out.clear();
    // Reserving the full length up front lets the appends below run without moving the text.
    out.reserve(task_store_text_size(head, members));
    out.append(head);
    if (members.empty()) {
        out.append(kNoRecords);
        return;
    }
    out.append(kRecordsOpen);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out.append(kRecordSeparator);
        out.append(*members[i]);
    }
    out.append(kRecordsClose);
}

std::string serialize_task_store(const TaskStoreDocument& document) {
    std::vector<std::string> members;
    members.reserve(document.records.size());
    for (const auto& [key, task] : document.records) {
        members.push_back(task_store_record_member(key, task));
    }
    // Addresses are taken only once the members vector is complete; taken while it was still
    // growing, they could be left dangling by a reallocation.
    std::vector<const std::string*> pointers;
    pointers.reserve(members.size());
    for (const std::string& member : members) pointers.push_back(&member);
    std::string text;
    // The head is a temporary that lives until the end of this call, long enough for the view made
    // from it.
    assemble_task_store_text(text, task_store_head(document.schemaVersion, document.generation),
                             pointers);
    return text;
}

json checkpoint_reference_to_value(const CheckpointReference& reference) {
    return reference_value<json>(reference);
}

// Holds what task_members writes and no schemaVersion; for a list, that number appears once at the
// top in task_list_to_value.
json task_view_to_value(const TaskView& view) {
    json out = json::object();
    task_members(view, out);
    return out;
}

json task_views_to_value(const std::vector<TaskView>& views) {
    json out = json::array();
    for (const TaskView& view : views) out.push_back(task_view_to_value(view));
    return out;
}

// Here records is an array of views in the list's order, whereas the store file has an object
// keyed by record.
json task_list_to_value(const TaskList& list) {
    json out = json::object();
    out["schemaVersion"] = list.schemaVersion;
    out["generation"] = list.generation;
    out["records"] = task_views_to_value(list.records);
    return out;
}

}  // namespace kelvra
