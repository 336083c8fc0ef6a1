// The grant store in the real Core's start: created on a first start,
// recovered and migrated before the Core serves, and an invalid store keeps
// the Core from starting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core_fixture_support.h"

namespace kelvra::testing {
namespace {

const char* const kEmptyStore =
    "{\n  \"schemaVersion\": 1,\n  \"generation\": 0,\n  \"records\": {}\n}";

// Substring search, so a fragment may stop before text that varies by system. An empty log gives
// false.
bool log_has(const CoreFixture& core, const std::string& fragment) {
    for (const auto& line : core.log_lines()) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

TEST(GrantStoreStart, FirstStartCreatesTheEmptyStore) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    // Compares the exact bytes, indentation included, so a change in how the store is formatted
    // fails here. A missing file gives an empty optional and fails as well.
    EXPECT_EQ(core.read_file("guard/workspace-grants.json"),
              std::optional<std::string>(kEmptyStore));
    EXPECT_TRUE(core.stop());
}

TEST(GrantStoreStart, InvalidStoreStopsTheStart) {
    struct Case {
        const char* text;
        const char* error;
    };
    // One case for each stage that can refuse: the schema number, the consistency of records, and
    // the migration of a top-level array. In the second, the key and the inner grant say "a" but
    // the record's own grantId says "b". The third error ends at the colon because a system
    // message follows it.
    const Case cases[] = {
        {R"({"schemaVersion":2,"generation":0,"records":{}})", "unsupported grant store schema"},
        {R"({"schemaVersion":1,"generation":0,"records":{"a":{"schemaVersion":1,"grantId":"b","state":"PENDING","revision":1,"createdUnix":1,"updatedUnix":1,"canonicalRootAtValidation":"/w","grant":{"schemaVersion":1,"grantId":"a","root":"/w"}}}})",
         "grant store key mismatch for a"},
        {"[{\"schemaVersion\":1,\"grantId\":\"g1\",\"root\":\"/nonexistent-kelvra-root\","
         "\"readablePaths\":[\".\"],\"allowedCapabilities\":[\"repository.read\"]}]",
         "cannot migrate grant g1: cannot canonicalize workspace root: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // A fresh fixture for each case, so no store or log line from an earlier case can satisfy
        // the checks.
        CoreFixture core;
        core.write_file("guard/workspace-grants.json", c.text);
        const ProgramRun run = core.run({});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(std::string("Kelvra AI Core error: ") + c.error), std::string::npos)
            << run.err;
        // The tabs pin the match to the event column, with the error text starting right after it.
        EXPECT_TRUE(log_has(core, std::string("\tCORE_FATAL\t") + c.error));
        // Nothing was repaired and the Core left no lock behind.
        EXPECT_EQ(core.read_file("guard/workspace-grants.json"),
                  std::optional<std::string>(c.text));
        EXPECT_FALSE(std::filesystem::exists(core.path("runtime/core.lock")));
    }
}

TEST(GrantStoreStart, LegacyListIsMigratedBeforeServing) {
    CoreFixture core;
    const std::string workspace = core.localappdata() + "/work";
    std::filesystem::create_directories(workspace + "/src");
    // The padded id " g1 " tells apart the two places an id is stored: the record key below is the
    // trimmed "g1", while the grant inside keeps its text unchanged.
    const std::string legacy =
        "[{\"schemaVersion\":1,\"grantId\":\" g1 \",\"root\":\"" + workspace +
        "\",\"readablePaths\":[\"src\"],\"allowedCapabilities\":[\"repository.read\"]}]";
    core.write_file("guard/workspace-grants.json", legacy);
    ASSERT_TRUE(core.start());
    const std::string live = core.read_file("guard/workspace-grants.json").value_or("");
    // The trailing comma keeps generation 10 or 12 from matching.
    EXPECT_NE(live.find("\"generation\": 1,"), std::string::npos) << live;
    EXPECT_NE(live.find("\"g1\": {"), std::string::npos);
    EXPECT_NE(live.find("\"state\": \"PENDING\""), std::string::npos);
    EXPECT_NE(live.find("\"grantId\": \" g1 \""), std::string::npos);
    // The backup holds the legacy text byte for byte, so the list from before the migration can
    // still be recovered.
    EXPECT_EQ(core.read_file("guard/workspace-grants.json.bak"),
              std::optional<std::string>(legacy));
    EXPECT_TRUE(core.stop());
}

TEST(GrantStoreStart, StagedStoreLeftByACrashIsMovedIntoPlace) {
    CoreFixture core;
    // Generation 7 and the compact layout make this text differ from the store a first start would
    // write, so finding it live proves that it was moved and not created anew.
    const std::string staged = R"({"schemaVersion":1,"generation":7,"records":{}})";
    core.write_file("guard/workspace-grants.json.new", staged);
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.read_file("guard/workspace-grants.json"), std::optional<std::string>(staged));
    EXPECT_FALSE(std::filesystem::exists(core.path("guard/workspace-grants.json.new")));
    EXPECT_TRUE(core.stop());
}

TEST(GrantStoreStart, CoreKilledAtEveryCommitStepRestartsWithOneWholeDocument) {
    // The Core ends at a named step of the commit of a staged grant, as a
    // power cut would; the next start must show either the store before the
    // change or the whole change, and serve.
    struct Case {
        const char* step;
        bool staged_after_restart;
    };
    // The rename is the dividing line: ending before it leaves the old store live, so g1 is not
    // found, and ending after it leaves the new one live.
    const Case cases[] = {
        {"grant_store.staged", false},
        {"grant_store.backed_up", false},
        {"grant_store.renamed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        CoreFixture core;
        const std::string workspace = core.localappdata() + "/work";
        std::filesystem::create_directories(workspace + "/src");
        ASSERT_TRUE(core.start());  // the first start writes the empty store
        ASSERT_TRUE(core.stop());

        ::setenv("KELVRA_CRASH_AT", c.step, 1);
        // The variable is set only around this start, so the child inherits it and the restart
        // below does not. It is cleared before the assertion, since a failed assertion returns at
        // once and would leave it set for later tests.
        const auto started = core.start();
        ::unsetenv("KELVRA_CRASH_AT");
        ASSERT_TRUE(started);
        const nlohmann::json grant = {{"schemaVersion", 1u},
                                      {"grantId", "g1"},
                                      {"root", workspace},
                                      {"readablePaths", {"src"}},
                                      {"allowedCapabilities", {"repository.read"}}};
        const CoreResponse staged = core.call("guard.grant.stage", {{"grant", grant}});
        // The commit runs inside this call, so the Core ends before it can answer with success.
        EXPECT_FALSE(staged.ok);
        // Waits for the process to be gone before the next start uses the same data folder.
        EXPECT_EQ(core.wait_exit(), 137);

        ASSERT_TRUE(core.start());
        const CoreResponse found = core.call("guard.grant.get", {{"grantId", "g1"}});
        EXPECT_EQ(found.ok, c.staged_after_restart);
        if (found.ok) {
            EXPECT_EQ((*found.result)["state"], "PENDING");
        } else {
            ASSERT_TRUE(found.error.has_value());
            EXPECT_EQ(found.error->code, "GRANT_NOT_FOUND");
        }
        // Holds for all three steps: a staged file is either moved into place or dropped, never
        // left beside the live store.
        EXPECT_FALSE(std::filesystem::exists(core.path("guard/workspace-grants.json.new")));
        EXPECT_TRUE(core.stop());
    }
}

}  // namespace
}  // namespace kelvra::testing
