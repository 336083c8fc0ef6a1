/*
 * Covers the table that maps command names to handlers: argument checks, dispatch, and the thread
 * on which replies arrive. Dispatch runs a handler only for a known name with acceptable
 * arguments. A synchronous handler runs on the calling thread; an asynchronous one runs on another
 * thread and its reply comes back through the GLib main loop. The tests therefore iterate that
 * loop while they wait, since blocking the thread would keep the reply out.
 */
#include "shell/command_table.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace kelvra::shell {
namespace {

using nlohmann::json;

// The tests run on the thread that iterates the main loop, so that thread
// stands for the GTK main thread.
const std::thread::id kLoopThread = std::this_thread::get_id();
bool on_loop_thread() {
    return std::this_thread::get_id() == kLoopThread;
}

// Iterates the default main context until `done` or a generous bound.
template <class Pred>
bool pump_until(Pred done) {
    // A steady clock keeps the bound at twenty seconds even if the system time is changed
    // meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE makes the iteration return when no event is ready, so `done` and the deadline are
        // tested again. A blocking iteration could wait past the deadline when no reply comes.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
    }
    return true;
}

TEST(CommandArgs, SchemaTable) {
    // The third member marks an argument as optional, so a missing key or a null passes for all of
    // these but `prompt`. Keys outside the list are ignored.
    const std::vector<ArgSpec> config = {{"preferredProfile", ArgType::Text, true},
                                         {"autoBoost", ArgType::Boolean, true},
                                         {"safetyReserveMib", ArgType::UnsignedInteger, true},
                                         {"prompt", ArgType::Text, false},
                                         {"history", ArgType::Any, true}};
    struct Case {
        std::string args;
        std::string error;  // empty: accepted
    } cases[] = {
        {R"({"prompt":"ciao"})", ""},
        {R"({"prompt":"ciao","preferredProfile":null,"autoBoost":null,"safetyReserveMib":null})",
         ""},
        {R"({"prompt":"ciao","safetyReserveMib":0,"autoBoost":false,"history":[1,"x"]})", ""},
        {R"({"prompt":"ciao","unknownKey":[1,2]})", ""},
        {R"({})", "invalid args `prompt` for command `cmd`: missing required argument"},
        {R"({"prompt":null})",
         "invalid args `prompt` for command `cmd`: missing required argument"},
        {R"({"prompt":5})", "invalid args `prompt` for command `cmd`: expected a string"},
        {R"({"prompt":"x","safetyReserveMib":-1})",
         "invalid args `safetyReserveMib` for command `cmd`: expected a non-negative integer"},
        {R"({"prompt":"x","safetyReserveMib":1.5})",
         "invalid args `safetyReserveMib` for command `cmd`: expected a non-negative integer"},
        {R"({"prompt":"x","safetyReserveMib":"5"})",
         "invalid args `safetyReserveMib` for command `cmd`: expected a non-negative integer"},
        {R"({"prompt":"x","autoBoost":"true"})",
         "invalid args `autoBoost` for command `cmd`: expected a boolean"},
        {R"({"prompt":"x","preferredProfile":["base"]})",
         "invalid args `preferredProfile` for command `cmd`: expected a string"},
        {R"([1])", "invalid args for command `cmd`: expected an object of named arguments"},
        {R"("text")", "invalid args for command `cmd`: expected an object of named arguments"},
    };
    for (const auto& c : cases) {
        // Presence is checked before type: a null `prompt` is reported as missing, while 5 is
        // reported as not a string. Values are not converted, so -1, 1.5 and the text "5" all fail
        // as a non-negative integer.
        auto checked = check_command_args("cmd", config, json::parse(c.args));
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so `error()` is
            // not read from an accepted result.
            EXPECT_TRUE(checked) << c.args << ": " << checked.error();
        } else {
            // This has to stop the test, because the next line reads `error()`, which exists only
            // on a refusal.
            ASSERT_FALSE(checked) << c.args;
            EXPECT_EQ(checked.error(), c.error) << c.args;
        }
    }
}

TEST(CommandArgs, OptionalArgReadsMissingAndNullAsAbsent) {
    json args = json::parse(R"({"a":null,"b":3})");
    // Null and missing both give a null pointer, so a handler needs a single test for either.
    EXPECT_EQ(optional_arg(args, "a"), nullptr);
    EXPECT_EQ(optional_arg(args, "c"), nullptr);
    ASSERT_NE(optional_arg(args, "b"), nullptr);
    EXPECT_EQ(*optional_arg(args, "b"), 3);
}

class CommandTableTest : public ::testing::Test {
  protected:
    // Sends one command and iterates the loop until its reply lands in the local that the callback
    // refers to. A synchronous reply is already there, so the loop is not iterated at all. If the
    // time runs out the result is an empty optional, which is why callers test the optional first
    // and the reply inside it second.
    std::optional<CommandReply> call(const std::string& name, json args = json::object()) {
        std::optional<CommandReply> reply;
        table.dispatch(name, args, [&](CommandReply r) {
            EXPECT_TRUE(on_loop_thread());
            reply = std::move(r);
        });
        EXPECT_TRUE(pump_until([&] { return reply.has_value(); })) << name;
        return reply;
    }

    CommandTable table;
};

TEST_F(CommandTableTest, SyncCommandAnswersBeforeDispatchReturns) {
    table.register_command("sync_cmd", {CommandKind::Sync, {}, [](const json&) -> CommandReply {
                                            EXPECT_TRUE(on_loop_thread());
                                            // `ordered_json` keeps the order of insertion; a plain
                                            // `json` object would sort its keys and print `a`
                                            // before `z`.
                                            return nlohmann::ordered_json{{"z", 1}, {"a", 2}};
                                        }});
    bool answered = false;
    table.dispatch("sync_cmd", json::object(), [&](CommandReply r) {
        answered = true;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), R"({"z":1,"a":2})");  // built order kept
    });
    // The loop is deliberately not iterated here, so a reply queued for later would leave the flag
    // false.
    EXPECT_TRUE(answered);
}

TEST_F(CommandTableTest, UnknownNameAndBadArgumentsAreRefusedWithoutRunning) {
    bool ran = false;
    table.register_command("typed", {CommandKind::Async,
                                     {{"n", ArgType::UnsignedInteger, false}},
                                     [&](const json&) -> CommandReply {
                                         ran = true;
                                         return json(nullptr);
                                     }});
    // The name differs from the registered one only in its capital letter, which is enough to
    // miss.
    auto unknown = call("Typed");
    // The outer test says that a reply came, the inner one that it holds an error.
    ASSERT_TRUE(unknown && !*unknown);
    EXPECT_EQ(unknown->error(), "Command Typed not found");
    auto bad = call("typed", json{{"n", -1}});
    ASSERT_TRUE(bad && !*bad);
    EXPECT_EQ(bad->error(),
              "invalid args `n` for command `typed`: expected a non-negative integer");
    EXPECT_FALSE(ran);
}

TEST_F(CommandTableTest, AsyncCommandRunsOffTheMainThreadAndAnswersOnIt) {
    table.register_command("async_cmd",
                           {CommandKind::Async, {}, [](const json& args) -> CommandReply {
                                EXPECT_FALSE(on_loop_thread());
                                if (args.contains("fail")) return std::unexpected("plain failure");
                                return json{{"echo", args}};
                            }});
    auto ok = call("async_cmd", json{{"x", 1}});
    ASSERT_TRUE(ok && *ok);
    // The first dereference opens the optional, the second the reply inside it.
    EXPECT_EQ((**ok)["echo"]["x"], 1);
    auto failed = call("async_cmd", json{{"fail", true}});
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error(), "plain failure");
    // A missing argument object reads as {}.
    auto null_args = call("async_cmd", json(nullptr));
    ASSERT_TRUE(null_args && *null_args);
    EXPECT_TRUE((**null_args)["echo"].is_object());
}

TEST_F(CommandTableTest, AThrowingHandlerAnswersTaskFailed) {
    table.register_command("throws", {CommandKind::Async, {}, [](const json&) -> CommandReply {
                                          // The exception must be caught around the handler, since
                                          // one that leaves a thread's function ends the process.
                                          // The reply joins the command name, ` task failed: ` and
                                          // the exception's text.
                                          throw std::runtime_error("boom");
                                      }});
    auto reply = call("throws");
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->error(), "throws task failed: boom");
}

TEST_F(CommandTableTest, ABlockedCommandDoesNotHoldUpOthers) {
    std::promise<void> release;
    // Eight runs of the handler wait on the same release. A shared future can be copied into the
    // lambda and waited on from several threads.
    std::shared_future<void> released = release.get_future().share();
    table.register_command("slow",
                           {CommandKind::Async, {}, [released](const json&) -> CommandReply {
                                released.wait();
                                return json("slow");
                            }});
    table.register_command(
        "fast", {CommandKind::Async, {}, [](const json&) -> CommandReply { return json("fast"); }});
    // Sized once and not resized afterwards, because each callback below keeps a reference to its
    // own element.
    std::vector<std::optional<CommandReply>> slow(8);
    for (auto& s : slow) {
        table.dispatch("slow", json::object(), [&s](CommandReply r) { s = std::move(r); });
    }
    // Eight blocked commands, and the fast one still answers.
    auto fast = call("fast");
    // If eight blocked handlers could use up the workers, `fast` would get no thread and `call`
    // would come back empty.
    ASSERT_TRUE(fast && *fast);
    EXPECT_EQ(**fast, "fast");
    // Confirms that the slow commands were still blocked when `fast` answered, so the result above
    // was not a matter of luck.
    for (auto& s : slow) EXPECT_FALSE(s.has_value());
    // The release must precede the wait below, or the handlers would stay blocked until the bound
    // runs out. The wait then lets the eight replies arrive while `slow` still exists.
    release.set_value();
    EXPECT_TRUE(pump_until([&] {
        for (auto& s : slow) {
            if (!s) return false;
        }
        return true;
    }));
}

}  // namespace
}  // namespace kelvra::shell
