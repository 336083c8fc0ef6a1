/*
 * Tests the Core configuration from its rules and JSON reader up to loading, saving and updating
 * it on disk. Expected documents are compared byte for byte, so the layout and key order of the
 * stored form are part of what is pinned. A save stages the new text in core.json.new, keeps the
 * old one as core.json.bak and renames the staged file into place; injected faults and power cuts
 * check that the next load still finds a usable document. Disk tests create a TempRoot before the
 * first load, because the load is given no path.
 */
#include "protocol/core_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "protocol/data_paths.h"
#include "protocol/fault_env.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// The exact stored text of the defaults: two-space indent, declared key order and no newline at
// the end. managed_root is pasted in as it is, so a caller with quotes or backslashes in the path
// must pass it already escaped for JSON.
std::string default_document(const std::string& managed_root) {
    return "{\n"
           "  \"schemaVersion\": 1,\n"
           "  \"listenHost\": \"127.0.0.1\",\n"
           "  \"listenPort\": 39461,\n"
           "  \"preferredProfile\": \"auto\",\n"
           "  \"autoBoost\": true,\n"
           "  \"idleRamMiB\": 614,\n"
           "  \"baseRamMiB\": 6144,\n"
           "  \"boostRamMiB\": 10240,\n"
           "  \"safetyReserveMiB\": 2048,\n"
           "  \"boostMinAvailableMiB\": 12288,\n"
           "  \"managedDiskCapGiB\": 50,\n"
           "  \"managedRoot\": \"" +
           managed_root +
           "\",\n"
           "  \"logMaxMiB\": 4\n"
           "}";
}

// The default document with one member's value text replaced (or the member
// removed when `value` is empty).
std::string document_with(const std::string& key, const std::string& value) {
    // ordered_json keeps the declared key order, but numbers are parsed and printed again, so
    // their spelling can change: 6.14e2 comes out as 614.0 and -0 as 0. Cases that depend on the
    // spelling go through replaced() instead.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(default_document("/m"));
    if (value.empty()) {
        doc.erase(key);
    } else {
        doc[key] = nlohmann::ordered_json::parse(value);
    }
    return doc.dump(2);
}

// The default document with one piece of text replaced verbatim.
std::string replaced(const std::string& from, const std::string& to) {
    std::string doc = default_document("/m");
    // The text in `from` must occur in the default document. Otherwise find gives npos and replace
    // throws std::out_of_range, so a case with outdated text stops the test instead of running on
    // an unchanged document.
    doc.replace(doc.find(from), from.size(), to);
    return doc;
}

// Each case changes the valid defaults and expects one exact message or none. As only the changed
// members can be at fault, a failure points to a single rule.
TEST(CoreConfigValidation, RulesAndMessages) {
    struct Case {
        const char* name;
        std::function<void(CoreConfig&)> change;
        const char* error;  // nullptr: valid
    };
    // Ranges are probed on both sides of each edge: port 1023 is refused and 1024 accepted, the
    // reserve passes from 512 to 16384, the disk cap from 5 to 50. The idle ceiling is an upper
    // limit, so 0 and 768 pass and 769 does not, while the base and boost values tried here are
    // refused on either side: 6145 is one above its default and 8192 is below its default of
    // 10240.
    const Case cases[] = {
        {"defaults", [](CoreConfig&) {}, nullptr},
        {"schema 2", [](CoreConfig& c) { c.schemaVersion = 2; }, "unsupported core config schema"},
        {"host localhost", [](CoreConfig& c) { c.listenHost = "localhost"; },
         "Core must bind only to 127.0.0.1"},
        {"host 127.0.0.2", [](CoreConfig& c) { c.listenHost = "127.0.0.2"; },
         "Core must bind only to 127.0.0.1"},
        {"host ::1", [](CoreConfig& c) { c.listenHost = "::1"; },
         "Core must bind only to 127.0.0.1"},
        {"host padded", [](CoreConfig& c) { c.listenHost = " 127.0.0.1"; },
         "Core must bind only to 127.0.0.1"},
        {"port 1023", [](CoreConfig& c) { c.listenPort = 1023; }, "Core port must be unprivileged"},
        {"port 1024", [](CoreConfig& c) { c.listenPort = 1024; }, nullptr},
        {"profile base", [](CoreConfig& c) { c.preferredProfile = "base"; }, nullptr},
        {"profile boost", [](CoreConfig& c) { c.preferredProfile = "boost"; }, nullptr},
        {"profile Auto", [](CoreConfig& c) { c.preferredProfile = "Auto"; },
         "preferredProfile must be auto, base or boost"},
        {"idle 769", [](CoreConfig& c) { c.idleRamMiB = 769; },
         "resource ceilings differ from the Kelvra AI contract"},
        {"idle 0", [](CoreConfig& c) { c.idleRamMiB = 0; }, nullptr},
        {"idle 768", [](CoreConfig& c) { c.idleRamMiB = 768; }, nullptr},
        {"base 6145", [](CoreConfig& c) { c.baseRamMiB = 6145; },
         "resource ceilings differ from the Kelvra AI contract"},
        {"boost 8192", [](CoreConfig& c) { c.boostRamMiB = 8192; },
         "resource ceilings differ from the Kelvra AI contract"},
        {"reserve 511", [](CoreConfig& c) { c.safetyReserveMiB = 511; },
         "safetyReserveMiB is outside the accepted range"},
        {"reserve 512", [](CoreConfig& c) { c.safetyReserveMiB = 512; }, nullptr},
        {"reserve 16384", [](CoreConfig& c) { c.safetyReserveMiB = 16384; }, nullptr},
        {"reserve 16385", [](CoreConfig& c) { c.safetyReserveMiB = 16385; },
         "safetyReserveMiB is outside the accepted range"},
        {"cap 4", [](CoreConfig& c) { c.managedDiskCapGiB = 4; },
         "managedDiskCapGiB must remain between 5 and 50"},
        {"cap 5", [](CoreConfig& c) { c.managedDiskCapGiB = 5; }, nullptr},
        {"cap 50", [](CoreConfig& c) { c.managedDiskCapGiB = 50; }, nullptr},
        {"cap 51", [](CoreConfig& c) { c.managedDiskCapGiB = 51; },
         "managedDiskCapGiB must remain between 5 and 50"},
        {"free fields",
         [](CoreConfig& c) {
             // The validator puts no limit on these four members, so false, zero and an empty path
             // pass.
             c.autoBoost = false;
             c.boostMinAvailableMiB = 0;
             c.managedRoot = "";
             c.logMaxMiB = 0;
         },
         nullptr},
        // The first failing rule decides.
        {"port and reserve",
         [](CoreConfig& c) {
             // Both members break a rule, and the port is checked before the reserve. Reordering
             // the checks in the validator would change which message a user sees.
             c.listenPort = 80;
             c.safetyReserveMiB = 1;
         },
         "Core port must be unprivileged"},
        {"schema and host",
         [](CoreConfig& c) {
             c.schemaVersion = 0;
             c.listenHost = "x";
         },
         "unsupported core config schema"},
        {"ceilings and cap",
         [](CoreConfig& c) {
             // Both the ceilings and the cap are wrong here; the ceilings are reported because
             // they are checked first.
             c.boostRamMiB = 1;
             c.managedDiskCapGiB = 99;
         },
         "resource ceilings differ from the Kelvra AI contract"},
    };
    for (const auto& c : cases) {
        // A fresh default config for each case keeps one case's change from reaching the next.
        CoreConfig config = default_core_config("/data");
        c.change(config);
        auto result = validate_core_config(config);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// Covers reading alone: which JSON shapes and number spellings are taken, and whether the message
// names the member at fault. Unknown keys are tolerated, even repeated and of any type, but a
// known key may appear only once and none may be missing.
TEST(CoreConfigReader, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* error_part;  // part of the reader's message when refused
    };
    // Integer members must fit their own width: 65535 is the last port that reads and 70000 is
    // refused, 2^32-1 reads as schemaVersion and 2^32 does not. A whole number written as 614.0 is
    // still refused, since the reader goes by the JSON type and not by the value.
    const Case cases[] = {
        {"defaults", default_document("/m"), true, ""},
        {"reordered keys",
         R"({"logMaxMiB":4,"managedRoot":"/m","managedDiskCapGiB":50,"boostMinAvailableMiB":12288,
          "safetyReserveMiB":2048,"boostRamMiB":10240,"baseRamMiB":6144,"idleRamMiB":614,"autoBoost":true,
          "preferredProfile":"auto","listenPort":39461,"listenHost":"127.0.0.1","schemaVersion":1})",
         true, ""},
        {"surrounding whitespace", " \t\r\n" + default_document("/m") + "\r\n\t ", true, ""},
        {"unknown keys, repeated, any type",
         "{\"extra\":[1,{\"a\":1,\"a\":2}],\"extra\":null," + default_document("/m").substr(1),
         true, ""},
        {"byte-order mark", "\xEF\xBB\xBF" + default_document("/m"), false, "byte-order mark"},
        {"missing logMaxMiB", document_with("logMaxMiB", ""), false, "logMaxMiB"},
        {"autoBoost twice", "{\"autoBoost\":false," + default_document("/m").substr(1), false,
         "autoBoost"},
        {"listenPort 70000", document_with("listenPort", "70000"), false, "listenPort"},
        {"listenPort 65535", document_with("listenPort", "65535"), true, ""},
        {"idleRamMiB 614.0", document_with("idleRamMiB", "614.0"), false, "idleRamMiB"},
        {"idleRamMiB 6.14e2", document_with("idleRamMiB", "6.14e2"), false, "idleRamMiB"},
        {"idleRamMiB -0", replaced("\"idleRamMiB\": 614", "\"idleRamMiB\": -0"), false,
         "idleRamMiB"},
        {"idleRamMiB 614.0 raw", replaced("\"idleRamMiB\": 614", "\"idleRamMiB\": 614.0"), false,
         "idleRamMiB"},
        {"logMaxMiB 2^64", document_with("logMaxMiB", "18446744073709551616"), false, "logMaxMiB"},
        {"logMaxMiB 2^64-1", document_with("logMaxMiB", "18446744073709551615"), true, ""},
        {"schemaVersion 2^32", document_with("schemaVersion", "4294967296"), false,
         "schemaVersion"},
        {"schemaVersion 2^32-1 reads", document_with("schemaVersion", "4294967295"), true, ""},
        {"port as string", document_with("listenPort", "\"39461\""), false, "listenPort"},
        {"null host", document_with("listenHost", "null"), false, "listenHost"},
        {"autoBoost as 1", document_with("autoBoost", "1"), false, "autoBoost"},
        {"managedRoot number", document_with("managedRoot", "5"), false, "managedRoot"},
        {"array", "[]", false, "object"},
        {"two objects", default_document("/m") + "{}", false, ""},
        {"empty", "", false, ""},
        {"trailing comma", "{\"a\":1,}", false, ""},
    };
    for (const auto& c : cases) {
        // No value rules are applied at this stage. That is why schemaVersion 4294967295 reads
        // without error here although the validator refuses a version as near as 2.
        auto parsed = parse_core_config(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name << (parsed ? "" : ": " + parsed.error());
        // An empty error_part means that the refusal matters and its wording does not, as for text
        // that is not valid JSON.
        if (!parsed && c.error_part[0] != '\0') {
            EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
                << c.name << ": " << parsed.error();
        }
    }
}

TEST(CoreConfigReader, DocumentRoundTripsInDeclaredOrder) {
    // A path with a backslash, a space and quotes shows that the writer escapes and the reader
    // undoes it. The folder name "/managed" is appended to the data root as plain text, whatever
    // separator the root uses.
    CoreConfig config = default_core_config("C:\\odd \"path\"");
    EXPECT_EQ(config.managedRoot, "C:\\odd \"path\"/managed");
    const std::string doc = core_config_to_document(config);
    // The helper wants JSON-escaped text, so each backslash and quote of the path is given here
    // with a backslash in front of it.
    EXPECT_EQ(doc, default_document("C:\\\\odd \\\"path\\\"/managed"));
    auto back = parse_core_config(doc);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, config);
}

// The wire form differs from the stored document: it is compact and its keys are in alphabetical
// order. The same values are therefore checked as text and as a JSON value.
TEST(CoreConfigReader, WireFormHasSortedKeys) {
    const std::string wire = core_config_to_value(default_core_config("/d")).dump();
    // Position 0 means that the text starts with these three keys, which fixes the sort order and
    // the absence of spaces.
    EXPECT_EQ(wire.find("{\"autoBoost\":true,\"baseRamMiB\":6144,\"boostMinAvailableMiB\":12288"),
              0u)
        << wire;
    EXPECT_LT(wire.find("\"preferredProfile\""), wire.find("\"schemaVersion\""));
    CoreConfig odd = default_core_config("/d");
    odd.managedRoot = "/d/\"quoted\" \\ città";
    odd.listenPort = 65535;
    // The largest 64-bit value would be rounded if it went through a floating point number on its
    // way, so its exact digits show that it stays an integer.
    odd.logMaxMiB = UINT64_MAX;
    EXPECT_EQ(core_config_text(odd),
              R"({"autoBoost":true,"baseRamMiB":6144,"boostMinAvailableMiB":12288,)"
              R"("boostRamMiB":10240,"idleRamMiB":614,"listenHost":"127.0.0.1",)"
              R"("listenPort":65535,"logMaxMiB":18446744073709551615,"managedDiskCapGiB":50,)"
              R"("managedRoot":"/d/\"quoted\" \\ città","preferredProfile":"auto",)"
              R"("safetyReserveMiB":2048,"schemaVersion":1})");
    // The document form reads back every member with its own type and value.
    const nlohmann::json expected = {{"autoBoost", true},
                                     {"baseRamMiB", 6144u},
                                     {"boostMinAvailableMiB", 12288u},
                                     {"boostRamMiB", 10240u},
                                     {"idleRamMiB", 614u},
                                     {"listenHost", "127.0.0.1"},
                                     {"listenPort", 65535u},
                                     {"logMaxMiB", UINT64_MAX},
                                     {"managedDiskCapGiB", 50u},
                                     {"managedRoot", "/d/\"quoted\" \\ città"},
                                     {"preferredProfile", "auto"},
                                     {"safetyReserveMiB", 2048u},
                                     {"schemaVersion", 1u}};
    EXPECT_EQ(core_config_to_value(odd), expected);
}

// With no file present the load creates the data folders and writes the defaults. There was no
// earlier document, so no backup may appear, and the staged file must be gone once the write is
// complete.
TEST(CoreConfigLoad, FirstRunWritesDefaultsWithoutBackup) {
    TempRoot root;
    auto loaded = load_core_config(default_env());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, default_core_config(root.data_root()));
    EXPECT_EQ(read_file(root.path("config/core.json")),
              default_document(root.data_root() + "/managed"));
    EXPECT_FALSE(exists(root.path("config/core.json.bak")));
    EXPECT_FALSE(exists(root.path("config/core.json.new")));
    for (const char* folder : kDataFolders) EXPECT_TRUE(exists(root.path(folder))) << folder;
    // A second load reads the same document back.
    auto again = load_core_config(default_env());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *loaded);
}

// Imitates a save that stopped after staging: only core.json.new exists. The load has to take port
// 40000 from it and move it into place, not start over with the defaults.
TEST(CoreConfigLoad, PendingStagedDocumentIsRecovered) {
    TempRoot root;
    CoreConfig wanted = default_core_config("/x");
    wanted.listenPort = 40000;
    write_file(root.path("config/core.json.new"), core_config_to_document(wanted));
    auto loaded = load_core_config(default_env());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, wanted);
    EXPECT_TRUE(exists(root.path("config/core.json")));
    EXPECT_FALSE(exists(root.path("config/core.json.new")));
}

// A staged document that reads well but breaks a rule is still moved into place, and then the load
// fails on it. Writing defaults instead would silently discard the user's settings.
TEST(CoreConfigLoad, InvalidPendingDocumentFailsWithoutDefaults) {
    TempRoot root;
    CoreConfig wanted = default_core_config("/x");
    wanted.listenPort = 80;
    write_file(root.path("config/core.json.new"), core_config_to_document(wanted));
    auto loaded = load_core_config(default_env());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "Core port must be unprivileged");
    // Shows the order of the steps: the promotion came before the validation, so port 80 is now in
    // the live file.
    EXPECT_EQ(read_file(root.path("config/core.json")), core_config_to_document(wanted));
}

// The staged file counts only when the live one is absent. Here it is neither read, which would
// fail on "garbage", nor removed.
TEST(CoreConfigLoad, LiveFileWinsOverStagedFile) {
    TempRoot root;
    CoreConfig live = default_core_config("/live");
    write_file(root.path("config/core.json"), core_config_to_document(live));
    write_file(root.path("config/core.json.new"), "garbage");
    auto loaded = load_core_config(default_env());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, live);
    EXPECT_EQ(read_file(root.path("config/core.json.new")), "garbage");
}

TEST(CoreConfigLoad, ErrorsCarryTheirPrefixes) {
    struct Case {
        const char* name;
        std::string content;
        std::string error_prefix;
    };
    // Reader errors get the "invalid Core config: " prefix, while a document that reads but breaks
    // a rule reports the validator's message without it. The last row also shows that a known
    // version does not lead to absent members being filled in with defaults.
    const Case cases[] = {
        {"missing key", document_with("logMaxMiB", ""), "invalid Core config: "},
        {"not json", "{", "invalid Core config: "},
        {"validation alone", document_with("schemaVersion", "2"), "unsupported core config schema"},
        {"partial document is not completed", "{\"schemaVersion\":1}", "invalid Core config: "},
    };
    for (const auto& c : cases) {
        TempRoot root;
        write_file(root.path("config/core.json"), c.content);
        auto loaded = load_core_config(default_env());
        ASSERT_FALSE(loaded.has_value()) << c.name;
        // rfind with position 0 looks only at the start of the string, so this is a prefix check;
        // the detail after the prefix is left open.
        EXPECT_EQ(loaded.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << loaded.error();
        EXPECT_EQ(read_file(root.path("config/core.json")), c.content)
            << c.name << " must not be rewritten";
    }
}

TEST(CoreConfigLoad, UnreadableLiveFile) {
    TempRoot root;
    std::filesystem::create_directories(root.path("config/core.json"));  // a folder in its place
    auto loaded = load_core_config(default_env());
    ASSERT_FALSE(loaded.has_value());
    // Something that exists but cannot be read is an error of its own and is not taken for a first
    // run, which would have written the defaults.
    EXPECT_EQ(loaded.error().rfind("cannot read Core config: ", 0), 0u) << loaded.error();
}

// No data root can be found once the three variables are gone. The environment belongs to the
// whole process, so the test has to put it back for those that run after it.
TEST(CoreConfigLoad, WithoutDataRoot) {
    const char* saved[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
    std::vector<std::pair<std::string, std::optional<std::string>>> old;
    for (const char* name : saved) {
        const char* v = std::getenv(name);
        // Copies the value before unsetenv, since the pointer from getenv may not stay valid once
        // the variable is removed.
        old.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        ::unsetenv(name);
    }
    auto loaded = load_core_config(default_env());
    // Restored before the assertions: a failing ASSERT leaves the function at once and would skip
    // this loop. A variable that was not set before stays unset.
    for (auto& [name, value] : old) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "LOCALAPPDATA is unavailable");
}

// The backup is the previous file byte for byte, unknown members included, whereas the new live
// file holds only the members that the config knows.
TEST(CoreConfigSave, KeepsBackupAndDropsUnknownKeys) {
    TempRoot root;
    // substr(1) drops the opening brace of the default document, so the extra member can be put in
    // front of the others.
    const std::string with_extra =
        "{\"legacy\":{\"x\":1}," + default_document(root.data_root() + "/managed").substr(1);
    write_file(root.path("config/core.json"), with_extra);
    auto loaded = load_core_config(default_env());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    CoreConfig changed = *loaded;
    changed.listenPort = 40001;
    ASSERT_TRUE(save_core_config(changed, default_env()).has_value());
    // Also shows that the load did not rewrite the file: the text kept here is still the one with
    // "legacy".
    EXPECT_EQ(read_file(root.path("config/core.json.bak")), with_extra);
    const std::string now = read_file(root.path("config/core.json"));
    EXPECT_EQ(now.find("legacy"), std::string::npos);
    EXPECT_EQ(now, core_config_to_document(changed));
    EXPECT_FALSE(exists(root.path("config/core.json.new")));
}

// Validation comes before the first write. A cap of 60 is refused while the live document is
// untouched and no staged file is left for a later load to pick up.
TEST(CoreConfigSave, InvalidConfigWritesNothing) {
    TempRoot root;
    ASSERT_TRUE(load_core_config(default_env()).has_value());
    const std::string before = read_file(root.path("config/core.json"));
    CoreConfig bad = default_core_config(root.data_root());
    bad.managedDiskCapGiB = 60;
    auto saved = save_core_config(bad, default_env());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "managedDiskCapGiB must remain between 5 and 50");
    EXPECT_EQ(read_file(root.path("config/core.json")), before);
    EXPECT_FALSE(exists(root.path("config/core.json.new")));
}

// Fails one step of a save at a time and then loads without faults. Failures up to and including
// the rename must leave port 39461 in force, except those that concern only the backup; otherwise
// the save succeeds and 40002 is read.
TEST(CoreConfigSave, EachFailedStepKeepsAReadableDocument) {
    struct Case {
        const char* name;
        std::function<void(FaultEnv&)> arm;
        // An empty prefix means that the save must succeed in spite of the fault.
        std::string error_prefix;
        int expected_port;  // what the next plain load sees
    };
    const Case cases[] = {
        {"stage create",
         [](FaultEnv& e) { e.fail_nth(EnvOp::kOpen, 1, EACCES, FaultAction::kFail, ".new"); },
         "cannot stage Core config: ", 39461},
        {"stage flush", [](FaultEnv& e) { e.fail_from(EnvOp::kFsync, 1, EIO); },
         "cannot stage Core config: ", 39461},
        {"backup link and copy",
         [](FaultEnv& e) {
             // Blocks both ways of making the backup, the hard link and the copy. A backup that
             // cannot be made does not stop the save, so the new port is still expected.
             e.fail_from(EnvOp::kLink, 1, EPERM, ".bak");
             e.fail_from(EnvOp::kOpen, 1, ENOSPC, ".bak");
         },
         "", 40002},
        {"old backup cannot be removed", [](FaultEnv& e) { e.fail_from(EnvOp::kUnlink, 1, EPERM); },
         "", 40002},
        // The live file is never removed: a failed rename leaves the old
        // document in force, not a staged file that the next load promotes.
        {"commit", [](FaultEnv& e) { e.fail_from(EnvOp::kRename, 1, EIO); },
         "cannot commit Core config: ", 39461},
        // After the rename the change is in effect: the save succeeds and the
        // failed folder flush (the second flush) is a note for the log.
        {"folder flush after the rename", [](FaultEnv& e) { e.fail_nth(EnvOp::kFsync, 2, EIO); },
         "", 40002},
    };
    for (const auto& c : cases) {
        TempRoot root;
        // Puts a valid document with port 39461 on disk first, which is what a failed save has to
        // fall back to.
        ASSERT_TRUE(load_core_config(default_env()).has_value());
        // The faults act on this environment alone. The load above used the default one, so its
        // calls do not count towards "the second flush" in the table.
        FaultEnv env(default_env());
        c.arm(env);
        CoreConfig changed = default_core_config(root.data_root());
        changed.listenPort = 40002;
        std::vector<std::string> notes;
        auto saved =
            save_core_config(changed, env, [&](const std::string& text) { notes.push_back(text); });
        // A folder flush that fails after the rename must not be lost although the save answers
        // success: exactly one note is expected, and it names the config folder.
        if (std::string_view(c.name) == "folder flush after the rename") {
            ASSERT_EQ(notes.size(), 1u) << c.name;
            EXPECT_NE(notes[0].find(root.path("config")), std::string::npos) << notes[0];
        }
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(saved.has_value()) << c.name << ": " << saved.error();
        } else {
            ASSERT_FALSE(saved.has_value()) << c.name;
            EXPECT_EQ(saved.error().rfind(c.error_prefix, 0), 0u)
                << c.name << ": " << saved.error();
        }
        // Loads through the plain environment, so the result depends on what the save left on disk
        // and not on the armed fault.
        auto next = load_core_config(default_env());
        ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error();
        EXPECT_EQ(next->listenPort, c.expected_port) << c.name;
    }
}

// An answered save is on disk for good: a power cut right after it keeps it.
TEST(CoreConfigPowerCut, AnsweredWriteSurvives) {
    // Each writer returns the config that it claims to have stored, so one comparison after the
    // cut serves both ways of writing.
    struct Case {
        const char* name;
        std::function<TextResult<CoreConfig>(const CoreConfig&, Env&)> write;
    };
    const Case cases[] = {
        {"save",
         [](const CoreConfig& current, Env& env) -> TextResult<CoreConfig> {
             CoreConfig next = current;
             // Changes two members, so that an old document cannot pass for the new one after the
             // cut.
             next.listenPort = 40003;
             next.safetyReserveMiB = 4096;
             if (auto saved = save_core_config(next, env); !saved) {
                 return std::unexpected(saved.error());
             }
             return next;
         }},
        {"update",
         [](const CoreConfig& current, Env& env) {
             // apply_config_update saves the config itself, so the same promise is checked for it
             // without a separate save call.
             return apply_config_update(current, {{"safetyReserveMiB", 4096u}}, env);
         }},
    };
    for (const auto& c : cases) {
        TempRoot root;
        auto current = load_core_config(default_env());
        ASSERT_TRUE(current.has_value()) << c.name << ": " << current.error();
        FaultEnv env(default_env());
        auto written = c.write(*current, env);
        ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error();
        // The cut comes after the answer, so the new document must already have been flushed
        // together with its folder entry.
        env.cut_power();
        auto after = load_core_config(default_env());
        ASSERT_TRUE(after.has_value()) << c.name << ": " << after.error();
        EXPECT_EQ(*after, *written) << c.name;
    }
}

// The power fails before each call of a save in turn: the next start reads
// either the old or the new document, and the new one whenever the save
// had answered.
TEST(CoreConfigPowerCut, AtEveryStepOfASaveLeavesOldOrNew) {
    // Takes the root as a parameter because the default managed folder lies below it and each run
    // has a root of its own.
    const auto changed = [](const TempRoot& root) {
        CoreConfig next = default_core_config(root.data_root());
        next.listenPort = 40004;
        return next;
    };
    uint64_t steps = 0;
    {
        // A trial run without faults counts the calls that one save makes through the environment.
        // The loop below then follows the save when steps are added or removed, with no number to
        // keep up to date here.
        TempRoot root;
        ASSERT_TRUE(load_core_config(default_env()).has_value());
        FaultEnv counting(default_env());
        ASSERT_TRUE(save_core_config(changed(root), counting).has_value());
        steps = counting.calls(EnvOp::kAny);
    }
    // With a count of zero the loop would run only once, with nothing interrupted, and the test
    // would pass without having tested much.
    ASSERT_GT(steps, 0u);
    // The extra round lies past the last call. If a save makes 12 calls, cuts 1 to 12 fall before
    // one of them, and cut 13 is not reached during the save, which then completes normally.
    for (uint64_t cut = 1; cut <= steps + 1; ++cut) {
        // Each round needs its own folder and first document, since the round before may have left
        // a new file, a staged file or a backup.
        TempRoot root;
        ASSERT_TRUE(load_core_config(default_env()).has_value());
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kAny, cut, 0, FaultAction::kPowerCut);
        // A save whose rename succeeded answers success even when the folder
        // flush after it failed; that failure is reported as a note (for the
        // Core log), and only such an answer may be lost to the power cut.
        bool noted = false;
        const bool answered = save_core_config(changed(root), env, [&](const std::string&) {
                                  noted = true;
                              }).has_value();
        // Cuts the power here as well, because in the last round the armed cut has not gone off.
        // Even that save must survive losing power straight after its answer.
        env.cut_power();
        auto after = load_core_config(default_env());
        ASSERT_TRUE(after.has_value()) << "power cut before call " << cut << ": " << after.error();
        // Only an answer without a note promises that the change is on disk, so only then is the
        // new port the sole accepted result.
        if (answered && !noted) {
            EXPECT_EQ(after->listenPort, 40004) << "power cut before call " << cut;
        } else {
            EXPECT_TRUE(after->listenPort == 39461 || after->listenPort == 40004)
                << "power cut before call " << cut << ": " << after->listenPort;
        }
    }
}

// Members of the wrong type and members outside the four are skipped without an error, but a value
// of the right type still has to pass the validator. Thus "4096" as a string changes nothing,
// while a cap of 60 fails the whole update.
TEST(CoreConfigUpdate, TakesOnlyTheFourMembersOfTheRightType) {
    struct Case {
        const char* name;
        nlohmann::json params;
        std::function<void(CoreConfig&)> expect;
        const char* error;
    };
    // The u suffix makes these unsigned JSON numbers, the kind that the parser produces for a
    // non-negative integer in a real request. A plain literal would be stored as signed.
    const Case cases[] = {
        {"profile and boost",
         {{"preferredProfile", "boost"}, {"autoBoost", false}},
         [](CoreConfig& c) {
             c.preferredProfile = "boost";
             c.autoBoost = false;
         },
         nullptr},
        {"reserve and cap",
         {{"safetyReserveMiB", 4096u}, {"managedDiskCapGiB", 20u}},
         [](CoreConfig& c) {
             c.safetyReserveMiB = 4096;
             c.managedDiskCapGiB = 20;
         },
         nullptr},
        {"digit string ignored", {{"safetyReserveMiB", "4096"}}, [](CoreConfig&) {}, nullptr},
        {"negative ignored", {{"safetyReserveMiB", -1}}, [](CoreConfig&) {}, nullptr},
        {"fraction ignored", {{"managedDiskCapGiB", 20.5}}, [](CoreConfig&) {}, nullptr},
        {"null ignored", {{"autoBoost", nullptr}}, [](CoreConfig&) {}, nullptr},
        {"listenPort ignored", {{"listenPort", 5000u}}, [](CoreConfig&) {}, nullptr},
        {"managedRoot ignored", {{"managedRoot", "/elsewhere"}}, [](CoreConfig&) {}, nullptr},
        {"not an object", nlohmann::json::array({1, 2}), [](CoreConfig&) {}, nullptr},
        {"cap 60",
         {{"managedDiskCapGiB", 60u}},
         [](CoreConfig&) {},
         "managedDiskCapGiB must remain between 5 and 50"},
        {"profile Boost",
         {{"preferredProfile", "Boost"}},
         [](CoreConfig&) {},
         "preferredProfile must be auto, base or boost"},
    };
    for (const auto& c : cases) {
        TempRoot root;
        auto current = load_core_config(default_env());
        ASSERT_TRUE(current.has_value());
        // The first load created this folder. Removing it lets the check at the end show that the
        // update itself creates managed storage again.
        std::filesystem::remove_all(root.path("managed"));
        const std::string before = read_file(root.path("config/core.json"));
        auto updated = apply_config_update(*current, c.params, default_env());
        if (c.error != nullptr) {
            ASSERT_FALSE(updated.has_value()) << c.name;
            EXPECT_EQ(updated.error(), c.error) << c.name;
            // A refused update leaves the document as it was.
            EXPECT_EQ(read_file(root.path("config/core.json")), before) << c.name;
            continue;
        }
        ASSERT_TRUE(updated.has_value()) << c.name << ": " << updated.error();
        // Starts from the loaded config and applies only the change that the case expects, so a
        // member that should have been ignored shows up as a difference.
        CoreConfig expected = *current;
        c.expect(expected);
        EXPECT_EQ(*updated, expected) << c.name;
        EXPECT_EQ(read_file(root.path("config/core.json")), core_config_to_document(expected))
            << c.name;
        // The first load leaves no backup, so this one comes from the update. It is expected for
        // ignored parameters too: the document is saved even when nothing in it changes.
        EXPECT_EQ(read_file(root.path("config/core.json.bak")), before) << c.name;
        EXPECT_TRUE(std::filesystem::is_directory(root.path("managed"))) << c.name;
    }
}

TEST(CoreConfigUpdate, ManagedRootThatCannotBeCreated) {
    TempRoot root;
    auto current = load_core_config(default_env());
    ASSERT_TRUE(current.has_value());
    // A plain file stands where a parent folder is needed, so "blocker/managed" cannot be created
    // whatever rights the test runs with.
    write_file(root.path("blocker"), "x");
    CoreConfig config = *current;
    // Set on the config directly, because an update ignores managedRoot in its parameters. The
    // empty parameter object then leaves this path in force.
    config.managedRoot = root.path("blocker/managed");
    auto updated = apply_config_update(config, nlohmann::json::object(), default_env());
    ASSERT_FALSE(updated.has_value());
    // The prefix tells a storage problem from a failed save; the system's own reason follows it
    // and is not pinned.
    EXPECT_EQ(updated.error().rfind("cannot prepare managed storage: ", 0), 0u) << updated.error();
}

}  // namespace
}  // namespace kelvra
