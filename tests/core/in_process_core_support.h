#pragma once
// The Core's real router and handlers in process, on a private temporary
// folder, with the service's Env (its clock, its faults) chosen by the test.
//
//     class MyTest : public InProcessMethodTest {
//         void SetUp() override {
//             ASSERT_TRUE(make_base("my-test"));
//             CoreState state;
//             ASSERT_TRUE(open_owner_stores(state, kStart));
//             serve(std::move(state), clock_);
//         }
//     };
//     TEST_F(MyTest, ...) { json grant = ok("guard.grant.get", {{"grantId", "g1"}}); }

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_state.h"
#include "protocol/env.h"
#include "protocol/wire_protocol.h"

namespace kelvra::testing {

// The service's clock, set by the test.
class TestClock : public ForwardingEnv {
  public:
    explicit TestClock(std::uint64_t start)
        : ForwardingEnv(default_env()), now(static_cast<int64_t>(start)) {}
    int64_t now_unix() override { return now.load(); }
    std::atomic<int64_t> now;
};

class InProcessMethodTest : public ::testing::Test {
  protected:
    // Ends the service, then removes the folder.
    void TearDown() override;

    // Makes `base_`: the canonical path of a new folder
    // "<temp>/kelvra-<name>-XXXXXX".
    ::testing::AssertionResult make_base(std::string_view name);
    // `make_base`, then LOCALAPPDATA becomes `base_` with the Core log's
    // folder made (the handlers' log lines land there) and an empty
    // `workspace/src` beside it.
    ::testing::AssertionResult make_localappdata_base(std::string_view name);
    // The journal, the grant store (through `grant_env`) and the approval
    // broker opened under `base_` as the Core's start opens them; the bridge
    // secret is kept in `secret_`.
    ::testing::AssertionResult open_owner_stores(CoreState& state, std::uint64_t now,
                                                 Env& grant_env = default_env());
    // `make_localappdata_base`, the owner stores, then the task store and the
    // checkpoint store under `base_` (`managedRoot` the folder that holds the
    // checkpoints), all served with `env` as the service's Env.
    ::testing::AssertionResult serve_every_store(std::string_view name, std::uint64_t now,
                                                 Env& env);
    // Serves `state` through the whole method table with `env` as the
    // service's Env.
    void serve(CoreState state, Env& env);

    // One request on the wire's road: parameters are read back from their
    // text, as the Core reads whole numbers (unsigned).
    CoreResponse call(const std::string& method, const nlohmann::json& params = nullptr);
    // Fails the test unless the call succeeds; its result (JSON null when refused).
    nlohmann::json ok(const std::string& method, const nlohmann::json& params = nullptr);
    // Fails the test unless the call is refused; its error.
    CoreError fails(const std::string& method, const nlohmann::json& params = nullptr);
    // Stages grant `id` over `base_`/workspace with `src` readable and
    // repository.read allowed; the staged view.
    nlohmann::json stage(const std::string& id);

    std::string base_;
    std::string secret_;
    std::unique_ptr<CoreService> service_;
};

// Grant "g1", ACTIVE at revision 2 since `now` - 100, over `root` (readable
// "."), allowing `capabilities` and writing `writable`.
StoredWorkspaceGrant active_grant_record(const std::string& root,
                                         std::vector<std::string> capabilities,
                                         std::vector<std::string> writable, std::uint64_t now);

// Task `id`, READY at revision 2 under grant "g1" revision 2 since `now` - 50,
// asking for `capabilities`.
StoredTask ready_task_record(const std::string& id, std::vector<std::string> capabilities,
                             std::uint64_t now);

}  // namespace kelvra::testing
