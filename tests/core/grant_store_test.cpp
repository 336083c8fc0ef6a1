/*
 * Drives the grant store through real files in a temporary folder and checks the resulting bytes,
 * the loaded document and the exact error texts. Input is built as raw JSON text when opening is
 * under test, and as structs changed in memory when committing is. Most tests follow one path: put
 * a file or start with none, open the store, change its document, commit, then read the file back
 * or open it again. Failures and process ends are injected by Env subclasses that forward to the
 * default one. The live document, its ".new" staged file and its ".bak" backup lie side by side,
 * so a test that loops over cases on opening, failing or crashing clears the data folder before
 * each one.
 */
#include "core/grant_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "protocol/staged_writer.h"
#include "protocol/strict_json.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;
// Fixed clock passed to every opening, so results do not depend on the day of the run. Migrated
// records are stamped with it, and expiry is measured against it: an expiresUnix of 5 is long
// past.
constexpr std::uint64_t kNow = 1'800'000'000;

// Owns one fresh temporary directory for the life of a test and deletes the whole tree in its
// destructor, also when an assertion ended the test early.
class Folder {
  public:
    Folder() {
        std::string pattern = fs::temp_directory_path().string() + "/kelvra-grants-XXXXXX";
        // A constructor cannot use the ASSERT macros, and going on without a folder would make
        // every later path wrong, so the process stops here.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Resolves symbolic links in the temporary path. The store records the canonical root of a
        // workspace, and the migration test compares that with a path built from this one; behind
        // a link the two would differ.
        path_ = fs::canonical(pattern).string();
    }
    ~Folder() {
        // The error_code overload keeps remove_all from throwing out of a destructor over a
        // filesystem error.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Returns the file's exact bytes; binary mode rules out newline translation. A file that cannot be
// opened gives an empty string rather than an error, so tests that care about absence check
// fs::exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // store reads the full text afterwards. An existing file is truncated first.
    std::ofstream(path, std::ios::binary) << text;
}

class GrantStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = folder_.path() + "/work";
        // The legacy grants name "src" as a readable path and are validated during migration, so
        // the folder has to be there.
        fs::create_directories(workspace_ + "/src");
        // Only the path is set. The data/guard folders are left out so that a first start has to
        // create them itself.
        live_ = folder_.path() + "/data/guard/workspace-grants.json";
    }

    // A legacy grant (the older list form) that validates.
    std::string legacy_grant(const std::string& id, const std::string& extra = "") const {
        // The id and `extra` are pasted in unescaped. A caller who wants a tab in the id passes
        // the JSON escape, and `extra` has to begin with its own comma, as in `,"revoked":true`.
        return R"({"schemaVersion":1,"grantId":")" + id + R"(","root":")" + workspace_ +
               R"(","readablePaths":["src"],"allowedCapabilities":["repository.read"])" + extra +
               "}";
    }

    // One current record; `fields` replaces members by name.
    std::string record(const std::string& key, const std::string& overrides = "") const {
        // The defaults form a valid record, so a case that overrides one member is refused for
        // that member alone. Both times are 10, which is why an updatedUnix of 9 falls before the
        // creation and is invalid.
        nlohmann::json r = {
            {"schemaVersion", 1u},
            {"grantId", key},
            {"state", "PENDING"},
            {"revision", 1u},
            {"createdUnix", 10u},
            {"updatedUnix", 10u},
            {"activatedUnix", nullptr},
            {"revokedUnix", nullptr},
            {"canonicalRootAtValidation", workspace_},
            {"grant", {{"schemaVersion", 1u}, {"grantId", key}, {"root", workspace_}}},
        };
        // update() replaces whole top-level members and does not merge nested ones. An override of
        // "grant" therefore has to bring its own schemaVersion, grantId and root.
        if (!overrides.empty()) r.update(nlohmann::json::parse(overrides));
        return r.dump();
    }

    // Joins ready-made record texts by hand instead of building a JSON object, because an object
    // would sort the keys and drop repeats. Cases need both: "b" written before "a", and the same
    // key twice.
    std::string document(const std::vector<std::pair<std::string, std::string>>& records,
                         std::uint64_t generation = 3) const {
        std::string out =
            R"({"schemaVersion":1,"generation":)" + std::to_string(generation) + R"(,"records":{)";
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i > 0) out += ",";
            // Keys are escaped through dump(); the record text goes in as it stands, so it may
            // also be an array.
            out += nlohmann::json(records[i].first).dump() + ":" + records[i].second;
        }
        return out + "}}";
    }

    // The in-memory counterpart of record(). State, revision and the optional times keep the
    // struct's defaults, which a commit accepts as a pending record.
    StoredWorkspaceGrant pending(const std::string& id) const {
        StoredWorkspaceGrant r;
        r.grantId = id;
        r.createdUnix = r.updatedUnix = kNow;
        r.canonicalRootAtValidation = workspace_;
        r.grant.grantId = id;
        r.grant.root = workspace_;
        r.grant.readablePaths = {"src"};
        r.grant.allowedCapabilities = {"repository.read"};
        return r;
    }

    Folder folder_;
    std::string workspace_;
    std::string live_;
};

// With nothing on disk, opening itself commits an empty document. Generation stays 0, and no
// backup appears because there was no earlier file to keep.
TEST_F(GrantStoreTest, FirstStartWritesTheEmptyDocument) {
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_TRUE(store->document.records.empty());
    EXPECT_EQ(store->document.generation, 0u);
    EXPECT_EQ(slurp(live_),
              "{\n  \"schemaVersion\": 1,\n  \"generation\": 0,\n  \"records\": {}\n}");
    EXPECT_FALSE(fs::exists(live_ + ".bak"));
    EXPECT_FALSE(fs::exists(live_ + ".new"));
}

TEST_F(GrantStoreTest, FileFormIsIndentedInDeclaredOrder) {
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value());
    auto r = pending(" g1 ");
    // The map key and the record's own id are trimmed while the id inside the grant keeps its
    // blanks. The commit accepts the pair, so the comparison with the key ignores surrounding
    // blanks, and the blanks must reach the file unchanged.
    r.grantId = "g1";
    r.grant.grantId = " g1 ";
    store->document.records["g1"] = r;
    store->document.generation = 1;
    ASSERT_TRUE(commit_grant_store(*store).has_value());
    const std::string text = slurp(live_);
    // rfind with position 0 can match only at the start of the text, so this is a prefix test that
    // does not search the rest.
    EXPECT_EQ(text.rfind(
                  "{\n  \"schemaVersion\": 1,\n  \"generation\": 1,\n  \"records\": {\n    \"g1\": "
                  "{\n      \"schemaVersion\": 1,\n      \"grantId\": \"g1\",\n      \"state\": "
                  "\"PENDING\",",
                  0),
              0u);
    EXPECT_NE(text.find("\"activatedUnix\": null,\n      \"revokedUnix\": null,\n      "
                        "\"canonicalRootAtValidation\": "),
              std::string::npos);
    EXPECT_NE(text.find("\"grantId\": \" g1 \",\n        \"root\""), std::string::npos);
    EXPECT_NE(text.find("\"writablePaths\": [],"), std::string::npos);
    // The file ends with the closing brace. A final newline would also break the byte comparisons
    // elsewhere.
    EXPECT_NE(text.back(), '\n');
    // The previous document survives as the backup, byte for byte.
    EXPECT_EQ(slurp(live_ + ".bak"),
              "{\n  \"schemaVersion\": 1,\n  \"generation\": 0,\n  \"records\": {}\n}");
    // Reading the file back must give an equal document, which shows that nothing is lost on the
    // way, including the blanks in the inner id and the unset times.
    auto again = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->document, store->document);
}

// The whole document dumped as one tree: the file form every commit must
// write, however little of the document changed since the last one.
std::string reference_file_form(const GrantStoreDocument& document) {
    // ordered_json keeps insertion order, so the assignments below fix the member order of the
    // file. With plain json the members would come out sorted by name, and the comparison would
    // fail.
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const auto& [key, r] : document.records) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["schemaVersion"] = r.schemaVersion;
        out["grantId"] = r.grantId;
        out["state"] = std::string(stored_grant_state_name(r.state));
        out["revision"] = r.revision;
        out["createdUnix"] = r.createdUnix;
        out["updatedUnix"] = r.updatedUnix;
        // An unset time is written as an explicit null and not left out, so every record has the
        // same members.
        out["activatedUnix"] = r.activatedUnix ? nlohmann::ordered_json(*r.activatedUnix) : nullptr;
        out["revokedUnix"] = r.revokedUnix ? nlohmann::ordered_json(*r.revokedUnix) : nullptr;
        // One step below appends the byte FF, which is never valid UTF-8 and which the JSON
        // library refuses to dump by default, so the root is converted before it goes into the
        // tree.
        out["canonicalRootAtValidation"] = to_valid_utf8(r.canonicalRootAtValidation);
        out["grant"] = workspace_grant_to_store_value(r.grant);
        records[key] = std::move(out);
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["schemaVersion"] = document.schemaVersion;
    root["generation"] = document.generation;
    root["records"] = std::move(records);
    return dump_pretty(root);
}

// The steps run in order on one open store and build on each other: "b" is revoked, later erased,
// then added again. Text kept from an earlier commit would show up as a difference from the
// reference, which is built anew each time.
TEST_F(GrantStoreTest, EveryCommitWritesTheWholeCurrentDocument) {
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value()) << store.error();
    // Each step changes the document the way a caller could, directly
    // included; the file must follow every change, also to a record that an
    // earlier commit already wrote.
    const std::vector<std::pair<const char*, std::function<void(GrantStoreDocument&)>>> steps = {
        {"first records",
         [&](GrantStoreDocument& d) {
             // Ids are given out of key order and include quotes, a tab and non-ASCII letters, so
             // sorting and key escaping are covered from the first step on.
             for (const char* id : {"b", "a", "c\"q\"\tx", "\xC3\xA9t\xC3\xA9"})
                 d.records[id] = pending(id);
         }},
        {"one nested list grows",
         [](GrantStoreDocument& d) { d.records["a"].grant.readablePaths.push_back("docs"); }},
        {"a list becomes empty",
         [](GrantStoreDocument& d) { d.records["b"].grant.readablePaths.clear(); }},
        {"state and times",
         [](GrantStoreDocument& d) {
             auto& r = d.records["b"];
             r.state = StoredGrantState::kRevoked;
             r.revokedUnix = kNow + 1;
             r.updatedUnix = kNow + 1;
             r.grant.revoked = true;
         }},
        {"optional grant members",
         [](GrantStoreDocument& d) {
             d.records["a"].grant.expiresUnix = kNow + 50;
             d.records["a"].grant.repositoryIdentity = "origin";
         }},
        {"invalid UTF-8 in the root",
         [](GrantStoreDocument& d) { d.records["a"].canonicalRootAtValidation += "\xFF"; }},
        {"a record goes", [](GrantStoreDocument& d) { d.records.erase("b"); }},
        {"a record comes back between others",
         [&](GrantStoreDocument& d) { d.records["b"] = pending("b"); }},
        {"only the generation", [](GrantStoreDocument& d) { ++d.generation; }},
        {"all records go", [](GrantStoreDocument& d) { d.records.clear(); }},
        {"one again", [&](GrantStoreDocument& d) { d.records["z"] = pending("z"); }},
    };
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change(store->document);
        // Every step raises the generation, so even a step that changes no record gives a new
        // text. The "only the generation" step therefore raises it by two.
        ++store->document.generation;
        ASSERT_TRUE(commit_grant_store(*store).has_value());
        EXPECT_EQ(slurp(live_), reference_file_form(store->document));
        // The file and the public serializer are each held against the reference, so the two ways
        // of producing the text cannot drift apart.
        EXPECT_EQ(serialize_grant_store(store->document), reference_file_form(store->document));
        auto reopened = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(reopened.has_value()) << reopened.error();
        // Only the counts are compared. After the FF step the file holds the converted root while
        // memory still holds the raw byte, so a comparison of the whole documents would fail.
        EXPECT_EQ(reopened->document.records.size(), store->document.records.size());
    }
}

// A staged file without a live one is taken as the document and renamed. The live file then has
// the staged bytes exactly, which a parse and rewrite would not give, since this text is compact
// and the store writes indented.
TEST_F(GrantStoreTest, OnlyStagedFileIsMovedIntoPlace) {
    const std::string text = document({{"g1", record("g1")}});
    put(live_ + ".new", text);
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(store->document.records.size(), 1u);
    EXPECT_EQ(slurp(live_), text);
    EXPECT_FALSE(fs::exists(live_ + ".new"));
}

TEST_F(GrantStoreTest, StagedFileBesideValidLiveFileIsDeleted) {
    const std::string text = document({{"g1", record("g1")}});
    put(live_, text);
    // The staged document is empty while the live one has a record, so the count below tells which
    // of them was used.
    put(live_ + ".new", document({}));
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(store->document.records.size(), 1u);
    EXPECT_EQ(slurp(live_), text);  // not rewritten
    EXPECT_FALSE(fs::exists(live_ + ".new"));
    // A commit over an existing live file leaves a backup, so its absence shows that opening a
    // valid file commits nothing.
    EXPECT_FALSE(fs::exists(live_ + ".bak"));
}

TEST_F(GrantStoreTest, SizeLimitOnOpening) {
    std::string text = document({});
    // Trailing blanks are legal JSON whitespace, so padding changes the size and nothing else.
    // This file has exactly kGrantStoreMaxBytes bytes and is accepted; the next has one more and
    // is refused.
    put(live_, text + std::string(kGrantStoreMaxBytes - text.size(), ' '));
    auto at_limit = open_grant_store(live_, kNow, default_env());
    EXPECT_TRUE(at_limit.has_value()) << at_limit.error();
    put(live_, text + std::string(kGrantStoreMaxBytes - text.size() + 1, ' '));
    auto over = open_grant_store(live_, kNow, default_env());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "grant store exceeds the 4 MiB safety limit");
}

// Each older form becomes pending records keyed by the trimmed id. The generation tells whether
// anything was migrated: 1 when at least one grant was, 0 for an empty list or a bare schema 0.
TEST_F(GrantStoreTest, LegacyFormsMigrateIntoPendingRecords) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> keys;
        std::uint64_t generation;
    };
    const Case cases[] = {
        {"top-level list",
         "[" + legacy_grant(" g1 ") + "," + legacy_grant("g2") + "]",
         {"g1", "g2"},
         1},
        {"schema 0 with grants",
         R"({"schemaVersion":0,"grants":[)" + legacy_grant("a") + "]}",
         {"a"},
         1},
        {"schema 0 alone", R"({"schemaVersion":0})", {}, 0},
        {"grants without schema",
         R"({"grants":[)" + legacy_grant("b") + R"(],"note":1})",
         {"b"},
         1},
        {"empty list", "[]", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this the backup of the previous case would still be there when the backup is
        // checked below.
        fs::remove_all(folder_.path() + "/data");
        put(live_, c.text);
        auto store = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(store.has_value()) << store.error();
        EXPECT_EQ(store->document.generation, c.generation);
        std::vector<std::string> keys;
        for (const auto& [key, r] : store->document.records) {
            keys.push_back(key);
            EXPECT_EQ(r.state, StoredGrantState::kPending);
            EXPECT_EQ(r.revision, 1u);
            EXPECT_EQ(r.createdUnix, kNow);
            EXPECT_EQ(r.updatedUnix, kNow);
            EXPECT_FALSE(r.activatedUnix.has_value());
            // The legacy text has no such member; migration computes it from the grant's root. It
            // equals workspace_ because the test folder's path is canonical already.
            EXPECT_EQ(r.canonicalRootAtValidation, workspace_);
        }
        EXPECT_EQ(keys, c.keys);
        // Committed at once; the legacy text survives as the backup.
        EXPECT_EQ(slurp(live_ + ".bak"), c.text);
        EXPECT_EQ(slurp(live_), serialize_grant_store(store->document));
    }
    // The untrimmed identifier is kept inside the grant.
    fs::remove_all(folder_.path() + "/data");
    put(live_, "[" + legacy_grant(" g1 ") + "]");
    EXPECT_EQ(open_grant_store(live_, kNow, default_env())->document.records.at("g1").grant.grantId,
              " g1 ");
}

TEST_F(GrantStoreTest, LegacyLimit) {
    // The list stays unclosed so that it can be used twice: closed after g0 to g255 it has 256
    // grants and is accepted, and with g256 added it has 257 and is refused.
    std::string list = "[";
    for (int i = 0; i < 256; ++i) list += (i ? "," : "") + legacy_grant("g" + std::to_string(i));
    put(live_, list + "]");
    auto full = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->document.records.size(), 256u);
    fs::remove_all(folder_.path() + "/data");
    put(live_, list + "," + legacy_grant("g256") + "]");
    auto over = open_grant_store(live_, kNow, default_env());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "legacy grant store contains too many records");
}

// Every refusal has to name its reason and leave the file as it was, so that a document the store
// cannot read is never overwritten by an empty one.
TEST_F(GrantStoreTest, RefusalsOnOpening) {
    // The wording for an errno belongs to the platform, so it is asked for at run time instead of
    // being written into the expected text.
    const std::string no_entry = system_error_text(ENOENT);
    struct Case {
        const char* label;
        std::string text;
        std::string error;
    };
    // Some rows rest on small differences. A schemaVersion of 1.0 is refused because the number
    // must be an integer. The ids "g1" and " g1" plus a tab collide once trimmed. Migration errors
    // quote the id untrimmed, hence two blanks before g1 in the expired case. In "smaller key
    // first" both records are broken and "b" comes first in the text, yet "a" is reported, since
    // validation goes by key order.
    const Case cases[] = {
        {"schema 2", R"({"schemaVersion":2,"generation":0,"records":{}})",
         "unsupported grant store schema"},
        {"schema null", R"({"schemaVersion":null,"grants":[]})", "unsupported grant store schema"},
        {"schema text", R"({"schemaVersion":"1"})", "unsupported grant store schema"},
        {"schema fraction", R"({"schemaVersion":1.0,"generation":0,"records":{}})",
         "unsupported grant store schema"},
        {"other members only", R"({"other":1})", "unsupported grant store schema"},
        {"string", R"("grants")", "unsupported grant store schema"},
        {"number", "5", "unsupported grant store schema"},
        {"null", "null", "unsupported grant store schema"},
        {"grants as object", R"({"schemaVersion":0,"grants":{}})",
         "cannot migrate legacy grant store: invalid type: map, expected a sequence"},
        {"invalid legacy element", R"([{"schemaVersion":1,"grantId":"x"}])",
         "cannot migrate legacy grant store: missing field `root`"},
        {"duplicate legacy identifier",
         "[" + legacy_grant("g1") + "," + legacy_grant(" g1\\t") + "]",
         "duplicate legacy grant identifier: g1"},
        {"revoked legacy grant", "[" + legacy_grant("g1", R"(,"revoked":true)") + "]",
         "cannot migrate grant g1: workspace grant is revoked"},
        {"expired legacy grant", "[" + legacy_grant(" g1", R"(,"expiresUnix":5)") + "]",
         "cannot migrate grant  g1: workspace grant is expired"},
        {"legacy root gone",
         R"([{"schemaVersion":1,"grantId":"g1","root":"/nonexistent-kelvra","readablePaths":["."],"allowedCapabilities":["c"]}])",
         "cannot migrate grant g1: cannot canonicalize workspace root: " + no_entry},
        {"bad JSON", "{", "invalid grant store JSON: "},
        {"byte-order mark", "\xEF\xBB\xBF{}", "invalid grant store JSON: "},
        {"trailing text", R"({"schemaVersion":0} x)", "invalid grant store JSON: "},
        {"257 records", "", "grant store contains too many records"},
        {"key mismatch", document({{"a", record("b")}}), "grant store key mismatch for a"},
        {"grant id case",
         document(
             {{"a", record("a", R"({"grant":{"schemaVersion":1,"grantId":"A","root":"/w"}})")}}),
         "grant store key mismatch for a"},
        {"revision 0", document({{"a", record("a", R"({"revision":0})")}}),
         "grant a has an invalid revision"},
        {"timestamps", document({{"a", record("a", R"({"updatedUnix":9})")}}),
         "grant a has invalid timestamps"},
        {"blank root", document({{"a", record("a", R"({"canonicalRootAtValidation":"  "})")}}),
         "grant a lacks its validated canonical root"},
        {"revoked without time", document({{"a", record("a", R"({"state":"REVOKED"})")}}),
         "revoked grant a lacks a revocation timestamp"},
        {"record schema", document({{"a", record("a", R"({"schemaVersion":2})")}}),
         "grant a uses an unsupported schema"},
        {"smaller key first",
         document(
             {{"b", record("b", R"({"revision":0})")}, {"a", record("a", R"({"updatedUnix":1})")}}),
         "grant a has invalid timestamps"},
        {"missing canonical root",
         R"({"schemaVersion":1,"generation":0,"records":{"a":{"schemaVersion":1,"grantId":"a","state":"PENDING","revision":1,"createdUnix":1,"updatedUnix":1,"grant":{"schemaVersion":1,"grantId":"a","root":"/w"}}}})",
         "invalid grant store document: missing field `canonicalRootAtValidation`"},
        {"lower-case state", document({{"a", record("a", R"({"state":"active"})")}}),
         "invalid grant store document: unknown variant `active`, expected one of `PENDING`, "
         "`ACTIVE`, `REVOKED`"},
        {"records as list", R"({"schemaVersion":1,"generation":0,"records":[]})",
         "invalid grant store document: invalid type: sequence, expected a map"},
        {"missing generation", R"({"schemaVersion":1,"records":{}})",
         "invalid grant store document: missing field `generation`"},
        {"negative generation", R"({"schemaVersion":1,"generation":-1,"records":{}})",
         "invalid grant store document: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder_.path() + "/data");
        std::string text = c.text;
        // An empty text marks the one case that is too long to write out: 257 valid records, one
        // above the limit, so that only the count can be the reason.
        if (text.empty()) {
            std::vector<std::pair<std::string, std::string>> many;
            for (int i = 0; i < 257; ++i)
                many.emplace_back("k" + std::to_string(i), record("k" + std::to_string(i)));
            text = document(many);
        }
        put(live_, text);
        auto store = open_grant_store(live_, kNow, default_env());
        ASSERT_FALSE(store.has_value());
        // An expected text ending in ": " is a prefix. What follows is the JSON parser's own
        // message, which these tests do not pin down; the other texts must match in full.
        if (c.error.ends_with(": ")) {
            EXPECT_EQ(store.error().rfind(c.error, 0), 0u) << store.error();
        } else {
            EXPECT_EQ(store.error(), c.error);
        }
        EXPECT_EQ(slurp(live_), text);  // nothing is repaired
    }
}

TEST_F(GrantStoreTest, AcceptedRecordForms) {
    struct Case {
        const char* label;
        std::string text;
    };
    // A record may also be a plain array of its members in declared order: schema 1, id "a",
    // ACTIVE, revision 2, created 1, updated 2, activated 2, no revocation, the root and the
    // grant.
    const std::string as_array =
        nlohmann::json::array({1u,
                               "a",
                               "ACTIVE",
                               2u,
                               1u,
                               2u,
                               2u,
                               nullptr,
                               workspace_,
                               {{"schemaVersion", 1u}, {"grantId", "a"}, {"root", workspace_}}})
            .dump();
    // In the repeated-key row the first value has the id "b" under the key "a", which would be a
    // key mismatch. The row is accepted only because the later value replaces it before
    // validation.
    const Case cases[] = {
        {"grant id with a leading blank",
         document(
             {{"a", record("a", R"({"grant":{"schemaVersion":1,"grantId":" a","root":"/w"}})")}})},
        {"no activation or revocation time",
         R"({"schemaVersion":1,"generation":0,"records":{"a":{"schemaVersion":1,"grantId":"a","state":"PENDING","revision":1,"createdUnix":1,"updatedUnix":1,"canonicalRootAtValidation":"/w","grant":{"schemaVersion":1,"grantId":"a","root":"/w"}}}})"},
        {"record as an array", document({{"a", as_array}})},
        {"unknown members skipped", document({{"a", record("a", R"({"note":{"x":1}})")}})},
        {"repeated record key, later wins", document({{"a", record("b")}, {"a", record("a")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder_.path() + "/data");
        put(live_, c.text);
        auto store = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(store.has_value()) << store.error();
        ASSERT_EQ(store->document.records.size(), 1u);
        EXPECT_EQ(store->document.records.begin()->first, "a");
    }
}

TEST_F(GrantStoreTest, OversizedCommitTouchesNoFile) {
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value());
    const std::string before = slurp(live_);
    auto r = pending("big");
    // 5000 paths of 1000 characters make at least 5,000,000 bytes, above the 4,194,304 of the
    // limit. The size has to be checked before staging, since neither a staged file nor a backup
    // may appear.
    r.grant.readablePaths.assign(5000, std::string(1000, 'p'));
    store->document.records["big"] = r;
    auto committed = commit_grant_store(*store);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), "grant store exceeds the 4 MiB safety limit");
    EXPECT_EQ(slurp(live_), before);
    EXPECT_FALSE(fs::exists(live_ + ".new"));
    EXPECT_FALSE(fs::exists(live_ + ".bak"));
}

TEST_F(GrantStoreTest, InvalidDocumentIsNotCommitted) {
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value());
    auto r = pending("a");
    // Nothing checks a record when it is put into the map; the commit does, and before it creates
    // the staged file.
    r.revision = 0;
    store->document.records["a"] = r;
    auto committed = commit_grant_store(*store);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), "grant a has an invalid revision");
    EXPECT_FALSE(fs::exists(live_ + ".new"));
}

TEST_F(GrantStoreTest, ACommitValidatesWhatChangedSinceTheLastOne) {
    auto store = open_grant_store(live_, kNow, default_env());
    ASSERT_TRUE(store.has_value());
    for (const char* id : {"a", "b", "c"}) store->document.records[id] = pending(id);
    ASSERT_TRUE(commit_grant_store(*store).has_value());
    // A copy of the last good state. Each case starts from it again, so one breakage cannot hide
    // behind another.
    const GrantStoreDocument good = store->document;
    const std::string written = slurp(live_);
    // Each case breaks records that the last commit wrote; the first broken
    // record in key order decides, and nothing is written.
    const std::vector<std::pair<std::function<void(GrantStoreDocument&)>, std::string>> cases = {
        {[](GrantStoreDocument& d) { d.records["b"].revision = 0; },
         "grant b has an invalid revision"},
        {[](GrantStoreDocument& d) { d.records["c"].grant.grantId = "other"; },
         "grant store key mismatch for c"},
        {[](GrantStoreDocument& d) {
             // Two records break at once: "c" becomes revoked without a time, "b" gets a root of
             // only a blank and a tab. "b" is reported because it comes first in key order,
             // although "c" was changed first.
             d.records["c"].state = StoredGrantState::kRevoked;
             d.records["b"].canonicalRootAtValidation = " \t";
         },
         "grant b lacks its validated canonical root"},
        {[](GrantStoreDocument& d) { d.records["a"].updatedUnix = 0; },
         "grant a has invalid timestamps"},
        {[](GrantStoreDocument& d) { d.schemaVersion = 2; }, "unsupported grant store schema"},
    };
    for (const auto& [breakage, text] : cases) {
        SCOPED_TRACE(text);
        store->document = good;
        breakage(store->document);
        auto committed = commit_grant_store(*store);
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error(), text);
        EXPECT_EQ(slurp(live_), written);
        EXPECT_FALSE(fs::exists(live_ + ".new"));
    }
    // The same store must still work after the refused commits. If a failed attempt were
    // remembered as written, this commit could leave out or repeat the wrong text.
    store->document = good;
    ++store->document.generation;
    ASSERT_TRUE(commit_grant_store(*store).has_value());
    EXPECT_EQ(slurp(live_), serialize_grant_store(store->document));
}

TEST_F(GrantStoreTest, PathRules) {
    // A bare file name has no folder part, so there is no directory to create or to stage in, and
    // it is refused.
    auto bare = open_grant_store("workspace-grants.json", kNow, default_env());
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error(), "grant store path has no parent");
    // A regular file stands where a folder is needed, so creating the guard directory below it
    // fails with ENOTDIR whatever rights the test runs with.
    put(folder_.path() + "/file", "x");
    auto under_file =
        open_grant_store(folder_.path() + "/file/guard/workspace-grants.json", kNow, default_env());
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error(), "cannot create grant store directory: " + folder_.path() +
                                      "/file/guard: " + system_error_text(ENOTDIR));
    // The live path itself is now a directory. It exists, so it must not be taken for a first
    // start, and the store refuses it.
    fs::create_directories(live_);
    auto directory = open_grant_store(live_, kNow, default_env());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), "cannot read grant store: " + live_ + ": not a regular file");
}

// ---- faults through the seam ------------------------------------------------

// Fails the first call of one kind on a path ending in `suffix`.
class FaultEnv : public ForwardingEnv {
  public:
    // The kind of call to fail. The fault stays armed: a matching call fails each time, with the
    // same error and without reaching the real system.
    enum class Op { kOpen, kWrite, kFsync, kLink, kRename };
    FaultEnv(Op op, std::string suffix, int error)
        : ForwardingEnv(default_env()), op_(op), suffix_(std::move(suffix)), error_(error) {}

    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        // Fails before the real open, so no empty file is left behind by the refused call.
        if (op_ == Op::kOpen && p.ends_with(suffix_)) return std::unexpected(error_);
        auto fd = ForwardingEnv::open(p, f, m);
        // write and fsync get a descriptor and no path, so the descriptor of the watched file is
        // remembered here to recognise them later.
        if (fd && p.ends_with(suffix_)) watched_fd_ = *fd;
        return fd;
    }
    SysResult<size_t> write(int fd, const void* d, size_t n) override {
        if (op_ == Op::kWrite && fd == watched_fd_) return std::unexpected(error_);
        return ForwardingEnv::write(fd, d, n);
    }
    SysResult<void> fsync(int fd) override {
        if (op_ == Op::kFsync && fd == watched_fd_) return std::unexpected(error_);
        return ForwardingEnv::fsync(fd);
    }
    SysResult<void> link(const std::string& a, const std::string& b) override {
        // A link is matched by the new name, the second argument, because the backup is the name
        // being created. A rename is matched by the old name, since the staged file is what gets
        // moved.
        if (op_ == Op::kLink && b.ends_with(suffix_)) return std::unexpected(error_);
        return ForwardingEnv::link(a, b);
    }
    SysResult<void> rename(const std::string& a, const std::string& b) override {
        if (op_ == Op::kRename && a.ends_with(suffix_)) return std::unexpected(error_);
        return ForwardingEnv::rename(a, b);
    }
    SysResult<void> close(int fd) override {
        // The system hands out closed descriptor numbers again. Without this reset the fault could
        // hit a different file that happens to get the same number.
        if (fd == watched_fd_) watched_fd_ = -1;
        return ForwardingEnv::close(fd);
    }

  private:
    Op op_;
    std::string suffix_;
    int error_;
    // Real descriptors are never negative, so -1 matches no call while the watched file is not
    // open.
    int watched_fd_ = -1;
};

TEST_F(GrantStoreTest, AFailedReadAtOpeningNamesTheFileAndTheSystemError) {
    // This first opening creates the live file. The suffix in the next line begins with a slash
    // and ends in ".json", so it matches the live file but neither ".new" nor ".bak".
    ASSERT_TRUE(open_grant_store(live_, kNow, default_env()).has_value());
    FaultEnv env(FaultEnv::Op::kOpen, "/workspace-grants.json", EIO);
    auto store = open_grant_store(live_, kNow, env);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), "cannot read grant store: " + live_ + ": " + system_error_text(EIO));
}

TEST_F(GrantStoreTest, FailedCommitLeavesMemoryAndRecoverableFiles) {
    using Op = FaultEnv::Op;
    struct Case {
        const char* label;
        Op op;
        std::string suffix;
        int error;
        std::string text;
        std::string named;  // the file the text names
        bool change_visible_at_next_start;
    };
    // The rows follow the order of a commit: create, write and flush the staged file, link the
    // backup, rename. Each needs the steps before it to succeed. The rename error names the live
    // file, so its `named` part is empty.
    const Case cases[] = {
        {"create staged", Op::kOpen, ".json.new", ENOSPC, "cannot stage grant store: ", ".new",
         false},
        {"write staged", Op::kWrite, ".json.new", ENOSPC,
         "cannot write staged grant store: ", ".new", false},
        {"flush staged", Op::kFsync, ".json.new", EIO, "cannot flush staged grant store: ", ".new",
         false},
        {"back up", Op::kLink, ".json.bak", EACCES, "cannot back up grant store: ", ".bak", false},
        {"rename staged", Op::kRename, ".json.new", EIO, "cannot commit grant store: ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder_.path() + "/data");
        // A first start has no file to back up, so the live file is made without faults
        // beforehand; otherwise the backup row would not fail.
        ASSERT_TRUE(open_grant_store(live_, kNow, default_env()).has_value());
        const std::string before_text = slurp(live_);
        FaultEnv env(c.op, c.suffix, c.error);
        // Opening a valid live file stages nothing, so the armed fault does not fire here and is
        // met only by the commit below.
        auto store = open_grant_store(live_, kNow, env);
        ASSERT_TRUE(store.has_value()) << store.error();
        store->document.records["g1"] = pending("g1");
        store->document.generation = 1;
        const GrantStoreDocument changed = store->document;
        auto committed = commit_grant_store(*store);
        ASSERT_FALSE(committed.has_value());
        EXPECT_EQ(committed.error(), c.text + live_ + c.named + ": " + system_error_text(c.error));
        EXPECT_EQ(store->document, changed);   // the commit never touches memory
        EXPECT_EQ(slurp(live_), before_text);  // the live file was never missing or changed
        // The next start sees either the old or, once the live file was
        // gone, the new document; never a mixture and never nothing.
        auto reopened = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(reopened.has_value()) << reopened.error();
        // All five faults strike before the live file is replaced, so each row expects the old,
        // empty document, whatever was staged.
        EXPECT_EQ(reopened->document.records.size(), c.change_visible_at_next_start ? 1u : 0u);
        EXPECT_FALSE(fs::exists(live_ + ".new"));
    }
}

TEST_F(GrantStoreTest, FailedFirstCommitStopsTheOpening) {
    // The folder is empty, so opening has to commit the first document. The failed flush must come
    // back as the opening's error instead of a store that exists only in memory.
    FaultEnv env(FaultEnv::Op::kFsync, ".json.new", EIO);
    auto store = open_grant_store(live_, kNow, env);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(),
              "cannot flush staged grant store: " + live_ + ".new: " + system_error_text(EIO));
}

// Ends the process at one named step, as a power cut would.
class CrashEnv : public ForwardingEnv {
  public:
    explicit CrashEnv(std::string step) : ForwardingEnv(default_env()), step_(std::move(step)) {}
    void crash_point(std::string_view step) override {
        // _exit runs no destructors and no exit handlers, so no cleanup code can tidy the files
        // and they stay as they were at that step. The parent looks for this status.
        if (step == step_) ::_exit(137);
    }

  private:
    std::string step_;
};

TEST_F(GrantStoreTest, CrashAtEveryStepOfACommitRecovers) {
    struct Case {
        const char* step;
        bool revoked_after_restart;
        bool staged_left;
        bool live_left;
    };
    // The rename is the turning point. At the two earlier steps the old live file and the staged
    // one both exist, and the restart keeps the old; afterwards the staged name is gone and the
    // revocation holds. The live file is there in every row.
    const Case cases[] = {
        {"grant_store.staged", false, true, true},
        {"grant_store.backed_up", false, true, true},
        {"grant_store.renamed", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(folder_.path() + "/data");
        {
            auto store = open_grant_store(live_, kNow, default_env());
            ASSERT_TRUE(store.has_value());
            store->document.records["g1"] = pending("g1");
            store->document.generation = 1;
            ASSERT_TRUE(commit_grant_store(*store).has_value());
        }
        // The crash has to end a process, so the commit runs in a child that shares the folder but
        // not the memory.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit on every path. Returning would run the remaining
        // tests a second time and delete the parent's folder. A failed assertion here would not
        // reach the parent either, so the exit status carries the result: 2 if opening failed, 0
        // if no crash point matched.
        if (child == 0) {
            CrashEnv env(c.step);
            auto store = open_grant_store(live_, kNow, env);
            if (!store) ::_exit(2);
            auto& r = store->document.records.at("g1");
            r.state = StoredGrantState::kRevoked;
            r.grant.revoked = true;
            r.revokedUnix = kNow + 1;
            r.updatedUnix = kNow + 1;
            r.revision = 2;
            store->document.generation = 2;
            (void)commit_grant_store(*store);
            ::_exit(0);  // the crash point did not fire
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Fails the case when a step name no longer matches a crash point in the commit, instead
        // of letting a completed commit pass as a recovered one.
        ASSERT_EQ(WEXITSTATUS(status), 137);
        // The leftovers are checked before the store is opened again, because that opening removes
        // the staged file.
        EXPECT_EQ(fs::exists(live_ + ".new"), c.staged_left);
        EXPECT_EQ(fs::exists(live_), c.live_left);

        auto reopened = open_grant_store(live_, kNow, default_env());
        ASSERT_TRUE(reopened.has_value()) << reopened.error();
        const auto& r = reopened->document.records.at("g1");
        EXPECT_EQ(r.state == StoredGrantState::kRevoked, c.revoked_after_restart);
        // State and generation must come from the same document: 2 with the revocation, 1 without
        // it. Any other pair would be a mixture.
        EXPECT_EQ(reopened->document.generation, c.revoked_after_restart ? 2u : 1u);
        EXPECT_FALSE(fs::exists(live_ + ".new"));
        EXPECT_TRUE(fs::exists(live_));
    }
}

}  // namespace
}  // namespace kelvra
