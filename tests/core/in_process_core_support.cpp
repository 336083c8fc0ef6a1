/*
 * Runs Core requests inside the test process against real stores kept in a fresh temporary folder.
 * Setup builds up in layers: a folder is made, stores are opened beneath it and moved into a
 * CoreState, and that state is handed to a service. Requests then pass through the router with the
 * same token the service was given, so a service must exist before the first call. The request
 * helpers turn an unexpected outcome into a test failure, and two free functions build ready-made
 * grant and task records in memory.
 */
#include "core/in_process_core_support.h"

#include <stdlib.h>

#include <filesystem>

#include "approval/bridge_secret.h"
#include "checkpoint/checkpoint_root.h"
#include "core/audit_journal.h"
#include "core/grant_store.h"
#include "core/method_router.h"
#include "protocol/strict_json.h"
#include "tasks/task_store.h"

namespace kelvra::testing {

namespace fs = std::filesystem;

namespace {

// Never an owner's real token; every request of these tests carries it.
const std::string kOwnerToken(64, 'c');

}  // namespace

void InProcessMethodTest::TearDown() {
    // The service owns the stores opened under the folder, so it goes before the files do.
    service_.reset();
    if (base_.empty()) return;
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so leftover files don't
    // fail the test.
    fs::remove_all(base_, ignored);
}

::testing::AssertionResult InProcessMethodTest::make_base(std::string_view name) {
    std::string pattern =
        (fs::temp_directory_path() / ("kelvra-" + std::string(name) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and `pattern` names the real folder afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return ::testing::AssertionFailure() << "mkdtemp " << pattern;
    }
    // Symbolic links in the temporary path are resolved here, so paths built from `base_` compare
    // equal to canonical ones. It is set only once the folder exists, which keeps TearDown from
    // removing anything after a failure above.
    base_ = fs::canonical(pattern).string();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InProcessMethodTest::make_localappdata_base(std::string_view name) {
    if (auto made = make_base(name); !made) return made;
    if (::setenv("LOCALAPPDATA", base_.c_str(), 1) != 0) {
        return ::testing::AssertionFailure() << "setenv LOCALAPPDATA";
    }
    fs::create_directories(base_ + "/Kelvra-AI/logs");
    fs::create_directories(base_ + "/workspace/src");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InProcessMethodTest::open_owner_stores(CoreState& state,
                                                                  std::uint64_t now,
                                                                  Env& grant_env) {
    // Each store is opened into a local first, and `state` is changed only after all three
    // succeed, so a failure leaves it as it was.
    auto journal = open_audit_journal(base_ + "/audit/security-audit.jsonl", default_env());
    if (!journal) return ::testing::AssertionFailure() << journal.error();
    auto grants = open_grant_store(base_ + "/guard/workspace-grants.json", now, grant_env);
    if (!grants) return ::testing::AssertionFailure() << grants.error();
    auto broker = load_approval_secret(base_ + "/secrets/approval-bridge.key", default_env());
    if (!broker) return ::testing::AssertionFailure() << broker.error();
    // Copied before the broker is moved into `state` below.
    secret_ = broker->bridge_secret;
    state.audit_journal = std::move(*journal);
    state.grant_store = std::move(*grants);
    state.approval_broker = std::move(*broker);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InProcessMethodTest::serve_every_store(std::string_view name,
                                                                  std::uint64_t now, Env& env) {
    if (auto made = make_localappdata_base(name); !made) return made;
    CoreState state;
    // Without a third argument the grant store opens through default_env(), so faults or a clock
    // set in `env` reach the service but not this setup.
    if (auto opened = open_owner_stores(state, now); !opened) return opened;
    auto tasks = open_task_store(base_ + "/tasks/tasks.json", now, default_env());
    if (!tasks) return ::testing::AssertionFailure() << tasks.error();
    auto root = prepare_checkpoint_root(default_env(), base_ + "/managed/checkpoints");
    if (!root) return ::testing::AssertionFailure() << root.error();
    state.config.managedRoot = base_ + "/managed";
    state.task_store = std::move(*tasks);
    state.checkpoint_root = *root;
    serve(std::move(state), env);
    return ::testing::AssertionSuccess();
}

void InProcessMethodTest::serve(CoreState state, Env& env) {
    service_ =
        std::make_unique<CoreService>(std::move(state), kOwnerToken, build_method_table(), env);
}

CoreResponse InProcessMethodTest::call(const std::string& method, const nlohmann::json& params) {
    // Dumping and parsing again changes number types: a C++ literal 2 is stored as a signed
    // integer, but the text "2" parses as unsigned. The default null survives the trip as null.
    CoreResponse response = dispatch_method(
        CoreRequest{"t-1", kOwnerToken, method, nlohmann::json::parse(params.dump())}, *service_);
    if (response.result_text) {
        // A result the method wrote as text reads as a document would dump.
        auto parsed = parse_strict_json(*response.result_text);
        EXPECT_TRUE(parsed.has_value()) << method << ": " << *response.result_text;
        if (parsed) {
            // The comparison must come before the move below, which empties `parsed`. It holds the
            // method's handwritten text to the exact bytes dump_compact gives, so a stray space
            // fails the test even though the JSON is valid.
            EXPECT_EQ(dump_compact(*parsed), *response.result_text) << method;
            response.result = std::move(*parsed);
        }
    }
    return response;
}

nlohmann::json InProcessMethodTest::ok(const std::string& method, const nlohmann::json& params) {
    CoreResponse r = call(method, params);
    // EXPECT rather than ASSERT, since a fatal assertion can't return from a function with a
    // result; the caller carries on with JSON null.
    EXPECT_TRUE(r.ok) << method << ": " << (r.error ? r.error->code + ": " + r.error->message : "");
    return r.result.value_or(nlohmann::json());
}

CoreError InProcessMethodTest::fails(const std::string& method, const nlohmann::json& params) {
    CoreResponse r = call(method, params);
    EXPECT_FALSE(r.ok) << method << " answered " << r.result.value_or(nlohmann::json()).dump();
    // An unexpected success yields a default CoreError, so later checks on its code can still run.
    return r.error.value_or(CoreError{});
}

nlohmann::json InProcessMethodTest::stage(const std::string& id) {
    return ok("guard.grant.stage", {{"grant",
                                     {{"schemaVersion", 1},
                                      {"grantId", id},
                                      {"root", base_ + "/workspace"},
                                      {"readablePaths", {"src"}},
                                      {"allowedCapabilities", {"repository.read"}}}}});
}

StoredWorkspaceGrant active_grant_record(const std::string& root,
                                         std::vector<std::string> capabilities,
                                         std::vector<std::string> writable, std::uint64_t now) {
    StoredWorkspaceGrant grant;
    grant.grantId = "g1";
    grant.state = StoredGrantState::kActive;
    grant.revision = 2;
    // The subtraction is unsigned, so `now` must be at least 100 or the times wrap to huge values.
    grant.createdUnix = grant.updatedUnix = now - 100;
    grant.activatedUnix = now - 100;
    grant.canonicalRootAtValidation = root;
    // The id and root are held both in the record and in the grant inside it; change them
    // together.
    grant.grant.grantId = "g1";
    grant.grant.root = root;
    grant.grant.readablePaths = {"."};
    grant.grant.writablePaths = std::move(writable);
    grant.grant.allowedCapabilities = std::move(capabilities);
    return grant;
}

StoredTask ready_task_record(const std::string& id, std::vector<std::string> capabilities,
                             std::uint64_t now) {
    StoredTask task;
    task.taskId = id;
    task.revision = 2;
    task.state = TaskState::kReady;
    // Matches the id and revision set by active_grant_record. With `now` 1000 for both, the grant
    // dates from 900 and the task from 950, so the task follows its grant.
    task.grantBinding = {"g1", 2};
    task.title = "title";
    task.objective = "objective";
    task.requestedCapabilities = std::move(capabilities);
    task.createdUnix = task.updatedUnix = now - 50;
    return task;
}

}  // namespace kelvra::testing
