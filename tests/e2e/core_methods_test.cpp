// The service host's own methods through a real Core.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core_fixture_support.h"
#include "protocol/crypto.h"

namespace kelvra::testing {
namespace {

using nlohmann::json;

// Calls a running Core through a fixture and compares its JSON answers with exact values. Each
// test has its own Core, started before the body and stopped afterwards if it still runs, so
// settings changed in one test don't reach the next. Several tests also hold an answer against
// what the Core leaves on disk: configuration, log, audit journal and runtime files. Key lists
// come out in sorted order because nlohmann::json objects are sorted by key, so the expected lists
// must be alphabetical too.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

class CoreMethods : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which is
    // why TearDown asks whether the Core is running before it stops it.
    void SetUp() override { ASSERT_TRUE(core_.start()); }
    void TearDown() override {
        if (core_.running()) {
            EXPECT_TRUE(core_.stop());
        }
    }
    CoreFixture core_;
};

TEST_F(CoreMethods, HealthAnswersConstantsAndThePid) {
    // The extra parameter must leave the answer unchanged. The whole object is compared, so a
    // field added to the answer fails the test as well.
    const CoreResponse r = core_.call("core.health", json{{"ignored", true}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result, (json{{"pid", core_.pid()},
                               {"product", "Kelvra AI"},
                               {"protocolVersion", 1},
                               {"status", "READY"},
                               {"version", "0.2.22"}}));
}

TEST_F(CoreMethods, StatusReportsTheWholeDocument) {
    const CoreResponse r = core_.call("core.status");
    ASSERT_TRUE(r.ok);
    const json& s = *r.result;
    EXPECT_EQ(keys_of(s),
              (std::vector<std::string>{
                  "capabilities", "config", "currentProfile", "decisionReason", "hardware", "pid",
                  "product", "protocolVersion", "recommendedActiveProfile", "recoveryCount",
                  "resources", "startedUnix", "status", "uptimeSeconds", "version"}));
    // The list is an array and keeps the Core's own order, so the first and last entries are
    // pinned along with the size. Adding or removing a method means changing this number.
    ASSERT_EQ(s["capabilities"].size(), 46u);
    EXPECT_EQ(s["capabilities"].front(), "core.health");
    EXPECT_EQ(s["capabilities"].back(), "core.shutdown");
    for (const auto& name : s["capabilities"]) EXPECT_NE(name, "approval.challenge.confirm");
    EXPECT_EQ(s["currentProfile"], "IDLE");
    EXPECT_EQ(s["pid"], core_.pid());
    EXPECT_EQ(s["recoveryCount"], 0);
    EXPECT_EQ(s["config"]["listenPort"], core_.port());
    EXPECT_EQ(keys_of(s["hardware"]),
              (std::vector<std::string>{"availableMemoryMiB", "cpuBrand", "hostName",
                                        "logicalCores", "osName", "totalMemoryMiB"}));
    EXPECT_EQ(keys_of(s["resources"]),
              (std::vector<std::string>{"coreWorkingSetMiB", "diskState", "managedBytes",
                                        "managedCapBytes", "managedFreeBytes", "memoryPressure"}));
    EXPECT_GT(s["resources"]["coreWorkingSetMiB"].get<uint64_t>(), 0u);
    // 50 GiB is 50 * 2^30 = 53,687,091,200 bytes. The ull suffix is needed because the value does
    // not fit a 32-bit int.
    EXPECT_EQ(s["resources"]["managedCapBytes"], 50ull << 30);

    // The recommendation is the active-workload decision with no request.
    const CoreResponse evaluated = core_.call("resource.evaluate");
    ASSERT_TRUE(evaluated.ok);
    EXPECT_EQ(evaluated.result->at("requestedProfile"), "auto");
    EXPECT_EQ(evaluated.result->at("safetyReserveMiB"), 2048);
}

TEST_F(CoreMethods, ResourceEvaluateIdleIgnoresThePreferredProfile) {
    // Storing "boost" first gives the idle call something to ignore: its requestedProfile must
    // still read "auto".
    ASSERT_TRUE(core_.call("config.update", json{{"preferredProfile", "boost"}}).ok);
    CoreResponse r = core_.call("resource.evaluate", json{{"workloadActive", false}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result,
              (json{{"admitted", true},
                    {"estimatedRamMiB", 614},
                    {"reason", "No active model workload; Core remains inside the idle budget."},
                    {"requestedProfile", "auto"},
                    {"safetyReserveMiB", 2048},
                    {"selectedProfile", "IDLE"}}));
    // A workloadActive that is not a boolean counts as true; the preference applies.
    r = core_.call("resource.evaluate", json{{"workloadActive", "false"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result->at("requestedProfile"), "boost");
    // A profile named in the call outranks the stored "boost". The last check only rules out
    // BOOST, so any lower selection passes.
    r = core_.call("resource.evaluate",
                   json{{"requestedProfile", "base"}, {"workloadActive", true}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result->at("requestedProfile"), "base");
    EXPECT_NE(r.result->at("selectedProfile"), "BOOST");
}

TEST_F(CoreMethods, AdmitDiskMeasuresTheManagedStorage) {
    // Written while the Core is already running, so a total measured at start would miss it. The
    // exact 4096 below also means that nothing else in the managed folder may count towards the
    // sum.
    core_.write_file("managed/blob.bin", std::string(4096, 'x'));
    const CoreResponse r = core_.call("resource.admitDisk", json{{"projectedBytes", 1}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result->at("currentBytes"), 4096);
    EXPECT_EQ(r.result->at("capBytes"), 50ull << 30);
    EXPECT_EQ(keys_of(*r.result),
              (std::vector<std::string>{"admitted", "capBytes", "currentBytes", "freeBytes",
                                        "projectedBytes", "reason"}));
    // Room left under the cap is 53,687,091,200 - 4096 = 53,687,087,104 bytes. Asking for one byte
    // more brings the total to the cap plus one, the smallest request the cap must refuse.
    const uint64_t cap_room = (50ull << 30) - 4096;
    const CoreResponse at_cap =
        core_.call("resource.admitDisk", json{{"projectedBytes", cap_room + 1}});
    ASSERT_TRUE(at_cap.ok);
    EXPECT_EQ(at_cap.result->at("admitted"), false);
    EXPECT_EQ(at_cap.result->at("reason"), "MANAGED_CAP");
}

TEST_F(CoreMethods, ConfigGetAndUpdate) {
    CoreResponse r = core_.call("config.get");
    ASSERT_TRUE(r.ok);
    const std::vector<std::string> keys = keys_of(*r.result);
    ASSERT_EQ(keys.size(), 13u);
    EXPECT_EQ(keys.front(), "autoBoost");
    EXPECT_EQ(keys.back(), "schemaVersion");
    const json before = *r.result;

    // 60 lies outside 5 to 50, so the update fails as a whole. Both the running Core's answer and
    // the saved file must still hold the old settings.
    r = core_.call("config.update", json{{"managedDiskCapGiB", 60}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "INVALID_CONFIG");
    EXPECT_EQ(r.error->message, "managedDiskCapGiB must remain between 5 and 50");
    EXPECT_EQ(*core_.call("config.get").result, before);
    EXPECT_EQ(core_.config().managedDiskCapGiB, 50u);

    // Unlike a value out of range, a number sent as a string does not fail the call:
    // safetyReserveMiB stays 2048. The port also stays as it was, while autoBoost in the same call
    // is applied.
    r = core_.call("config.update",
                   json{{"safetyReserveMiB", "4096"}, {"listenPort", 2000}, {"autoBoost", false}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result->at("safetyReserveMiB"), 2048);
    EXPECT_EQ(r.result->at("autoBoost"), false);
    EXPECT_EQ(r.result->at("listenPort"), core_.port());
    EXPECT_EQ(core_.config().autoBoost, false);  // saved
    EXPECT_EQ(*core_.call("config.get").result, *r.result);

    bool logged = false;
    for (const auto& line : core_.log_lines()) {
        if (line.find("\tCONFIG_UPDATED\tnon-secret Core configuration changed") !=
            std::string::npos)
            logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(CoreMethods, AuditStatusAfterAFreshStartNamesTheChainRecord) {
    const CoreResponse r = core_.call("audit.status");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.result->at("records"), 1);
    EXPECT_EQ(r.result->at("schemaVersion"), 1);
    EXPECT_EQ(r.result->at("verified"), true);
    const std::string journal = core_.read_file("audit/security-audit.jsonl").value_or("");
    ASSERT_FALSE(journal.empty());
    // The journal holds one JSON object per line, so only the text up to the first line feed is
    // parsed. With a single record, the first is also the newest, and its recordHash must equal
    // the reported headHash.
    const json record = json::parse(journal.substr(0, journal.find('\n')));
    EXPECT_EQ(record["eventType"], "AUDIT_CHAIN_VERIFIED");
    EXPECT_EQ(record["reasonCode"], "CHAIN_VERIFIED");
    EXPECT_EQ(record["decision"], "RECORD");
    EXPECT_EQ(r.result->at("headHash"), record["recordHash"]);
}

TEST_F(CoreMethods, ShutdownStopsCleanlyAndTheNextStartCountsNoRecovery) {
    const CoreResponse r = core_.call("core.shutdown");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result, (json{{"accepted", true}}));
    // The answer comes back before the process ends. Waiting for the exit first makes the file and
    // log checks below see the final state.
    EXPECT_EQ(core_.wait_exit(), 0);
    EXPECT_FALSE(core_.read_file("runtime/core.lock"));
    EXPECT_FALSE(core_.read_file("runtime/descriptor.json"));
    const json state = json::parse(core_.read_file("runtime/state.json").value_or("{}"));
    EXPECT_EQ(state["lastCleanShutdown"], true);
    EXPECT_TRUE(state["lastStoppedUnix"].is_number_unsigned());
    const auto lines = core_.log_lines();
    // The size is unsigned, so with fewer than two lines the index size() - 2 below would wrap
    // around.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("\tSHUTDOWN_REQUESTED\tauthenticated local client"),
              std::string::npos);
    EXPECT_NE(lines.back().find("\tCORE_STOPPED\tclean authenticated shutdown"), std::string::npos);

    // Starts again on the same data folder, so a recoveryCount of 0 shows that the recorded clean
    // stop was not taken for a crash.
    ASSERT_TRUE(core_.start());
    const CoreResponse status = core_.call("core.status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.result->at("recoveryCount"), 0);
    EXPECT_EQ(core_.call("audit.status").result->at("records"), 2);  // one chain record per start
}

}  // namespace
}  // namespace kelvra::testing
