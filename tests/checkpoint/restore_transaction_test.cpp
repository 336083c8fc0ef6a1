// The restore transaction document, its evidence hash, reader, writer,
// markers and the count behind the 512-transaction ceiling.

#include "checkpoint/restore_transaction.h"

#include <gtest/gtest.h>

#include "checkpoint_fixture.h"

namespace kelvra::testing {
namespace {

// Builds a document that passes validation, so each test can start from it and spoil one thing.
// The current revision is the approved one plus one (5 and 6), which is the pairing the validator
// expects.
RestoreTransactionDocument sample_document() {
    RestoreTransactionDocument d;
    d.transactionId = "restore-0123456789abcdef0123456789abcdef";
    d.sourceCheckpointId = "cp-0123456789abcdef0123456789abcdef";
    d.safetyCheckpointId = "cp-fedcba9876543210fedcba9876543210";
    d.taskId = "task-1";
    d.approvedTaskRevision = 5;
    d.currentTaskRevision = 6;
    d.grantId = "grant-1";
    d.grantRevision = 2;
    d.workspaceRoot = "/work/space";
    d.relativePaths = {"notes.txt", "src/a.c"};
    d.createdUnix = 1700000000;
    // The hash has to be taken last, because it covers the values set above. A field changed after
    // this point makes validation report a hash mismatch.
    d.evidenceHash = *hash_restore_transaction(d);
    return d;
}

using Mutation = std::function<void(RestoreTransactionDocument&)>;

// Each case changes a fresh sample, seals it again and compares the full error text. An empty
// error marks a changed document that must still be accepted.
TEST(RestoreTransactionDocument, FieldRulesInOrder) {
    struct Case {
        const char* label;
        Mutation change;
        std::string error;  // empty: valid
    };
    // A valid ID has 40 characters: the 8 of "restore-" and 32 hex digits. Removing or adding one
    // gives the 39 and 41 cases. Upper-case hex digits are accepted, but the prefix is
    // case-sensitive, so "Restore-" fails. The source and safety IDs share one error text, which
    // does not tell which of the two was wrong.
    const std::vector<Case> cases = {
        {"schema", [](auto& d) { d.schemaVersion = 2; }, "unsupported restore transaction schema"},
        {"id 39", [](auto& d) { d.transactionId.pop_back(); }, "restore transaction ID is invalid"},
        {"id 41", [](auto& d) { d.transactionId += "a"; }, "restore transaction ID is invalid"},
        {"id upper", [](auto& d) { d.transactionId = "restore-0123456789ABCDEF0123456789ABCDEF"; },
         ""},
        {"id prefix", [](auto& d) { d.transactionId[0] = 'R'; },
         "restore transaction ID is invalid"},
        {"source", [](auto& d) { d.sourceCheckpointId = "cp-x"; }, "checkpointId is invalid"},
        {"safety", [](auto& d) { d.safetyCheckpointId = ""; }, "checkpointId is invalid"},
        {"task", [](auto& d) { d.taskId = ""; },
         "taskId must contain between 1 and 128 characters"},
        {"task unsafe", [](auto& d) { d.taskId = "a/b"; }, "taskId contains unsafe characters"},
        {"approved zero",
         [](auto& d) {
             // The current revision moves to 1 as well, so the pair still differs by one and only
             // the rule against zero can fail.
             d.approvedTaskRevision = 0;
             d.currentTaskRevision = 1;
         },
         "approvedTaskRevision must be greater than zero"},
        {"plus two", [](auto& d) { d.currentTaskRevision = 7; },
         "restore transaction task revisions are inconsistent"},
        {"saturated",
         [](auto& d) {
             // Adding one to the largest value would wrap to 0. At that limit the current revision
             // is allowed to equal the approved one, so this pair is valid.
             d.approvedTaskRevision = UINT64_MAX;
             d.currentTaskRevision = UINT64_MAX;
         },
         ""},
        {"grant", [](auto& d) { d.grantId = "g h"; }, "grantId contains unsafe characters"},
        {"grant revision", [](auto& d) { d.grantRevision = 0; },
         "grantRevision must be greater than zero"},
        {"created", [](auto& d) { d.createdUnix = 0; },
         "restore transaction createdUnix must be non-zero"},
        {"relative root", [](auto& d) { d.workspaceRoot = "work"; },
         "restore transaction workspace root must be absolute"},
        {"no paths", [](auto& d) { d.relativePaths.clear(); },
         "restore transaction has an invalid file count"},
        {"129 paths",
         [](auto& d) {
             // The names f0 to f128 are all different and well formed, which leaves the count of
             // 129 as the only reason to refuse.
             d.relativePaths.clear();
             for (int i = 0; i < 129; ++i) d.relativePaths.push_back("f" + std::to_string(i));
         },
         "restore transaction has an invalid file count"},
        {"duplicate",
         [](auto& d) {
             d.relativePaths = {"a", "a"};
         },
         "restore transaction contains invalid or duplicate paths"},
        {"dot", [](auto& d) { d.relativePaths = {"./a"}; },
         "restore transaction contains invalid or duplicate paths"},
    };
    for (const Case& c : cases) {
        RestoreTransactionDocument d = sample_document();
        c.change(d);
        // Sealing again after the change keeps the hash correct for the altered fields. Without
        // it, a changed field could be reported as a hash mismatch, and the valid cases would
        // fail. The old hash is still in the document here, so the hash must not depend on the
        // evidenceHash field itself.
        d.evidenceHash = *hash_restore_transaction(d);
        auto checked = validate_restore_transaction(d);
        if (c.error.empty()) {
            // The text after << is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(checked) << c.label << ": " << checked.error();
        } else {
            // ASSERT leaves the test here if validation passed, because the next line reads
            // error(), which needs a failed result.
            ASSERT_FALSE(checked) << c.label;
            EXPECT_EQ(checked.error(), c.error) << c.label;
        }
    }
}

TEST(RestoreTransactionDocument, EvidenceHashSealsEveryField) {
    RestoreTransactionDocument d = sample_document();
    EXPECT_TRUE(validate_restore_transaction(d));
    RestoreTransactionDocument moved = d;
    // One letter differs and the path is still absolute, so every field rule holds and only the
    // stale hash gives the change away.
    moved.workspaceRoot = "/work/spacf";
    EXPECT_EQ(validate_restore_transaction(moved).error(),
              "restore transaction evidence hash mismatch");
    RestoreTransactionDocument upper = d;
    // The digits stay as they are and a to f become A to F. The digest has the same numeric value,
    // yet it is refused for its form and not as a mismatch.
    for (char& c : upper.evidenceHash) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(validate_restore_transaction(upper).error(),
              "restore transaction evidenceHash must be a lowercase SHA-256 digest");
}

// Adds a separate "tx" folder for one transaction's files to the directories the parent fixture
// provides.
class RestoreRecordFiles : public CheckpointDirs {
  protected:
    std::string dir() const { return (base_ / "tx").string(); }
    void SetUp() override {
        // GoogleTest calls only this override, so the parent's setup has to be called by hand.
        CheckpointDirs::SetUp();
        fs::create_directories(dir());
    }
};

TEST_F(RestoreRecordFiles, WriteReadRoundTripAndDocumentShape) {
    const RestoreTransactionDocument d = sample_document();
    ASSERT_TRUE(write_restore_transaction(default_env(), dir(), d));
    const std::string text = read_bytes(fs::path(dir()) / "transaction.json");
    // Pins the layout on disk: two-space indentation, schemaVersion first, one path per line and
    // no final line feed. A change in the writer's formatting shows up here even if the reader
    // would still accept it.
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"transactionId\""));
    EXPECT_NE(text.find("\"relativePaths\": [\n    \"notes.txt\",\n    \"src/a.c\"\n  ]"),
              std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(*read_restore_transaction(default_env(), dir()), d);
    // Written once: a second write does not replace it.
    EXPECT_TRUE(write_restore_transaction(default_env(), dir(), d)
                    .error()
                    .starts_with("cannot create restore transaction manifest: "));
}

TEST_F(RestoreRecordFiles, ReaderRefusals) {
    const fs::path file = fs::path(dir()) / "transaction.json";
    const std::string good = restore_transaction_text(sample_document());
    struct Case {
        const char* label;
        std::string text;
        std::string error_prefix;
    };
    // Index 1 is just behind the opening brace, so the added member and its comma leave the text
    // well-formed JSON.
    std::string extra = good;
    extra.insert(1, "\"comment\": \"x\",");
    // Everything from the comma before evidenceHash is cut off and the brace is put back. The text
    // still parses as JSON, so the refusal comes from the absent key.
    std::string missing = good.substr(0, good.find(",\n  \"evidenceHash\"")) + "\n}";
    std::string twice = good;
    // Both taskId members hold the same value. A repeated key is refused even when the copies
    // agree.
    twice.insert(1, "\"taskId\": \"task-1\",");
    std::string tampered = good;
    // The 11 is the length of "/work/space". The replacement is equally long and valid as a path,
    // so the reader must check the hash to notice it.
    tampered.replace(tampered.find("/work/space"), 11, "/work/spacf");
    const std::vector<Case> cases = {
        {"extra key ignored", extra, ""},
        {"missing evidenceHash", missing, "invalid restore transaction manifest: "},
        {"key twice", twice, "invalid restore transaction manifest: "},
        {"trailing", good + " x", "invalid restore transaction manifest: "},
        {"tampered", tampered, "restore transaction evidence hash mismatch"},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        write_bytes(file, c.text);
        auto read = read_restore_transaction(default_env(), dir());
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(read) << c.label << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.label;
            EXPECT_TRUE(read.error().starts_with(c.error_prefix))
                << c.label << ": " << read.error();
        }
    }
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(read_restore_transaction(default_env(), dir()).error(),
              "restore transaction manifest is not a regular file");
    // fs::remove also deletes an empty directory, which frees the name for the link.
    fs::remove(file);
    // The link leads to an existing regular file, so the refusal shows that the reader judges the
    // link itself and does not follow it.
    fs::create_symlink("/etc/passwd", file);
    EXPECT_EQ(read_restore_transaction(default_env(), dir()).error(),
              "restore transaction manifest is not a regular file");
}

TEST_F(RestoreRecordFiles, OneMebibyteIsReadOneByteMoreIsNot) {
    const fs::path file = fs::path(dir()) / "transaction.json";
    std::string text = restore_transaction_text(sample_document());
    // Pads with spaces in front of the closing brace, where JSON allows them. The padding is
    // 1,048,576 minus the current size, so the total is exactly 1 MiB.
    text.insert(text.size() - 1, std::string(1024 * 1024 - text.size(), ' '));
    ASSERT_EQ(text.size(), 1024u * 1024u);
    write_bytes(file, text);
    EXPECT_TRUE(read_restore_transaction(default_env(), dir()));
    // A space after the closing brace is still valid JSON, so the size of 1,048,577 bytes is the
    // only thing wrong.
    write_bytes(file, text + " ");
    EXPECT_EQ(read_restore_transaction(default_env(), dir()).error(),
              "restore transaction manifest exceeds 1 MiB");
}

TEST_F(RestoreRecordFiles, MarkersAreEmptyAndIdempotent) {
    ASSERT_TRUE(write_restore_marker(default_env(), dir(), "committed"));
    // Writing the same marker again succeeds, unlike the manifest, which refuses a second write.
    ASSERT_TRUE(write_restore_marker(default_env(), dir(), "committed"));
    EXPECT_EQ(fs::file_size(fs::path(dir()) / "committed"), 0u);
    EXPECT_TRUE(has_restore_marker(default_env(), dir(), "committed"));
    EXPECT_FALSE(has_restore_marker(default_env(), dir(), "prepared"));
    // Marker names come from a fixed set and are compared with case, so both an unknown name and
    // "Committed" are refused.
    EXPECT_EQ(write_restore_marker(default_env(), dir(), "done").error(),
              "invalid restore transaction marker");
    EXPECT_EQ(write_restore_marker(default_env(), dir(), "Committed").error(),
              "invalid restore transaction marker");
}

TEST_F(RestoreRecordFiles, CountsDirectoriesNamedRestoreOnly) {
    const fs::path root = base_ / "managed" / "restore-transactions";
    fs::create_directories(root);
    for (int i = 0; i < 512; ++i) {
        fs::create_directory(root / ("restore-" + std::to_string(i)));
        // A committed marker inside a directory does not take it out of the count.
        write_bytes(root / ("restore-" + std::to_string(i)) / "committed", "");
    }
    // The root now has 514 entries. The plain file has the right prefix but is no directory, and
    // "other" is a directory without the prefix, so 512 remain.
    write_bytes(root / "restore-file", "x");
    fs::create_directory(root / "other");
    EXPECT_EQ(*count_restore_transactions(default_env(), root.string()), 512u);
    EXPECT_EQ(*restore_transaction_root(root_), root.string());
    // The transaction root is derived from the parent of the checkpoint root, and "/" has none to
    // offer.
    EXPECT_EQ(restore_transaction_root("/").error(), "checkpoint root has no managed parent");
}

}  // namespace
}  // namespace kelvra::testing
