/*
 * Checks a journal that stores audit events as one JSON record per line, each record carrying the
 * hash of the one before it. Events pass field rules, become hash material with a sequence, time
 * and previous hash, and are then hashed, appended and read back. Opening a journal verifies the
 * file from its first line and yields the in-memory state (record count, head hash, first
 * sequence) that appends and sealing then advance. Most tests are tables whose rows start from a
 * valid event, chain or line and change it, then compare the exact refusal text or its beginning.
 * File tests work in a fresh TempRoot, so rows cannot affect each other through leftovers unless a
 * test shares one root on purpose.
 */
#include "core/audit_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "audit_journal_support.h"
#include "protocol/crypto.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::join;
using testing::make_chain;
using testing::read_file;
using testing::sample_event;
using testing::TempRoot;
using testing::write_file;

// Appends take the time as an argument, so a fixed value keeps the records written here
// independent of the wall clock.
constexpr uint64_t kNow = 1700000500;

// Each row changes a copy of sample_event(1), which the first row shows to be valid, so the change
// alone explains the verdict. Length limits are probed on both sides, for example 96 characters
// accepted and 97 refused for reasonCode. Rows that break two rules pin which one is reported.
TEST(AuditEventRules, FirstFailingRuleDecides) {
    struct Case {
        const char* name;
        std::function<void(AuditEvent&)> change;
        // A null error means the changed event must still be accepted.
        const char* error;
    };
    // The length is right for a SHA-256 digest in hex, so only the letter case can cause the
    // refusal.
    const std::string upper(64, 'A');
    const Case cases[] = {
        {"valid", [](AuditEvent&) {}, nullptr},
        {"empty event type", [](AuditEvent& e) { e.eventType = ""; },
         "eventType must contain between 1 and 64 characters"},
        {"event type 64", [](AuditEvent& e) { e.eventType = std::string(64, 'E'); }, nullptr},
        {"event type 65", [](AuditEvent& e) { e.eventType = std::string(65, 'E'); },
         "eventType must contain between 1 and 64 characters"},
        {"operation id 128", [](AuditEvent& e) { e.operationId = std::string(128, 'o'); }, nullptr},
        {"operation id 129", [](AuditEvent& e) { e.operationId = std::string(129, 'o'); },
         "operationId must contain between 1 and 128 characters"},
        {"component slash", [](AuditEvent& e) { e.component = "co/re"; },
         "component contains unsafe characters"},
        {"empty reason", [](AuditEvent& e) { e.reasonCode = ""; },
         "reasonCode must contain between 1 and 96 characters"},
        {"reason 96", [](AuditEvent& e) { e.reasonCode = std::string(96, 'R'); }, nullptr},
        {"reason 97", [](AuditEvent& e) { e.reasonCode = std::string(97, 'R'); },
         "reasonCode must contain between 1 and 96 characters"},
        {"reason blank", [](AuditEvent& e) { e.reasonCode = "A B"; },
         "reasonCode contains unsafe characters"},
        {"reason non-ASCII", [](AuditEvent& e) { e.reasonCode = "\xC3\xA9"; },
         "reasonCode contains unsafe characters"},
        {"all safe punctuation", [](AuditEvent& e) { e.reasonCode = "a-b.c:d_E9"; }, nullptr},
        {"upper-case digest", [&](AuditEvent& e) { e.grantSha256 = upper; },
         "grantSha256 must be a lowercase SHA-256 digest"},
        {"short digest", [](AuditEvent& e) { e.taskSha256 = std::string(63, 'a'); },
         "taskSha256 must be a lowercase SHA-256 digest"},
        {"absent digests",
         [](AuditEvent& e) {
             // Digests are optional: an unset one is accepted, while one that is set must have the
             // full form.
             e.operationSha256.reset();
             e.pluginSha256.reset();
         },
         nullptr},
        {"text rule before digest rule",
         [&](AuditEvent& e) {
             // Both fields are wrong, yet the expected text names component, so the text fields
             // have to be checked before any digest.
             e.operationSha256 = "x";
             e.component = "";
         },
         "component must contain between 1 and 64 characters"},
        {"digests in order",
         [&](AuditEvent& e) {
             // The evidence digest is spoiled first here, but the expected text names
             // capabilitySha256. The order comes from the validator's walk over the fields, not
             // from the order of assignment.
             e.evidenceSha256 = "x";
             e.capabilitySha256 = "y";
         },
         "capabilitySha256 must be a lowercase SHA-256 digest"},
    };
    for (const auto& c : cases) {
        AuditEvent event = sample_event(1);
        c.change(event);
        auto result = validate_audit_event(event);
        if (c.error == nullptr) {
            // The streamed error() is evaluated only when the expectation fails, so it is not read
            // from a successful result.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            // An assertion rather than an expectation, because the next line reads error(), which
            // exists only on a refused result.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// Pins the order schema, sequence, time, event, previous hash. The rows for the first four rules
// each break their own rule and the one after it, so swapping two neighbouring checks changes the
// reported text and fails a row.
TEST(AuditEventRules, MaterialRules) {
    struct Case {
        const char* name;
        std::function<void(AuditHashMaterial&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"valid", [](AuditHashMaterial&) {}, nullptr},
        {"schema 2",
         [](AuditHashMaterial& m) {
             // The sequence is broken as well, which shows that an unknown schema is reported
             // before any other field is judged.
             m.schemaVersion = 2;
             m.sequence = 0;
         },
         "unsupported audit journal schema"},
        {"sequence 0",
         [](AuditHashMaterial& m) {
             m.sequence = 0;
             m.timestampUnix = 0;
         },
         "audit sequence must start at one"},
        {"time 0",
         [](AuditHashMaterial& m) {
             m.timestampUnix = 0;
             m.event.eventType = "";
         },
         "audit timestamp must be non-zero"},
        {"event rule",
         [](AuditHashMaterial& m) {
             // The empty previousHash would be refused too, so this row proves that the event's
             // own rules run before the hash's form is checked.
             m.event.eventType = "";
             m.previousHash = "";
         },
         "eventType must contain between 1 and 64 characters"},
        {"previous hash", [](AuditHashMaterial& m) { m.previousHash = "zz"; },
         "previousHash is invalid"},
    };
    for (const auto& c : cases) {
        // schemaVersion is left at its default, and the valid row passes only if that default is
        // the supported schema.
        AuditHashMaterial m;
        m.sequence = 1;
        m.timestampUnix = 1;
        m.event = sample_event(1);
        m.previousHash = kAuditZeroHash;
        c.change(m);
        auto result = validate_audit_material(m);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// An event built from plain subjects must hold their SHA-256 digests instead of the texts, leave
// absent subjects unset, and pass the validator without further changes.
TEST(AuditEvent, NewEventDigestsItsSubjects) {
    AuditEvent event =
        new_audit_event("AUTH_DENIED", AuditDecision::kDeny, "INVALID_OWNER_TOKEN", "core.status",
                        std::nullopt, std::nullopt, std::nullopt, "req-1");
    EXPECT_EQ(event.component, "core");
    // The id is "op-" plus 36 characters, the length of a UUID in text form: 3 + 36 = 39.
    ASSERT_EQ(event.operationId.size(), 39u);
    EXPECT_EQ(event.operationId.substr(0, 3), "op-");
    // Index 17 is position 14 of the UUID after the three-character prefix, where the version
    // digit stands; 4 marks a random UUID.
    EXPECT_EQ(event.operationId[17], '4');
    EXPECT_EQ(event.operationSha256, sha256_hex("core.status"));
    EXPECT_EQ(event.capabilitySha256, std::nullopt);
    // The digest is of "local-core", which is not among the arguments, so new_audit_event supplies
    // this subject itself.
    EXPECT_EQ(event.pluginSha256, sha256_hex("local-core"));
    EXPECT_EQ(event.evidenceSha256, sha256_hex("req-1"));
    EXPECT_TRUE(validate_audit_event(event).has_value());
    // Equal arguments must still give different ids, so the id cannot be derived from the event's
    // content.
    EXPECT_NE(new_audit_event("A", AuditDecision::kRecord, "B").operationId,
              new_audit_event("A", AuditDecision::kRecord, "B").operationId);
}

// Pins the material byte for byte, because the record hash is taken over this very text. A changed
// key order, an added blank or an omitted null would make journals already on disk fail
// verification.
TEST(AuditJournal, MaterialJsonForm) {
    AuditHashMaterial m;
    m.sequence = 7;
    m.timestampUnix = 1700000000;
    m.event.eventType = "AUDIT_CHAIN_VERIFIED";
    m.event.operationId = "op-1";
    m.event.component = "core";
    m.event.decision = AuditDecision::kRecord;
    m.event.reasonCode = "CHAIN_VERIFIED";
    m.event.pluginSha256 = sha256_hex("local-core");
    m.previousHash = kAuditZeroHash;
    // Unset digests are written as null rather than left out, and previousHash comes last.
    const std::string expected =
        "{\"schemaVersion\":1,\"sequence\":7,\"timestampUnix\":1700000000,\"eventType\":\"AUDIT_"
        "CHAIN_VERIFIED\","
        "\"operationId\":\"op-1\",\"component\":\"core\",\"decision\":\"RECORD\",\"reasonCode\":"
        "\"CHAIN_VERIFIED\","
        "\"operationSha256\":null,\"capabilitySha256\":null,\"pluginSha256\":\"" +
        sha256_hex("local-core") +
        "\",\"grantSha256\":null,\"taskSha256\":null,\"evidenceSha256\":null,\"previousHash\":\"" +
        kAuditZeroHash + "\"}";
    EXPECT_EQ(audit_material_json(m), expected);
    // The same text as the general JSON writer gives for that object.
    EXPECT_EQ(nlohmann::ordered_json::parse(expected).dump(), expected);
    // The hash covers the whole object including its closing brace, with no line feed.
    EXPECT_EQ(*hash_audit_record(m), sha256_hex(expected));
    // Text outside the safe set still serialises as valid JSON.
    m.event.reasonCode = "a\"b\\c\n\x01";
    // Comparing after a parse checks the escaping without fixing its spelling: the quote,
    // backslash, line feed and control character must all come back unchanged.
    auto reparsed = nlohmann::json::parse(audit_material_json(m));
    EXPECT_EQ(reparsed["reasonCode"], "a\"b\\c\n\x01");
}

// Follows one journal from a missing file through five appends to a reopen, comparing the state
// held in memory with what the file proves on its own.
TEST(AuditJournal, EmptyJournalThenAppends) {
    TempRoot root;
    const std::string path = root.path("audit/security-audit.jsonl");
    auto journal = open_audit_journal(path, default_env());
    ASSERT_TRUE(journal.has_value()) << journal.error();
    EXPECT_EQ(journal->records, 0u);
    // An empty journal's head is the zero hash, which the first record then carries as its
    // previousHash.
    EXPECT_EQ(journal->headHash, kAuditZeroHash);
    EXPECT_EQ(read_file(path), "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto first = append_audit_record(
        *journal, new_audit_event("AUDIT_CHAIN_VERIFIED", AuditDecision::kRecord, "CHAIN_VERIFIED"),
        kNow);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->records, 1u);
    // The parser takes a line without its line feed, so the last byte of the file is cut off
    // first.
    auto line = parse_audit_record(read_file(path).substr(0, read_file(path).size() - 1));
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(line->material.sequence, 1u);
    EXPECT_EQ(line->material.previousHash, kAuditZeroHash);
    EXPECT_EQ(line->material.timestampUnix, kNow);
    EXPECT_EQ(line->recordHash, first->headHash);

    for (int i = 0; i < 4; ++i) {
        // The returned state is dropped here; the loop relies on append advancing the journal it
        // is given. The first pass uses kNow again, so two records may share a timestamp.
        ASSERT_TRUE(append_audit_record(*journal, sample_event(i), kNow + i).has_value());
    }
    auto reopened = open_audit_journal(path, default_env());
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
    // One record from the first append and four from the loop. Reopening recomputes count and head
    // from the file, so agreement with the in-memory head shows that nothing was skipped or
    // written twice.
    EXPECT_EQ(reopened->records, 5u);
    EXPECT_EQ(reopened->headHash, journal->headHash);
    EXPECT_EQ(audit_status(*reopened).records, 5u);
    EXPECT_EQ(audit_status_to_value(audit_status(*reopened)).dump(),
              "{\"headHash\":\"" + journal->headHash +
                  "\",\"records\":5,\"schemaVersion\":1,\"verified\":true}");
}

// A refused append must leave both the file and the in-memory state as they were. The last row
// breaks two rules: here the event's text is reported before the zero time, the reverse of
// validate_audit_material, so append has to check the event before it builds the material.
TEST(AuditJournal, RefusedAppendsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(AuditEvent&)> change;
        uint64_t now;
        const char* error;
    };
    const Case cases[] = {
        {"time zero", [](AuditEvent&) {}, 0, "audit timestamp must be non-zero"},
        {"blank in reason", [](AuditEvent& e) { e.reasonCode = "A B"; }, kNow,
         "reasonCode contains unsafe characters"},
        {"event rule before time", [](AuditEvent& e) { e.eventType = ""; }, 0,
         "eventType must contain between 1 and 64 characters"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        auto journal = open_audit_journal(path, default_env());
        ASSERT_TRUE(journal.has_value());
        AuditEvent event = sample_event(1);
        c.change(event);
        auto appended = append_audit_record(*journal, event, c.now);
        ASSERT_FALSE(appended.has_value()) << c.name;
        EXPECT_EQ(appended.error(), c.error) << c.name;
        EXPECT_EQ(read_file(path), "") << c.name;
        // A count raised by a refused append would give the next record the wrong sequence and
        // break the chain.
        EXPECT_EQ(journal->records, 0u) << c.name;
    }
}

// Drops the last character whatever it is, so callers must pass a line that still ends in its line
// feed: "{}\n" becomes "{}".
std::string without_newline(const std::string& line) {
    return line.substr(0, line.size() - 1);
}

// Opens journals whose text was altered after the chain was built. Changes of layout (CRLF, key
// order, blanks, unknown keys) verify, because the hash is taken over material rebuilt from the
// parsed fields. Changes of content, order or line framing are refused.
TEST(AuditJournal, TamperCases) {
    const auto chain = make_chain(6);
    // Works on a copy of the chain, so the edits of one row do not reach the next.
    const auto edit = [&](std::function<void(std::vector<std::string>&)> f) {
        auto lines = chain;
        f(lines);
        return join(lines);
    };
    // nlohmann::json stores object keys sorted, so parsing and dumping moves them out of the
    // journal's order without changing a value.
    const auto reorder = [](const std::string& line) {
        auto value = nlohmann::json::parse(line);  // sorted keys
        return value.dump() + "\n";
    };
    struct Case {
        const char* name;
        std::string content;
        const char* error;  // nullptr: verifies with `records`
        uint64_t records;
    };
    // Removing or swapping records breaks the hash links as well, but the expected texts name the
    // sequence, so that is compared first. A complete last record without its line feed still
    // counts as torn: the line feed is what marks a record as finished.
    const Case cases[] = {
        {"intact", join(chain), nullptr, 6},
        {"empty file", "", nullptr, 0},
        {"CRLF line ends", edit([](auto& l) {
             for (auto& x : l) x = without_newline(x) + "\r\n";
         }),
         nullptr, 6},
        {"reordered keys", edit([&](auto& l) { l[2] = reorder(l[2]); }), nullptr, 6},
        {"spaced out", edit([](auto& l) {
             // dump(1) spreads the object over several lines. Line feeds inside strings are
             // escaped by dump, so the ones replaced below are layout only, and the record stays
             // on one line.
             auto v = nlohmann::ordered_json::parse(l[1]);
             std::string s = v.dump(1);
             for (auto& ch : s)
                 if (ch == '\n') ch = ' ';
             l[1] = s + "\n";
         }),
         nullptr, 6},
        {"extra keys", edit([](auto& l) {
             l[3] = without_newline(l[3]).substr(0, l[3].size() - 2) +
                    ",\"note\":[1,{\"x\":null}],\"more\":\"\\u00e9\"}\n";
         }),
         nullptr, 6},
        {"changed value", edit([](auto& l) {
             // Both words have 13 characters and pass the text rules, so the record stays well
             // formed and only the recomputed hash can reveal the change.
             auto pos = l[2].find("GUARD_ALLOWED");
             l[2].replace(pos, 13, "GUARD_DENIEDX");
         }),
         "audit record hash mismatch", 0},
        {"deleted fifth record", edit([](auto& l) { l.erase(l.begin() + 4); }),
         "audit sequence mismatch: expected 5, found 6", 0},
        {"swapped records", edit([](auto& l) { std::swap(l[1], l[2]); }),
         "audit sequence mismatch: expected 2, found 3", 0},
        {"torn last line", edit([](auto& l) { l[5] = l[5].substr(0, 100); }),
         "audit journal has a torn trailing record", 0},
        {"last line without line feed", edit([](auto& l) { l[5] = without_newline(l[5]); }),
         "audit journal has a torn trailing record", 0},
        {"blank line", edit([](auto& l) { l.insert(l.begin() + 2, "\n"); }),
         "audit journal contains an empty record", 0},
        {"CR only line", edit([](auto& l) { l.insert(l.begin() + 2, "\r\n"); }),
         "audit journal contains an empty record", 0},
        {"CR left after CRLF is JSON white space",
         edit([](auto& l) { l[0] = without_newline(l[0]) + "\r\r\n"; }), nullptr, 6},
        {"duplicate key", edit([](auto& l) { l[0] = "{\"sequence\":1," + l[0].substr(1); }),
         "invalid audit record: ", 0},
        {"lower-case decision",
         edit([](auto& l) { l[0].replace(l[0].find("\"ALLOW\""), 7, "\"allow\""); }),
         "invalid audit record: ", 0},
        {"sequence as string",
         edit([](auto& l) { l[0].replace(l[0].find("\"sequence\":1"), 12, "\"sequence\":\"1\""); }),
         "invalid audit record: ", 0},
        {"sequence 1.0",
         edit([](auto& l) { l[0].replace(l[0].find("\"sequence\":1"), 12, "\"sequence\":1.0"); }),
         "invalid audit record: ", 0},
        {"not an object", edit([](auto& l) { l[0] = "[1]\n"; }), "invalid audit record: ", 0},
        {"garbage", edit([](auto& l) { l[3] = "hello\n"; }), "invalid audit record: ", 0},
        {"previous hash rewritten", edit([](auto& l) {
             // The key with its quotes, the colon and the opening quote take 16 characters, so pos
             // is the first hex digit. Sixty-four times 'a' has the form of a digest, so the form
             // rule passes. The record's own hash no longer fits either, but the broken link is
             // reported first.
             auto pos = l[1].find("\"previousHash\":\"") + 16;
             l[1].replace(pos, 64, std::string(64, 'a'));
         }),
         "audit hash chain previousHash mismatch", 0},
        {"upper-case previous hash", edit([](auto& l) {
             // One upper-case letter spoils the form of the digest, which is reported before the
             // link to the previous record is compared.
             auto pos = l[1].find("\"previousHash\":\"") + 16;
             l[1].replace(pos, 1, "A");
         }),
         "previousHash is invalid", 0},
        {"zero timestamp", edit([](auto& l) {
             // Sixteen characters of key, quotes and colon precede the number. The replacement
             // covers ten digits, so it depends on make_chain writing ten-digit timestamps.
             auto pos = l[0].find("\"timestampUnix\":") + 16;
             l[0].replace(pos, 10, "0");
         }),
         "audit timestamp must be non-zero", 0},
        {"starts at two", join(make_chain(2, 0, kAuditZeroHash, 2)),
         "audit sequence mismatch: expected 1, found 2", 0},
    };
    for (const auto& c : cases) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        write_file(path, c.content);
        auto journal = open_audit_journal(path, default_env());
        if (c.error == nullptr) {
            ASSERT_TRUE(journal.has_value()) << c.name << ": " << journal.error();
            EXPECT_EQ(journal->records, c.records) << c.name;
        } else {
            ASSERT_FALSE(journal.has_value()) << c.name;
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // It is needed because "invalid audit record: " is followed by details that the table
            // does not spell out.
            EXPECT_EQ(journal.error().rfind(c.error, 0), 0u) << c.name << ": " << journal.error();
        }
        // Checked for accepted and refused content alike: opening may neither repair a torn tail
        // nor normalise the layout.
        EXPECT_EQ(read_file(path), c.content) << c.name << ": never rewritten";
    }
}

// The hash is computed while grantSha256 is null in the material, and then the key is cut from the
// stored line. Opening succeeds only if the reader treats the missing key as unset and the rebuilt
// material writes null for it again.
TEST(AuditJournal, MissingDigestKeysCountAsAbsent) {
    TempRoot root;
    AuditRecord record;
    record.material.sequence = 1;
    record.material.timestampUnix = 5;
    record.material.event = sample_event(1);
    record.material.event.grantSha256.reset();
    record.material.previousHash = kAuditZeroHash;
    record.recordHash = *hash_audit_record(record.material);
    std::string line = audit_record_json(record);
    const std::string null_member = ",\"grantSha256\":null";
    // If the null member were not in the line, find would return npos and erase would throw, so
    // the test cannot pass without having removed the key.
    line.erase(line.find(null_member), null_member.size());
    const std::string path = root.path("audit/security-audit.jsonl");
    write_file(path, line + "\n");
    auto journal = open_audit_journal(path, default_env());
    ASSERT_TRUE(journal.has_value()) << journal.error();
    EXPECT_EQ(journal->headHash, record.recordHash);
}

TEST(AuditJournal, PlainAndFullReadersAgree) {
    // Lines the fast path takes and lines it hands to the strict reader must
    // read to the same record.
    const auto chain = make_chain(3);
    for (const auto& raw : chain) {
        const std::string line = without_newline(raw);
        auto plain = parse_audit_record(line);
        ASSERT_TRUE(plain.has_value());
        // Sorted keys are not the journal's written order, so this copy takes the strict reader
        // while its values stay the same.
        auto sorted = parse_audit_record(nlohmann::json::parse(line).dump());
        ASSERT_TRUE(sorted.has_value());
        auto with_escape = line;
        with_escape.replace(with_escape.find("\"component\":\"core\""), 18,
                            "\"component\":\"\\u0063ore\"");
        auto escaped = parse_audit_record(with_escape);
        ASSERT_TRUE(escaped.has_value()) << escaped.error();
        EXPECT_EQ(plain->material, sorted->material);
        EXPECT_EQ(plain->material, escaped->material);
        EXPECT_EQ(plain->recordHash, escaped->recordHash);
    }
}

// The limit is inclusive: 16 KiB is 16384 bytes, so a line of that size opens and one of 16385
// does not. The byte count given to make_chain includes the line feed.
TEST(AuditJournal, LineLimitAtOpen) {
    struct Case {
        std::size_t line_bytes;
        bool ok;
    };
    for (const auto& c : {Case{16383, true}, Case{16384, true}, Case{16385, false}}) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        write_file(path, join(make_chain(3, c.line_bytes)));
        auto journal = open_audit_journal(path, default_env());
        EXPECT_EQ(journal.has_value(), c.ok) << c.line_bytes;
        if (!c.ok) {
            EXPECT_EQ(journal.error(), "audit record exceeds the 16 KiB line limit");
        }
    }
}

// The smallest record line is over 400 bytes, so a file within 32 MiB holds
// fewer than 100000 records and the count limit is reached only through the
// in-memory count; it still answers its own text.
TEST(AuditJournal, RecordCountLimit) {
    TempRoot root;
    const std::string path = root.path("audit/security-audit.jsonl");
    write_file(path, join(make_chain(3)));
    auto journal = open_audit_journal(path, default_env());
    ASSERT_TRUE(journal.has_value()) << journal.error();
    // The file still holds three records. Append works from the count in memory, so setting it
    // here reaches the limit without a file that large.
    journal->records = kAuditMaxRecords - 1;
    // Taking the last free place is allowed; the limit itself is a valid count, and the refusal
    // starts with the append after it.
    ASSERT_TRUE(append_audit_record(*journal, sample_event(1), kNow).has_value());
    EXPECT_EQ(journal->records, kAuditMaxRecords);
    const std::string before = read_file(path);
    auto appended = append_audit_record(*journal, sample_event(1), kNow);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), "audit journal reached the record-count safety limit");
    EXPECT_EQ(read_file(path), before);
}

TEST(AuditJournal, FileSizeLimit) {
    TempRoot root;
    const std::string path = root.path("audit/security-audit.jsonl");
    // Exactly 32 MiB of valid records loads.
    auto lines = make_chain(kAuditMaxFileBytes / kAuditMaxLineBytes, kAuditMaxLineBytes);
    write_file(path, join(lines));
    auto journal = open_audit_journal(path, default_env());
    ASSERT_TRUE(journal.has_value()) << journal.error();
    // The file is exactly full, so a record of any length would pass the limit and has to be
    // refused.
    auto appended = append_audit_record(*journal, sample_event(1), kNow);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), "audit journal reached the 32 MiB safety limit");
    // One byte more does not.
    write_file(path, join(lines) + "\n");
    // The extra line feed also forms an empty record, but the size is what gets reported, so the
    // length is checked before the lines are judged.
    auto over = open_audit_journal(path, default_env());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "audit journal exceeds the 32 MiB safety limit");
}

TEST(AuditJournal, AppendMayReachExactly32MiB) {
    TempRoot root;
    const std::string path = root.path("audit/security-audit.jsonl");
    auto journal = open_audit_journal(path, default_env());
    ASSERT_TRUE(journal.has_value());
    // The size rule looks only at the file's length; learn the next line's
    // length from a first append, then pad the file to leave room for exactly
    // one more line of that length.
    ASSERT_TRUE(append_audit_record(*journal, sample_event(1), kNow).has_value());
    // The second record will have the same length: the sequence goes from 1 to 2, still one digit,
    // the event and time are equal, and hashes have a fixed width.
    const std::size_t line_size = read_file(path).size();
    AuditJournal probe = *journal;
    // Room is taken off for the record already there and for the one to come. With 500-byte lines
    // the padding is 33554432 - 1000 = 33553432 bytes, and the next append ends at exactly
    // 33554432. The padding is no valid record, which does not matter because append does not
    // verify the file again.
    const std::string pad(kAuditMaxFileBytes - line_size - line_size, 'x');
    write_file(path, read_file(path) + pad);
    auto fits = append_audit_record(probe, sample_event(1), kNow);
    ASSERT_TRUE(fits.has_value()) << fits.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kAuditMaxFileBytes);
    auto full = append_audit_record(probe, sample_event(1), kNow);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "audit journal reached the 32 MiB safety limit");
}

// A regular file where a folder is needed makes creating the audit directory fail; the system's
// own explanation follows the prefix. A bare file name is refused as well, instead of falling back
// to the working directory.
TEST(AuditJournal, OpenFailures) {
    TempRoot root;
    write_file(root.path("blocker"), "x");
    auto no_dir =
        open_audit_journal(root.path("blocker/audit/security-audit.jsonl"), default_env());
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().rfind("cannot create audit directory: ", 0), 0u) << no_dir.error();
    auto no_parent = open_audit_journal("security-audit.jsonl", default_env());
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error(), "audit journal path has no parent");
}

// Something other than a regular file at the journal's path is refused at
// once with a text naming it; a FIFO must never block the start or an append.
TEST(AuditJournal, OnlyARegularFileIsAJournal) {
    // Two kinds of link, because a link to a valid journal tempts the code to read or extend the
    // target, while a dangling one could make an open with creation bring the target into being.
    enum class Kind { kFifo, kFolder, kLink, kDanglingLink };
    const std::pair<const char*, Kind> cases[] = {
        {"FIFO", Kind::kFifo},
        {"folder", Kind::kFolder},
        {"link to a journal", Kind::kLink},
        {"dangling link", Kind::kDanglingLink},
    };
    for (const auto& [name, kind] : cases) {
        TempRoot root;
        const std::string path = root.path("audit/security-audit.jsonl");
        const std::string real = root.path("elsewhere.jsonl");
        // The target is a valid chain, so a refused link is refused for being a link and not for
        // what it points to.
        write_file(real, join(make_chain(2)));
        // Clears the path first so that it can be used both before and during an open journal;
        // remove_all deletes a link itself and leaves its target alone. A failed ASSERT in here
        // leaves only the lambda, not the test.
        auto plant = [&] {
            std::filesystem::remove_all(path);
            std::filesystem::create_directories(root.path("audit"));
            switch (kind) {
                case Kind::kFifo:
                    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    break;
                case Kind::kFolder:
                    std::filesystem::create_directories(path);
                    break;
                case Kind::kLink:
                    std::filesystem::create_symlink(real, path);
                    break;
                case Kind::kDanglingLink:
                    std::filesystem::create_symlink(root.path("missing.jsonl"), path);
                    break;
            }
        };
        plant();
        auto opened = open_audit_journal(path, default_env());
        ASSERT_FALSE(opened.has_value()) << name;
        EXPECT_EQ(opened.error(), "cannot create audit journal: " + path + " is not a regular file")
            << name;
        // Creating through the dangling link would have made this file.
        EXPECT_FALSE(testing::exists(root.path("missing.jsonl"))) << name;

        // Planted while the journal is open: the append is refused, nothing
        // is written through the link.
        std::filesystem::remove_all(path);
        auto journal = open_audit_journal(path, default_env());
        ASSERT_TRUE(journal.has_value()) << name << ": " << journal.error();
        plant();
        auto appended = append_audit_record(*journal, sample_event(1), kNow);
        ASSERT_FALSE(appended.has_value()) << name;
        EXPECT_EQ(appended.error(),
                  "cannot open audit journal for append: " + path + " is not a regular file")
            << name;
        // make_chain gives the same text for the same arguments, so calling it again yields the
        // expected content of the link's target.
        EXPECT_EQ(read_file(real), join(make_chain(2))) << name;
        EXPECT_EQ(journal->records, 0u) << name;

        // The same at the size note's path during an append.
        std::filesystem::remove_all(path);
        auto again = open_audit_journal(path, default_env());
        ASSERT_TRUE(again.has_value()) << name;
        // An append also uses a file beside the journal, at the same path with ".pending" added,
        // and the same rule on file types applies there.
        const std::string note = path + ".pending";
        switch (kind) {
            case Kind::kFifo:
                ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
                break;
            case Kind::kFolder:
                std::filesystem::create_directories(note);
                break;
            // Both link kinds point at the real file here; in this step the target exists either
            // way.
            default:
                std::filesystem::create_symlink(real, note);
                break;
        }
        auto noted = append_audit_record(*again, sample_event(1), kNow);
        ASSERT_FALSE(noted.has_value()) << name;
        EXPECT_EQ(noted.error(), "cannot append audit record: " + note + " is not a regular file")
            << name;
        // The journal is still empty, so a record is not written when its size note cannot be.
        EXPECT_EQ(read_file(path), "") << name;
    }
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

using testing::join;
using testing::make_chain;
using testing::read_file;
using testing::sample_event;
using testing::TempRoot;
using testing::write_file;

// Covers the counter that thins out refused authentications: admit returns 0 for a refusal to
// leave unwritten, and otherwise the number of refusals the written record stands for.
TEST(AuditJournal, RefusedAuthenticationsAreWrittenAtMostOnceASecond) {
    struct Step {
        uint64_t now;
        uint64_t stands_for;
    };
    // The first refusal of a second is written and stands for itself and
    // every refusal not written since the last record.
    OncePerSecond refusals;
    // The two zeros at 100 are carried into the record at 101, giving 1 + 2 = 3. The one left over
    // there is carried into 99, giving 2. A clock that steps back counts as a new second, so
    // refusals are not held up until it catches up.
    for (const Step& step : {Step{100, 1}, Step{100, 0}, Step{100, 0}, Step{101, 3}, Step{101, 0},
                             Step{99, 2}, Step{5000, 1}}) {
        EXPECT_EQ(refusals.admit(step.now), step.stands_for) << step.now;
    }
    // What was counted after the last record is what a stop can still write.
    EXPECT_EQ(refusals.admit(5000), 0u);
    EXPECT_EQ(refusals.admit(5000), 0u);
    // Two refusals at 5000 came after that second's record. Taking them also resets the count, so
    // a second call cannot report them twice.
    EXPECT_EQ(refusals.take_unwritten(), 2u);
    EXPECT_EQ(refusals.take_unwritten(), 0u);
}

// Refused authentications may fill the journal only up to a reserve that is kept free for the
// owner. An empty journal accepts them; one inside the reserve of bytes or of records does not.
TEST(AuditJournal, RefusedAuthenticationsStayOutOfTheOwnersReserve) {
    TempRoot root;
    std::filesystem::create_directories(root.path("logs"));
    auto journal = open_audit_journal(root.path("audit/security-audit.jsonl"), default_env());
    ASSERT_TRUE(journal.has_value());
    EXPECT_TRUE(refused_authentication_journaled(*journal));
    // Within the owner's reserve of either limit nothing is journaled, and
    // the Core log says so once.
    for (auto fill : {std::function<void(AuditJournal&)>([](AuditJournal& j) {
                          // Leaves one byte less than the reserve, the first size at which a
                          // refusal must stay out.
                          j.bytes = kAuditMaxFileBytes - kAuditOwnerReserveBytes + 1;
                      }),
                      std::function<void(AuditJournal&)>([](AuditJournal& j) {
                          j.records = kAuditMaxRecords - kAuditOwnerReserveRecords + 1;
                      })}) {
        // A fresh copy for each limit, so that the limit under test is the only one reached.
        AuditJournal near_full = *journal;
        fill(near_full);
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(refused_authentication_journaled(near_full));
    }
    const std::string log = read_file(root.path("logs/core.log"));
    // The tabs on both sides make the search match a whole field and not a part of some message.
    EXPECT_NE(log.find("\tAUDIT_RESERVE\t"), std::string::npos);
}

// A full journal is moved aside under a name giving its range of sequences, and a new live file
// carries the chain on. The second half disturbs the pair of files in several ways and checks what
// a reopen accepts.
TEST(AuditJournal, SealingKeepsTheChainAcrossFiles) {
    TempRoot root;
    std::filesystem::create_directories(root.path("logs"));
    const std::string path = root.path("audit/security-audit.jsonl");
    const std::string full = testing::make_chain_of_bytes(kAuditMaxFileBytes);
    // One line feed per record, so this is the number of records and, as the chain starts at 1,
    // the last sequence in the sealed file's name.
    const uint64_t count = static_cast<uint64_t>(std::count(full.begin(), full.end(), '\n'));
    write_file(path, full);
    auto journal = open_audit_journal(path, default_env());
    ASSERT_TRUE(journal.has_value()) << journal.error();
    const std::string head = journal->headHash;
    const AuditEvent next = sample_event(1);
    // Not full yet for a journal with room: nothing happens.
    AuditJournal roomy = *journal;
    // Only the byte count in memory is lowered while the file on disk stays full, so sealing has
    // to judge by the state it is handed.
    roomy.bytes = 0;
    ASSERT_TRUE(seal_audit_journal_when_full(roomy, next, kNow).has_value());
    EXPECT_EQ(roomy.firstSequence, 1u);

    ASSERT_TRUE(seal_audit_journal_when_full(*journal, next, kNow).has_value());
    // The name holds the first and last sequence: 2048 records starting at 1 would be sealed as
    // security-audit.1-2048.jsonl.
    const std::string sealed =
        root.path("audit/security-audit.1-" + std::to_string(count) + ".jsonl");
    EXPECT_EQ(read_file(sealed), full);
    EXPECT_EQ(read_file(path), "");
    ASSERT_TRUE(append_audit_record(*journal, next, kNow).has_value());
    // records counts the live file alone and starts again after sealing, whereas the sequence in
    // the new record goes on from the sealed file.
    EXPECT_EQ(journal->records, 1u);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::string error;  // empty: opens continuing after the sealed journal
    };
    // Taken after the append, so it holds the single record with sequence count + 1, the proper
    // continuation of the sealed file.
    const std::string live = read_file(path);
    // This name claims one record fewer than the file contains, so the range in the name and the
    // content disagree.
    const std::string shorter =
        root.path("audit/security-audit.1-" + std::to_string(count - 1) + ".jsonl");
    // A missing live file is accepted because a stop between sealing and creating the new file
    // leaves just that. Without the sealed file, verification expects sequence 1 and meets count +
    // 1. The last row links to the right head hash but numbers its record 1, so only the sequence
    // gives it away.
    const Case cases[] = {
        {"as sealed", [] {}, ""},
        {"killed before the new journal existed", [&] { std::filesystem::remove(path); }, ""},
        {"sealed journal removed", [&] { std::filesystem::remove(sealed); },
         "audit sequence mismatch: expected 1, found " + std::to_string(count + 1)},
        {"sealed journal renamed to another range",
         [&] { std::filesystem::rename(sealed, shorter); }, "sealed audit journal "},
        {"live journal of another chain", [&] { write_file(path, join(make_chain(1, 0, head))); },
         "audit sequence mismatch: expected " + std::to_string(count + 1) + ", found 1"},
    };
    for (const auto& c : cases) {
        // Restores all three paths before each change. Accepted rows have appended to the live
        // file, and the renaming row leaves a sealed file under the shorter name that would
        // confuse the row after it.
        write_file(path, live);
        std::filesystem::remove(
            root.path("audit/security-audit.1-" + std::to_string(count - 1) + ".jsonl"));
        write_file(sealed, full);
        c.change();
        auto reopened = open_audit_journal(path, default_env());
        if (c.error.empty()) {
            ASSERT_TRUE(reopened.has_value()) << c.name << ": " << reopened.error();
            // Holds even when the live file was removed: the start of the range comes from the
            // sealed file, not from a first live record.
            EXPECT_EQ(reopened->firstSequence, count + 1) << c.name;
            auto appended = append_audit_record(*reopened, sample_event(2), kNow);
            ASSERT_TRUE(appended.has_value()) << c.name;
            auto again = open_audit_journal(path, default_env());
            ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error();
            // The append advanced reopened in place, so equal heads show that the new record was
            // chained on and verifies across both files.
            EXPECT_EQ(again->headHash, reopened->headHash) << c.name;
        } else {
            ASSERT_FALSE(reopened.has_value()) << c.name;
            EXPECT_EQ(reopened.error().rfind(c.error, 0), 0u) << c.name << ": " << reopened.error();
        }
    }
}

}  // namespace
}  // namespace kelvra

namespace kelvra {
namespace {

// The verifier's fast path vouches only for lines in the journal's own form;
// for each such line the general reader must agree and the line must be its
// own material, so skipping the rewrite never changes a verdict.
TEST(AuditJournal, CanonicalLinesAreTheirOwnMaterial) {
    // Calls make_chain twice and relies on both calls giving the same text.
    const std::string line =
        testing::make_chain(1)[0].substr(0, testing::make_chain(1)[0].size() - 1);
    // Replaces the first match. It uses EXPECT because ASSERT returns without a value and cannot
    // stand in a lambda that returns a string; the check on npos then keeps replace from throwing.
    auto swap = [&](std::string_view from, std::string_view to) {
        std::string changed = line;
        const auto at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) changed.replace(at, from.size(), to);
        return changed;
    };
    struct Case {
        const char* name;
        std::string line;
        bool canonical;
    };
    // Rows marked true need only the written form. The null digest and the 96-character reason
    // keep the old recordHash, which no longer fits, and still count as canonical.
    // 18446744073709551616 is 2 to the power of 64, one more than a uint64_t can hold.
    const Case cases[] = {
        {"as written", line, true},
        {"null digest",
         swap("\"grantSha256\":\"" + sha256_hex("grant-1") + "\"", "\"grantSha256\":null"), true},
        {"missing digest key", swap(",\"grantSha256\":\"" + sha256_hex("grant-1") + "\"", ""),
         false},
        {"reordered", nlohmann::json::parse(line).dump(), false},
        {"blank after colon", swap("\"sequence\":1", "\"sequence\": 1"), false},
        {"escape in text", swap("\"component\":\"core\"", "\"component\":\"\\u0063ore\""), false},
        {"schema 2", swap("\"schemaVersion\":1", "\"schemaVersion\":2"), false},
        {"sequence 0", swap("\"sequence\":1", "\"sequence\":0"), false},
        {"leading zero", swap("\"sequence\":1", "\"sequence\":01"), false},
        {"sequence past 64 bits", swap("\"sequence\":1", "\"sequence\":18446744073709551616"),
         false},
        {"upper-case hex",
         swap("\"pluginSha256\":\"" + sha256_hex("local-core").substr(0, 1),
              "\"pluginSha256\":\"F"),
         false},
        {"unsafe text", swap("GUARD_ALLOWED", "GUARD ALLOWED"), false},
        {"empty text", swap("\"component\":\"core\"", "\"component\":\"\""), false},
        {"reason of 97", swap("GUARD_ALLOWED", std::string(97, 'R')), false},
        {"reason of 96", swap("GUARD_ALLOWED", std::string(96, 'R')), true},
        {"lower-case decision", swap("\"ALLOW\"", "\"allow\""), false},
        {"extra key", swap(",\"recordHash\"", ",\"x\":1,\"recordHash\""), false},
        {"trailing blank", line + " ", false},
    };
    for (const auto& c : cases) {
        CanonicalAuditLine canonical;
        ASSERT_EQ(read_canonical_audit_line(c.line, canonical), c.canonical) << c.name;
        // A line that is not canonical need not be a bad record: the reordered one is merely left
        // to the general reader.
        if (!c.canonical) continue;
        auto general = parse_audit_record(c.line);
        ASSERT_TRUE(general.has_value()) << c.name;
        EXPECT_TRUE(validate_audit_material(general->material).has_value()) << c.name;
        EXPECT_EQ(general->material.sequence, canonical.sequence) << c.name;
        EXPECT_EQ(general->material.previousHash, canonical.previousHash) << c.name;
        EXPECT_EQ(general->recordHash, canonical.recordHash) << c.name;
        // The canonical material stops before its closing brace, since in the line recordHash
        // follows at that point. Adding the brace must give exactly the text that gets hashed.
        EXPECT_EQ(audit_material_json(general->material), std::string(canonical.material) + "}")
            << c.name;
        AuditRecordHasher hasher;
        // Compares verdicts instead of expecting a match: for rows changed without a new
        // recordHash both sides have to say false.
        EXPECT_EQ(hasher.material_matches(canonical.material, canonical.recordHash),
                  *hash_audit_record(general->material) == general->recordHash)
            << c.name;
    }
}

}  // namespace
}  // namespace kelvra
