#include "core/method_router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/audit_journal.h"
#include "core/connection_handler.h"
#include "core/core_methods.h"
#include "core/refused_authentication.h"
#include "executor/git_caches.h"
#include "executor/git_run.h"
#include "protocol/mutex.h"
#include "protocol/strict_json.h"

namespace kelvra {
namespace {

using nlohmann::json;

json parse(std::string_view text) {
    StrictJsonOptions options;
    options.refuse_duplicate_keys = false;
    auto value = parse_strict_json(text, options);
    EXPECT_TRUE(value) << text;
    return value ? *value : json();
}

TEST(MethodParams, IntegerTypingTable) {
    struct Case {
        const char* params;
        std::optional<uint64_t> value;
    };
    const Case cases[] = {
        {R"({"n":0})", 0},
        {R"({"n":18446744073709551615})", 18446744073709551615ull},
        {R"({"n":18446744073709551616})", std::nullopt},  // 2^64
        {R"({"n":-1})", std::nullopt},
        {R"({"n":-0})", std::nullopt},
        {R"({"n":2.5})", std::nullopt},
        {R"({"n":1.0})", std::nullopt},
        {R"({"n":1e0})", std::nullopt},
        {R"({"n":"3"})", std::nullopt},
        {R"({"n":null})", std::nullopt},
        {R"({"n":[3]})", std::nullopt},
        {R"({"n":true})", std::nullopt},
        {R"({"N":3})", std::nullopt},  // keys are exact
        {R"([3])", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(3)", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(optional_unsigned_param(parse(c.params), "n"), c.value) << c.params;
        auto required = unsigned_param(parse(c.params), "n", "INVALID_TASK_REVISION");
        if (c.value) {
            EXPECT_EQ(required.value_or(0), *c.value) << c.params;
        } else {
            ASSERT_FALSE(required) << c.params;
            EXPECT_EQ(required.error(),
                      (CoreError{"INVALID_TASK_REVISION", "params.n is required"}));
        }
    }
}

TEST(MethodParams, StringAndBooleanTypingTable) {
    struct Case {
        const char* params;
        std::optional<std::string> text;
        std::optional<bool> flag;
    };
    const Case cases[] = {
        {R"({"k":"  a b  "})", "  a b  ", std::nullopt},  // strings are taken unchanged
        {R"({"k":""})", "", std::nullopt},
        {R"({"k":5})", std::nullopt, std::nullopt},
        {R"({"k":null})", std::nullopt, std::nullopt},
        {R"({"k":true})", std::nullopt, true},
        {R"({"k":false})", std::nullopt, false},
        {R"({"k":"true"})", "true", std::nullopt},
        {R"({"k":0})", std::nullopt, std::nullopt},
        {R"(["k"])", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const json params = parse(c.params);
        EXPECT_EQ(optional_string_param(params, "k"), c.text) << c.params;
        EXPECT_EQ(optional_bool_param(params, "k"), c.flag) << c.params;
    }
    auto missing = string_param(parse("{}"), "taskId", "INVALID_TASK_ID");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "params.taskId is required");
}

// A service on a temporary journal with the real table plus test methods.
class RouterFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvra-router-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        auto journal = open_audit_journal(dir_ + "/audit/security-audit.jsonl", default_env());
        ASSERT_TRUE(journal) << journal.error();
        CoreState state;
        state.config.managedRoot = dir_ + "/managed";
        state.audit_journal = std::move(*journal);
        MethodTable table = build_method_table();
        table.add("test.block", StateLock::kHeld, [this](MethodCall& call) -> MethodResult {
            StateHold locked(call);
            entered_.set_value();
            release_.get_future().wait();
            return json("blocked");
        });
        table.add("test.unlocked.takes.lock", StateLock::kNone,
                  [](MethodCall& call) -> MethodResult {
                      StateHold locked(call);
                      return json();
                  });
        // A check, a run without the lock, and a second check, as a method
        // that starts an outside program does.
        const auto check_run_check = [](MethodCall& call) -> MethodResult {
            { StateHold checked(call); }
            StateHold checked_again(call);
            return json("checked twice");
        };
        table.add("test.held.takes.lock.again", StateLock::kHeld, check_run_check);
        table.add("test.handler.takes.lock.again", StateLock::kHandler, check_run_check);
        table.add("test.released.takes.lock.again", StateLock::kReleasedDuringRun, check_run_check);
        // git started with the state lock held, then after letting it go.
        table.add("test.released.runs.git", StateLock::kReleasedDuringRun,
                  [this](MethodCall& call) -> MethodResult {
                      const auto run = [&]() -> json {
                          auto git = call.git_caches().location.locate(call.env());
                          if (!git) return git.error();
                          auto ran =
                              run_git_program(call.git_caches().program_needs, *git, {"--version"},
                                              dir_, git_environment(dir_, "", {}));
                          return ran ? json("ran") : json(ran.error().text);
                      };
                      json answers = json::array();
                      {
                          StateHold locked(call);
                          answers.push_back(run());
                      }
                      answers.push_back(run());
                      return answers;
                  });
        service_ = std::make_shared<CoreService>(std::move(state), std::string(64, 'k'),
                                                 std::move(table), default_env());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::uint64_t journal_records() {
        MutexLock held(service_->state_lock);
        return service_->state.audit_journal.records;
    }

    CoreResponse dispatch(std::string method, std::string token = std::string(64, 'k'),
                          json params = nullptr) {
        return dispatch_method(
            CoreRequest{"id-1", std::move(token), std::move(method), std::move(params)}, *service_);
    }

    std::string dir_;
    std::shared_ptr<CoreService> service_;
    std::promise<void> entered_;
    std::promise<void> release_;
};

TEST_F(RouterFixture, WrongTokenBeatsUnknownMethodAndIsAudited) {
    CoreResponse r = dispatch("no.such.method", "short");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "UNAUTHORIZED");
    EXPECT_EQ(r.id, "id-1");
    EXPECT_EQ(journal_records(), 1u);
    r = dispatch("no.such.method");
    EXPECT_EQ(r.error->code, "METHOD_NOT_FOUND");
    EXPECT_EQ(r.error->message, "unknown Core method");
    EXPECT_EQ(journal_records(), 1u);  // not audited
}

TEST_F(RouterFixture, AuditStatusReportsAJournalThatRefusesAppends) {
    CoreResponse fine = dispatch("audit.status");
    ASSERT_FALSE(fine.error);
    EXPECT_EQ((*fine.result)["verified"], true);
    EXPECT_FALSE(fine.result->contains("appendsRefused"));
    {
        MutexLock held(service_->state_lock);
        service_->state.audit_journal.refusal = "cannot flush audit record: Input/output error";
    }
    CoreResponse refusing = dispatch("audit.status");
    ASSERT_FALSE(refusing.error);
    EXPECT_EQ((*refusing.result)["verified"], false);
    EXPECT_EQ((*refusing.result)["appendsRefused"], true);
    EXPECT_EQ((*refusing.result)["refusal"], "cannot flush audit record: Input/output error");
}

TEST_F(RouterFixture, EveryServedNameIsInTheTableExactly) {
    for (const char* name :
         {"core.health", "core.status", "config.get", "config.update", "core.shutdown",
          "audit.status", "resource.evaluate", "resource.admitDisk"}) {
        EXPECT_NE(service_->methods.find(name), nullptr) << name;
    }
    EXPECT_EQ(service_->methods.find("Core.health"), nullptr);
    EXPECT_EQ(service_->methods.find("core.health "), nullptr);
    EXPECT_EQ(service_->methods.find("core.healt"), nullptr);
    EXPECT_EQ(service_->methods.find("core.health")->lock, StateLock::kNone);
    EXPECT_EQ(service_->methods.find("core.shutdown")->lock, StateLock::kNone);
    EXPECT_EQ(service_->methods.find("core.status")->lock, StateLock::kHeld);
}

// The methods that start git are registered as what they do with the lock:
// the read and the replacement let it go while git runs and must say so, or
// the router ends the Core at their second check; the other executor methods
// hold it throughout.
TEST_F(RouterFixture, ExecutorMethodsAreRegisteredAsTheyHoldTheLock) {
    const std::pair<const char*, StateLock> rows[] = {
        {"executor.context.git.read", StateLock::kReleasedDuringRun},
        {"executor.context.snapshot", StateLock::kHeld},
        {"executor.context.file.read", StateLock::kHeld},
        {"executor.context.search", StateLock::kHeld},
        {"executor.mutation.file.replace.once", StateLock::kReleasedDuringRun},
    };
    for (const auto& [name, lock] : rows) {
        const MethodEntry* entry = service_->methods.find(name);
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->lock, lock) << name;
    }
}

TEST_F(RouterFixture, AMethodThatLetsTheLockGoDuringItsRunTakesItAgain) {
    const CoreResponse r = dispatch("test.released.takes.lock.again");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result, json("checked twice"));
}

// The service-state lock bars outside programs: git started by a method
// that holds it is refused before it starts, and starts once the method
// lets the lock go.
TEST_F(RouterFixture, GitStartsOnlyOnceTheMethodLetsTheStateLockGo) {
    const CoreResponse r = dispatch("test.released.runs.git");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result, (json{std::string(kGitUnderBarringLockText), "ran"}));
}

// The advertised list lives with "core.status" while every other family
// registers its own names: a name advertised but not registered would answer
// "METHOD_NOT_FOUND" to a client that trusted the list.
TEST_F(RouterFixture, EveryAdvertisedMethodIsServed) {
    const CoreResponse status = dispatch("core.status");
    ASSERT_TRUE(status.ok);
    ASSERT_TRUE(status.result_text);
    const json advertised = parse(*status.result_text)["capabilities"];
    ASSERT_FALSE(advertised.empty());
    for (const json& name : advertised) {
        EXPECT_NE(service_->methods.find(name.get<std::string>()), nullptr) << name;
    }
    EXPECT_NE(service_->methods.find("approval.challenge.confirm"), nullptr);
}

TEST_F(RouterFixture, ShutdownOnlySetsTheFlag) {
    EXPECT_FALSE(service_->shutdown_requested.load());
    const CoreResponse r = dispatch("core.shutdown");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.result, (json{{"accepted", true}}));
    EXPECT_TRUE(service_->shutdown_requested.load());
}

TEST_F(RouterFixture, LockFreeMethodsAnswerWhileALockedCaseRuns) {
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard<std::mutex> guard(order_mutex);
        order.push_back(std::move(what));
    };
    std::thread blocker([&] { note(dispatch("test.block").ok ? "block" : "block-failed"); });
    entered_.get_future().wait();
    std::thread waiter([&] { note(dispatch("config.get").ok ? "config" : "config-failed"); });
    // The lock is held: health and shutdown still answer.
    EXPECT_TRUE(dispatch("core.health").ok);
    note("health");
    note("released");
    release_.set_value();
    blocker.join();
    waiter.join();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "health");
    EXPECT_EQ(order[1], "released");  // config.get could only finish after the release
}

// Anyone can send a wrong token: its refusal is answered and counted
// without waiting for the service-state lock, and its record is written once
// the lock is free. A refusal that waited for the lock took a worker thread
// with it for as long as the owner's call ran.
TEST_F(RouterFixture, WrongTokensAreAnsweredWhileALockedCaseRuns) {
    std::thread blocker([&] { (void)dispatch("test.block"); });
    entered_.get_future().wait();
    constexpr int kRefusals = 40;
    std::promise<int> refused;
    std::thread sender([&] {
        int count = 0;
        for (int i = 0; i < kRefusals; ++i) {
            const CoreResponse r =
                respond_to_line(std::string(R"({"id":"w)") + std::to_string(i) +
                                    R"(","token":"wrong","method":"core.status","params":[1,2,3]})",
                                *service_);
            if (r.error && r.error->code == "UNAUTHORIZED" && r.id == "w" + std::to_string(i))
                ++count;
        }
        refused.set_value(count);
    });
    // Bounded only against a hang: a refusal that waits for the lock never
    // answers until the release below.
    auto answered = refused.get_future();
    const bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    release_.set_value();
    blocker.join();
    sender.join();
    ASSERT_TRUE(in_time) << "the refusals waited for the state lock";
    EXPECT_EQ(answered.get(), kRefusals);
    // The record due is written once the lock is free, by the recorder.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t records = 0;
    while (records == 0 && std::chrono::steady_clock::now() < give_up) {
        {
            MutexLock guard(service_->state_lock);
            records = service_->state.audit_journal.records;
        }
        if (records == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(records, 1u);
    // Every refusal is in a record or left for the stop to log.
    MutexLock guard(service_->state_lock);
    write_remaining_refusals(*service_, 0);
    EXPECT_EQ(service_->refusals.take_uncounted(), 0u);
    EXPECT_TRUE(service_->refusals.take_deferred().empty());
}

// The recorder's queue is bounded: records that wait longer than it holds
// are merged into the newest, which then stands for all their refusals.
TEST_F(RouterFixture, DeferredRefusalRecordsAreBoundedAndMergedInOrder) {
    RefusalRecorder& recorder = service_->refusals;
    MutexLock guard(service_->state_lock);  // the recorder cannot write
    uint64_t counted = 0;
    for (uint64_t second = 1; second <= kMaxDeferredRefusalRecords + 5; ++second) {
        for (int i = 0; i < 3; ++i) {
            auto due = recorder.count(second, "m", "id-" + std::to_string(second));
            counted += 1;
            if (due) recorder.defer(*service_, std::move(*due));
        }
    }
    auto deferred = recorder.take_deferred();
    ASSERT_EQ(deferred.size(), kMaxDeferredRefusalRecords);
    uint64_t stood_for = 0;
    for (const auto& due : deferred) stood_for += due.refusals;
    EXPECT_EQ(stood_for + recorder.take_uncounted(), counted);
    EXPECT_EQ(deferred.back().id, "id-" + std::to_string(kMaxDeferredRefusalRecords + 5));
    EXPECT_EQ(deferred.front().refusals, 1u);
}

TEST_F(RouterFixture, ProtocolFailuresCarryUnknownId) {
    CoreResponse r = respond_to_line(std::string(), *service_);
    EXPECT_EQ(r.error->code, "EMPTY_REQUEST");
    EXPECT_EQ(r.error->message, "request was empty");
    r = respond_to_line(std::unexpected(std::string("timed out")), *service_);
    EXPECT_EQ(r.error->code, "READ_FAILED");
    EXPECT_EQ(r.error->message, "timed out");
    r = respond_to_line(std::string(R"({"id":"seen","method":"core.health"})"), *service_);
    EXPECT_EQ(r.error->code, "INVALID_REQUEST");
    EXPECT_EQ(r.id, "unknown");
}

using RouterDeathTest = RouterFixture;

TEST_F(RouterDeathTest, LockFreeMethodTakingTheLockIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(dispatch("test.unlocked.takes.lock"), "took the state lock");
}

TEST_F(RouterDeathTest, AMethodRegisteredToHoldTheLockTakingItAgainIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : {"test.held.takes.lock.again", "test.handler.takes.lock.again"}) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(dispatch(name), "holds the state lock to its end .* took it again");
    }
}

TEST(MethodTableDeathTest, NameRegisteredTwiceAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            MethodTable table;
            register_core_methods(table);
            register_core_methods(table);
        },
        "registered twice");
}

}  // namespace
}  // namespace kelvra
