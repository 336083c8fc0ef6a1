// The manifest's two JSON forms against fixed bytes, its strict reader, and
// the validators' tables. The fixed vectors were computed outside the code
// (sha256sum over the exact expected bytes), so a writer that sorted keys,
// spaced differently or escaped "/" would fail here before it could seal a
// checkpoint that nothing later verifies.

#include "checkpoint/checkpoint_manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "protocol/crypto.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// Stands as the content digest of every record built here. No test compares it with blob content,
// so records of other sizes can share it.
constexpr std::string_view kHelloSha =
    "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
// Expected SHA-256 of kVectorEvidenceBytes. Any change to vector_manifest's material changes those
// bytes, and then this value, both byte vectors, both sizes and the document digest have to be
// worked out anew.
constexpr std::string_view kVectorEvidence =
    "886d155c49bb5dcff5dfeb61692be3bb440a4c6afb460d81132cc0cb620df127";

// The one valid manifest that the other tests copy and edit. Its path holds a two-byte UTF-8
// letter, a quote, a tab and the control byte 0x01, so that each way of writing a character in
// JSON is exercised. totalBytes equals the single record's 5 bytes, which the validator requires.
CheckpointManifest vector_manifest() {
    CheckpointManifest manifest;
    manifest.material = {
        .schemaVersion = 1,
        .checkpointId = "cp-0123456789abcdef0123456789abcdef",
        .taskId = "task-1",
        .taskRevision = 3,
        .grantId = "grant-1",
        .grantRevision = 2,
        .createdUnix = 1700000000,
        .totalBytes = 5,
        .files = {{"d\xc3\xa9/a\"b\tc\x01.txt", "00000000.bin", 5, std::string(kHelloSha)}}};
    // The hash sits outside the material, so the evidence bytes do not include it and it can be
    // computed from them.
    manifest.evidenceHash = std::string(kVectorEvidence);
    return manifest;
}

const std::string kVectorEvidenceBytes =
    R"({"schemaVersion":1,"checkpointId":"cp-0123456789abcdef0123456789abcdef",)"
    R"("kind":"CONTENT_SNAPSHOT","taskId":"task-1","taskRevision":3,"grantId":"grant-1",)"
    R"("grantRevision":2,"createdUnix":1700000000,"totalBytes":5,"files":[{"relativePath":)"
    "\"d\xc3\xa9/a\\\"b\\tc\\u0001.txt\","
    R"("blobName":"00000000.bin","bytes":5,"sha256":")" +
    std::string(kHelloSha) + "\"}]}";

// The form stored on disk: the same fields in the same order, indented by two spaces, with
// evidenceHash added last. There is no newline after the closing brace, which the truncation case
// further down relies on.
const std::string kVectorDocument =
    "{\n"
    "  \"schemaVersion\": 1,\n"
    "  \"checkpointId\": \"cp-0123456789abcdef0123456789abcdef\",\n"
    "  \"kind\": \"CONTENT_SNAPSHOT\",\n"
    "  \"taskId\": \"task-1\",\n"
    "  \"taskRevision\": 3,\n"
    "  \"grantId\": \"grant-1\",\n"
    "  \"grantRevision\": 2,\n"
    "  \"createdUnix\": 1700000000,\n"
    "  \"totalBytes\": 5,\n"
    "  \"files\": [\n"
    "    {\n"
    "      \"relativePath\": \"d\xc3\xa9/a\\\"b\\tc\\u0001.txt\",\n"
    "      \"blobName\": \"00000000.bin\",\n"
    "      \"bytes\": 5,\n"
    "      \"sha256\": \"" +
    std::string(kHelloSha) +
    "\"\n"
    "    }\n"
    "  ],\n"
    "  \"evidenceHash\": \"" +
    std::string(kVectorEvidence) +
    "\"\n"
    "}";

TEST(CheckpointManifestBytes, EvidenceAndDocumentMatchFixedVectors) {
    const CheckpointManifest manifest = vector_manifest();
    EXPECT_EQ(checkpoint_evidence_bytes(manifest.material), kVectorEvidenceBytes);
    // Checks the vector itself, so that an accidental edit of the literal shows up apart from a
    // change in the writer.
    EXPECT_EQ(kVectorEvidenceBytes.size(), 374u);
    EXPECT_EQ(*compute_checkpoint_evidence(manifest.material), kVectorEvidence);

    const std::string document = checkpoint_manifest_document(manifest);
    EXPECT_EQ(document, kVectorDocument);
    EXPECT_EQ(document.size(), 546u);
    EXPECT_EQ(sha256_hex(document),
              "6709fbd507a1e79279fa1e37c2a850c719d99cf340270762f6ec17fa217eff80");
}

// Evidence is computed from the parsed values rather than from the text that was read, so a
// document with another layout must still lead to the same hash.
TEST(CheckpointManifestBytes, ReaderRoundTripsAndIgnoresLayoutAndUnknownKeys) {
    const CheckpointManifest manifest = vector_manifest();
    auto parsed = parse_checkpoint_manifest(kVectorDocument);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, manifest);

    // Reordered, re-indented, with keys the document does not define (even
    // repeated): the same values, so the same evidence.
    const std::string shuffled =
        R"({"evidenceHash":")" + std::string(kVectorEvidence) +
        R"(","x":1,"x":2,"files":[{"sha256":")" + std::string(kHelloSha) +
        R"(","bytes":5,"extra":null,"blobName":"00000000.bin","relativePath":)"
        "\"d\xc3\xa9/a\\\"b\\tc\\u0001.txt\"}],"
        R"("totalBytes":5,"createdUnix":1700000000,"grantRevision":2,"grantId":"grant-1",)"
        R"("taskRevision":3,"taskId":"task-1","kind":"CONTENT_SNAPSHOT",)"
        R"("checkpointId":"cp-0123456789abcdef0123456789abcdef","schemaVersion":1}   )"
        "\n";
    auto reordered = parse_checkpoint_manifest(shuffled);
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(*reordered, manifest);
    EXPECT_EQ(*compute_checkpoint_evidence(reordered->material), kVectorEvidence);
}

// Changes the first match and leaves later ones alone. If the text is not found, the expectation
// reports it and the input comes back unedited, so a case that no longer fits the document is
// noticed.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(CheckpointManifestReader, RefusesMalformedDocuments) {
    const std::string good = kVectorDocument;
    struct Case {
        std::string name;
        std::string document;
    };
    // Each case spoils the good document in one place. The number cases include spellings equal to
    // an integer, such as 3.0 and 3e0 for 3, which are still refused. 18446744073709551616 is
    // 2^64, one past the largest unsigned 64-bit value. 4294967297 is 2^32 + 1, which would become
    // the supported schema 1 if it were cut to 32 bits. Repeated known fields are refused even
    // when both values agree, unlike the repeated unknown key in the test above. The search for
    // "bytes" cannot hit totalBytes, because the opening quote is part of the pattern.
    const std::vector<Case> cases = {
        {"trailing text", good + " x"},
        {"second value", good + "{}"},
        {"byte-order mark", "\xEF\xBB\xBF" + good},
        {"not an object", "[" + good + "]"},
        {"missing field", replace_once(good, "  \"grantRevision\": 2,\n", "")},
        {"missing record field", replace_once(good, "      \"bytes\": 5,\n", "")},
        {"duplicate field",
         replace_once(good, "\"taskRevision\": 3,", "\"taskRevision\": 3, \"taskRevision\": 3,")},
        {"duplicate record field",
         replace_once(good, "\"bytes\": 5,", "\"bytes\": 5, \"bytes\": 5,")},
        {"float integer", replace_once(good, "\"taskRevision\": 3", "\"taskRevision\": 3.0")},
        {"exponent", replace_once(good, "\"taskRevision\": 3", "\"taskRevision\": 3e0")},
        {"negative", replace_once(good, "\"grantRevision\": 2", "\"grantRevision\": -2")},
        {"minus zero", replace_once(good, "\"grantRevision\": 2", "\"grantRevision\": -0")},
        {"beyond 64 bits", replace_once(good, "\"createdUnix\": 1700000000",
                                        "\"createdUnix\": 18446744073709551616")},
        {"schema beyond 32 bits",
         replace_once(good, "\"schemaVersion\": 1", "\"schemaVersion\": 4294967297")},
        {"number as text", replace_once(good, "\"bytes\": 5", "\"bytes\": \"5\"")},
        {"other kind", replace_once(good, "CONTENT_SNAPSHOT", "FILE_SNAPSHOT")},
        {"files not array", replace_once(good, "\"files\": [", "\"files\": {\"a\":")},
        {"record not object", replace_once(good, "\"files\": [", "\"files\": [1,")},
        {"truncated", good.substr(0, good.size() - 1)},
    };
    for (const Case& c : cases) {
        // Only the refusal is checked, so the wording of reader errors is not fixed by this table.
        auto parsed = parse_checkpoint_manifest(c.document);
        EXPECT_FALSE(parsed) << c.name;
    }
}

TEST(CheckpointValidators, Identifiers) {
    // Surrounding spaces and tabs are removed and the trimmed text is returned, so callers should
    // keep the result rather than their input.
    EXPECT_EQ(*validate_checkpoint_identifier("  task-1.a:b_C \t", "taskId"), "task-1.a:b_C");
    // The no-break space counts as blank too: the length error, not the one about unsafe
    // characters, shows that nothing was left after trimming.
    EXPECT_EQ(validate_checkpoint_identifier(" \u00a0 ", "taskId").error(),
              "taskId must contain between 1 and 128 characters");
    EXPECT_TRUE(validate_checkpoint_identifier(std::string(128, 'a'), "grantId"));
    EXPECT_EQ(validate_checkpoint_identifier(std::string(129, 'a'), "grantId").error(),
              "grantId must contain between 1 and 128 characters");
    EXPECT_EQ(validate_checkpoint_identifier("a/b", "taskId").error(),
              "taskId contains unsafe characters");
    EXPECT_EQ(validate_checkpoint_revision(0, "taskRevision").error(),
              "taskRevision must be greater than zero");
    EXPECT_TRUE(validate_checkpoint_revision(1, "taskRevision"));

    const std::string upper = "cp-" + std::string(32, 'F');
    // Upper-case hex digits are accepted, but the prefix must be lower case, as the "CP-" case
    // below shows.
    EXPECT_TRUE(validate_checkpoint_id(upper));
    for (const std::string& bad :
         {upper + " ", " " + upper, upper + ".new", "cp-" + std::string(31, 'a'),
          "CP-" + std::string(32, 'a'), "cp-" + std::string(31, 'a') + "g", std::string()}) {
        // Unlike the identifiers above, a checkpoint ID is not trimmed: one space on either side
        // makes it invalid. The ".new" suffix is refused as well, so the name of a staging folder
        // cannot pass for an ID.
        EXPECT_EQ(validate_checkpoint_id(bad).error(), "checkpointId is invalid") << bad;
    }

    EXPECT_TRUE(validate_blob_name("00000000.bin"));
    EXPECT_TRUE(validate_blob_name("98765432.bin"));
    for (const char* bad :
         {"0000000.bin", "00000000.BIN", "0000000a.bin", "000000000.bin", "00000000.bi", ""}) {
        EXPECT_EQ(validate_blob_name(bad).error(), "checkpoint blob name is invalid") << bad;
    }
    // The index is padded with zeros to eight decimal digits, which is the form validate_blob_name
    // accepts. 127 is the last index in a manifest with the full 128 files.
    EXPECT_EQ(checkpoint_blob_name(0), "00000000.bin");
    EXPECT_EQ(checkpoint_blob_name(127), "00000127.bin");

    EXPECT_TRUE(validate_sha256_digest(kHelloSha, "x"));
    // Digests must be lower case, although checkpoint IDs may use either. The second argument
    // becomes the start of the error text.
    EXPECT_EQ(
        validate_sha256_digest("2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824",
                               "checkpoint evidenceHash")
            .error(),
        "checkpoint evidenceHash must be a lowercase SHA-256 digest");
}

TEST(CheckpointValidators, RelativePaths) {
    struct Case {
        std::string input;
        std::string expected;  // normalized form, or the error text
        bool ok;
    };
    // Covers both results of normalizing. Blank ends, "." parts and repeated or trailing slashes
    // are dropped, while letter case and UTF-8 bytes are kept. The limit is 1024 bytes. "./."
    // loses both of its parts and so has no file left. "a\..\b" gets the backslash error rather
    // than the traversal one. The NUL case passes its length, 5, because the string would
    // otherwise end at the NUL and become the valid path "a/b".
    const std::vector<Case> cases = {
        {"  a/./b/c.txt ", "a/b/c.txt", true},
        {"a//b///c", "a/b/c", true},
        {"a/b/", "a/b", true},
        {"./a", "a", true},
        {"Dir/File.TXT", "Dir/File.TXT", true},
        {"d\xc3\xa9j\xc3\xa0/x", "d\xc3\xa9j\xc3\xa0/x", true},
        {std::string(1024, 'a'), std::string(1024, 'a'), true},
        {std::string(1025, 'a'), "checkpoint relative path is empty or too long", false},
        {"   ", "checkpoint relative path is empty or too long", false},
        {"/etc/passwd", "checkpoint relative path must not be absolute", false},
        {"a/../b", "checkpoint relative path contains unsafe traversal", false},
        {"..", "checkpoint relative path contains unsafe traversal", false},
        {"./.", "checkpoint relative path has no file component", false},
        {"a/./b\\c.txt", "checkpoint relative path must not contain a backslash", false},
        {"a\\..\\b", "checkpoint relative path must not contain a backslash", false},
        {"a/\xff.txt", "checkpoint relative path is not UTF-8", false},
        {std::string("a/b\0c", 5), "checkpoint relative path contains a NUL byte", false},
    };
    for (const Case& c : cases) {
        auto result = normalize_checkpoint_relative_path(c.input);
        if (c.ok) {
            // The fatal check ends the test before the next line can dereference a result that
            // holds an error.
            ASSERT_TRUE(result) << c.input << ": " << result.error();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result) << c.input;
            EXPECT_EQ(result.error(), c.expected) << c.input;
        }
    }
}

// Each case edits a fresh copy of the valid manifest and names the first error expected; an empty
// text means that the edited material must pass. Where an edit breaks more than one rule, the
// expected text also fixes which check comes first.
TEST(CheckpointValidators, MaterialInOrder) {
    using Edit = std::function<void(CheckpointManifestMaterial&)>;
    struct Case {
        std::string expected;
        Edit edit;
    };
    // Makes records whose paths and blob names differ by index, so that lists of them contain no
    // duplicates unless a case adds one on purpose.
    auto record = [](std::size_t i, uint64_t bytes) {
        return SnapshotFileRecord{"f" + std::to_string(i), checkpoint_blob_name(i), bytes,
                                  std::string(kHelloSha)};
    };
    const std::vector<Case> cases = {
        {"", [](auto&) {}},
        {"unsupported checkpoint schema", [](auto& m) { m.schemaVersion = 2; }},
        {"checkpointId is invalid", [](auto& m) { m.checkpointId += ".new"; }},
        {"taskId contains unsafe characters", [](auto& m) { m.taskId = "a b"; }},
        {"taskRevision must be greater than zero", [](auto& m) { m.taskRevision = 0; }},
        {"grantId must contain between 1 and 128 characters", [](auto& m) { m.grantId = ""; }},
        {"grantRevision must be greater than zero", [](auto& m) { m.grantRevision = 0; }},
        {"checkpoint createdUnix must be non-zero", [](auto& m) { m.createdUnix = 0; }},
        {"checkpoint manifest contains an invalid file count",
         [](auto& m) {
             m.files.clear();
             m.totalBytes = 0;
         }},
        {"checkpoint manifest contains an invalid file count",
         [&](auto& m) {
             m.files.clear();
             // 129 files is one over the limit. The records are the same kind as in the 128-file
             // case below, which passes, so the count alone is at fault.
             for (std::size_t i = 0; i < 129; ++i) m.files.push_back(record(i, 0));
             m.totalBytes = 0;
         }},
        {"",
         [&](auto& m) {
             m.files.clear();
             for (std::size_t i = 0; i < 128; ++i) m.files.push_back(record(i, 0));
             m.totalBytes = 0;
         }},
        {"checkpoint manifest exceeds the 32 MiB safety limit",
         [](auto& m) { m.totalBytes = kCheckpointMaxTotalBytes + 1; }},
        {"",
         [&](auto& m) {
             m.files.clear();
             // Both limits are reached exactly and allowed: four files of the largest size add up
             // to the largest total, 4 x 8 MiB = 32 MiB.
             for (std::size_t i = 0; i < 4; ++i)
                 m.files.push_back(record(i, kCheckpointMaxFileBytes));
             m.totalBytes = kCheckpointMaxTotalBytes;
         }},
        {"checkpoint manifest relative path is not normalized",
         [](auto& m) { m.files[0].relativePath = "a/./b"; }},
        {"checkpoint relative path must not contain a backslash",
         [](auto& m) { m.files[0].relativePath = "a\\b"; }},
        {"checkpoint manifest contains duplicate relative paths",
         [&](auto& m) {
             // The added record has 0 bytes, so totalBytes still matches, and its own blob name,
             // 00000001.bin. Only the path, copied on the next line, is a duplicate.
             m.files.push_back(record(1, 0));
             m.files[1].relativePath = m.files[0].relativePath;
         }},
        {"checkpoint blob name is invalid", [](auto& m) { m.files[0].blobName = "0.bin"; }},
        {"checkpoint manifest contains duplicate blob names",
         [&](auto& m) {
             // The mirror of the case above: the path "f1" is new and the blob name is the
             // repeated part.
             m.files.push_back(record(1, 0));
             m.files[1].blobName = m.files[0].blobName;
         }},
        {"checkpoint manifest contains an oversized file",
         [](auto& m) {
             m.files[0].bytes = kCheckpointMaxFileBytes + 1;
             // Keeps the total equal to the sum, so the size of the file is the only broken rule.
             m.totalBytes = m.files[0].bytes;
         }},
        {"checkpoint file sha256 must be a lowercase SHA-256 digest",
         [](auto& m) { m.files[0].sha256 = "ab"; }},
        {"checkpoint manifest totalBytes is inconsistent", [](auto& m) { m.totalBytes += 1; }},
    };
    for (const Case& c : cases) {
        CheckpointManifestMaterial material = vector_manifest().material;
        c.edit(material);
        auto result = validate_manifest_material(material);
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result) << c.expected;
            EXPECT_EQ(result.error(), c.expected);
        }
    }
    CheckpointManifest upper = vector_manifest();
    // The material stays valid and only the letters of the hash change case, so the refusal comes
    // from the check on the hash's form.
    for (char& ch : upper.evidenceHash) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(validate_checkpoint_manifest(upper).error(),
              "checkpoint evidenceHash must be a lowercase SHA-256 digest");
}

// Gives each test a directory named after the process and the test, so parallel runs do not share
// files. SetUp clears whatever an earlier run with the same process ID left behind.
class CheckpointManifestFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelvra-cp-manifest-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// A missing file reads as empty, which cannot match the non-empty document it is compared with
// below.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CheckpointManifestFiles, WritesExclusivelyUpToOneMebibyte) {
    const std::string path = (dir_ / "manifest.json").string();
    ASSERT_TRUE(write_checkpoint_manifest(default_env(), path, vector_manifest()));
    EXPECT_EQ(read_file(path), kVectorDocument);
    // The mode must be exactly 0600: read and write for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // An existing file is left as it is.
    CheckpointManifest other = vector_manifest();
    // The second manifest has to differ from the first, or an overwrite would leave the same bytes
    // and go unnoticed.
    other.material.taskRevision = 9;
    auto again = write_checkpoint_manifest(default_env(), path, other);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("cannot create checkpoint manifest: ")) << again.error();
    EXPECT_EQ(read_file(path), kVectorDocument);

    // The copy keeps the evidenceHash of the vector although its files are replaced. The write
    // below still succeeds, so the writer does not check the hash against the material; callers
    // have to validate first.
    CheckpointManifest big = vector_manifest();
    big.material.files.clear();
    big.material.totalBytes = 0;
    for (std::size_t i = 0; i < 128; ++i) {
        big.material.files.push_back(
            {"p" + std::to_string(i), checkpoint_blob_name(i), 0, std::string(kHelloSha)});
    }
    // Valid paths (at most 1024 bytes each) cannot fill 1 MiB; the writer's
    // ceiling is about the document, so pad the paths beyond what the
    // validator would accept until the document is exactly 1 MiB.
    const std::size_t base = checkpoint_manifest_document(big).size();
    // The subtraction is unsigned, so it relies on the unpadded document being smaller than the
    // limit.
    const std::size_t need = kCheckpointMaxManifestBytes - base;
    std::size_t left = need;
    for (std::size_t i = 0; i < 128 && left > 0; ++i) {
        // 128 paths of up to 9000 extra bytes give room for 1,152,000, more than the 1,048,576 of
        // a whole document, so the loop can use up the need. Each "x" needs no escape and adds
        // exactly one byte to the document.
        const std::size_t add = std::min<std::size_t>(left, 9000);
        big.material.files[i].relativePath += std::string(add, 'x');
        left -= add;
    }
    ASSERT_EQ(left, 0u);
    ASSERT_EQ(checkpoint_manifest_document(big).size(), kCheckpointMaxManifestBytes);
    const std::string exact = (dir_ / "exact.json").string();
    ASSERT_TRUE(write_checkpoint_manifest(default_env(), exact, big));
    EXPECT_EQ(fs::file_size(exact), kCheckpointMaxManifestBytes);

    // One more byte makes the document 1 MiB + 1, the smallest size that must be refused.
    big.material.files[0].relativePath += "x";
    const std::string over = (dir_ / "over.json").string();
    auto refused = write_checkpoint_manifest(default_env(), over, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "checkpoint manifest exceeds the 1 MiB safety limit");
    // A refused write must leave nothing at the path, since a leftover file would block a later
    // exclusive create.
    EXPECT_FALSE(fs::exists(over));
}

TEST_F(CheckpointManifestFiles, HashesFilesInChunksWithoutFollowingLinks) {
    const fs::path empty = dir_ / "empty";
    std::ofstream(empty).close();
    // An empty file is a valid blob: it gives the SHA-256 of no input rather than an error.
    EXPECT_EQ(*hash_checkpoint_blob(default_env(), empty.string()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Larger than one chunk, with a boundary inside.
    std::string big(65536 * 2 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    const fs::path file = dir_ / "big";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed. The file has 2 x 65536 + 17 = 131,089 bytes, so its last 17 bytes
    // also test a short final read.
    std::ofstream(file, std::ios::binary) << big;
    EXPECT_EQ(*hash_checkpoint_blob(default_env(), file.string()), sha256_hex(big));
    // A reader bounded to a smaller size sees one byte more than it expects,
    // so a grown file never hashes like the expected one.
    EXPECT_NE(*hash_checkpoint_blob(default_env(), file.string(), 10), sha256_hex(big));

    // The link points to a file that was just hashed without trouble, so the failure below comes
    // from the link itself and not from its target.
    fs::create_symlink(file, dir_ / "link");
    auto link = hash_checkpoint_blob(default_env(), (dir_ / "link").string());
    ASSERT_FALSE(link);
    EXPECT_TRUE(link.error().starts_with("cannot open checkpoint blob: ")) << link.error();
    auto missing = hash_checkpoint_blob(default_env(), (dir_ / "none").string());
    ASSERT_FALSE(missing);
    // A missing blob fails with the same prefix as a link, so callers cannot tell the two apart by
    // that part of the text.
    EXPECT_TRUE(missing.error().starts_with("cannot open checkpoint blob: "));
}

}  // namespace
}  // namespace kelvra
