#include "shell/local_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/test_support.h"
#include "common/needs_root.h"

// Scripted replies name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::shell {
namespace {

using kelvra::testing::FakeHttpServer;
using kelvra::testing::HttpExchange;
using kelvra::testing::ScriptedReply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The order matters: with no model requested, chat takes the first entry, llama3:8b. The sizes are
// there to show that fields the client does not need are still passed through by the status call.
const char* kTwoModels =
    R"({"models":[{"name":"llama3:8b","size":1},{"name":"qwen2.5-coder:1.5b","size":2}]})";

class LocalModelTest : public ::testing::Test {
  protected:
    // Without root the test is skipped, but a failed switch to a private network is a fatal
    // failure. Going on would send requests to whatever listens on the host's port.
    void SetUp() override {
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
        ASSERT_EQ(kelvra::testing::private_network_failure(), "") << "tests need a private network";
    }
};

// Answers by path, like the runtime does.
FakeHttpServer::Script by_path(ScriptedReply tags, ScriptedReply chat = {},
                               ScriptedReply pull = {}) {
    // Captures by copy because the script outlives this call and its parameters. Each request gets
    // its own copy of the reply, so one script can answer the same path many times.
    return [=](const HttpExchange& request) {
        if (request.path == "/api/tags") return tags;
        if (request.path == "/api/chat") return chat;
        if (request.path == "/api/pull") return pull;
        // A request to an unexpected path shows up as an HTTP 404 error in the result instead of
        // passing unnoticed.
        return ScriptedReply{404, "Not Found", "{}"};
    };
}

ScriptedReply ok(std::string body) {
    return ScriptedReply{200, "OK", std::move(body)};
}

// The caller must pass the prefix in lower case, since just the received line is lowered. The
// value is lowered along with the name, and text after the prefix is ignored, so "Content-Type:
// application/json; charset=utf-8" matches "content-type: application/json".
bool has_header(const HttpExchange& request, const std::string& lower_prefix) {
    for (std::string line : request.header_lines) {
        // Passing a negative char to tolower is undefined, hence the step through unsigned char
        // for bytes above 127.
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // With start position 0, rfind can match only at the beginning of the line, so this is a
        // starts-with test.
        if (line.rfind(lower_prefix, 0) == 0) return true;
    }
    return false;
}

TEST_F(LocalModelTest, StatusListsTheModelsAsReceived) {
    FakeHttpServer server(by_path(ok(kTwoModels)));
    ASSERT_TRUE(server.listening());
    auto status = describe_local_models();
    ASSERT_TRUE(status) << status.error();
    // Compares parsed values, so key order and white space in the literal do not count, while a
    // missing, extra or changed field does.
    EXPECT_EQ(*status, json::parse(R"({"endpoint":"http://127.0.0.1:11434","modelCount":2,
        "models":[{"name":"llama3:8b","size":1},{"name":"qwen2.5-coder:1.5b","size":2}],
        "runtime":"ollama","status":"READY"})"));
    auto requests = server.requests();
    // One request is enough: the count, the models and the READY state all come from the same
    // answer.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/tags");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(LocalModelTest, StatusWithoutModelArrayCountsZero) {
    // The bodies are a missing key, a value of the wrong type, an empty list and a top level that
    // is no object. Each is valid JSON, so the status call succeeds with zero models. Chat treats
    // a missing list as an error instead, see ChatModelChoice.
    for (const char* body : {R"({})", R"({"models":{}})", R"({"models":[]})", R"([1,2])"}) {
        FakeHttpServer server(by_path(ok(body)));
        auto status = describe_local_models();
        ASSERT_TRUE(status) << body << ": " << status.error();
        EXPECT_EQ((*status)["modelCount"], 0) << body;
        EXPECT_EQ((*status)["models"], json::array()) << body;
    }
}

TEST_F(LocalModelTest, ModelListFailuresHaveTheirTexts) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        // An empty prefix marks a case that must succeed. The scripted reason phrases differ from
        // the standard ones on purpose: a 500 sent as "Oops" must still be reported as "Internal
        // Server Error", so the text comes from the code and not from the server.
        const char* expected_prefix;
    } cases[] = {
        {"server error",
         {500, "Oops", "{}"},
         "local model runtime returned HTTP 500 Internal Server Error"},
        {"not found", {404, "Gone Away", ""}, "local model runtime returned HTTP 404 Not Found"},
        {"odd status", {299, "Fine", "{\"models\":[]}"}, ""},
        {"unknown status",
         {599, "Odd", ""},
         "local model runtime returned HTTP 599 <unknown status code>"},
        {"not json", {200, "OK", "models: none"}, "invalid local model response: "},
        {"trailing data", {200, "OK", "{} {}"}, "invalid local model response: "},
        {"empty body", {200, "OK", ""}, "invalid local model response: "},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(by_path(c.reply));
        auto result = list_local_models();
        // Here 299 is the success case: a status in the 2xx range other than 200 is accepted too.
        if (std::string(c.expected_prefix).empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        // Compares just the start, because for malformed JSON the parser's own message follows the
        // prefix.
        EXPECT_THAT(result.error(), StartsWith(c.expected_prefix)) << c.name;
    }
}

TEST_F(LocalModelTest, RuntimeDownIsUnavailable) {
    // No server was started, so the connection itself fails. The error must name the port, which
    // tells the user where the runtime was expected.
    auto result = list_local_models();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("local model runtime unavailable: "));
    EXPECT_THAT(result.error(), HasSubstr("11434"));
}

TEST_F(LocalModelTest, RedirectIsNotFollowed) {
    // The target of the redirects really listens and would give a good answer. A client that
    // followed them would succeed here and leave a request in this server's log.
    FakeHttpServer elsewhere(by_path(ok(kTwoModels)), 11435);
    ASSERT_TRUE(elsewhere.listening());
    for (int status : {301, 302, 307, 308}) {
        ScriptedReply redirect{status, "Moved", "", {"Location: http://127.0.0.1:11435/api/tags"}};
        // The same redirect is scripted for the three paths, so the list (GET) and the install
        // (POST) both meet it.
        FakeHttpServer server(by_path(redirect, redirect, redirect));
        auto listed = list_local_models();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error(), "local model runtime returned HTTP " + http_status_text(status));
        auto pulled = pull_local_model("m");
        ASSERT_FALSE(pulled);
        EXPECT_EQ(pulled.error(), "local model install returned HTTP " + http_status_text(status));
    }
    // The loop builds its expected texts with http_status_text itself and would not notice a wrong
    // phrase, so one result is pinned literally.
    EXPECT_EQ(http_status_text(302), "302 Found");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(LocalModelTest, ProxyVariablesAreIgnored) {
    // The proxy serves a different model name, so the answer alone tells which server was reached.
    FakeHttpServer proxy(by_path(ok(R"({"models":[{"name":"from-proxy"}]})")), 3128);
    ASSERT_TRUE(proxy.listening());
    kelvra::testing::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:3128");
    kelvra::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:3128");
    kelvra::testing::ScopedEnv no_proxy("no_proxy", "");
    FakeHttpServer server(by_path(ok(kTwoModels)));
    auto status = describe_local_models();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["models"][0]["name"], "llama3:8b");
    // Checked from both sides: nothing arrived at the proxy, and exactly one request reached the
    // runtime directly.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LocalModelTest, SlowAnswerWithinTheLimitSucceedsAndBeyondItFails) {
    ScriptedReply slow = ok(kTwoModels);
    // The same 300 ms delay is tried against two limits: 120000 ms leaves ample room, while 100 ms
    // runs out before the answer is sent.
    slow.delay = std::chrono::milliseconds(300);
    FakeHttpServer server(by_path(slow, slow, slow));
    EXPECT_TRUE(list_local_models({.timeout_ms = 120000}));

    auto listed = list_local_models({.timeout_ms = 100});
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error(), StartsWith("local model runtime unavailable: "));
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_THAT(listed.error(), HasSubstr("imed out"));

    auto pulled = pull_local_model("m", {.timeout_ms = 100});
    ASSERT_FALSE(pulled);
    // The same time-out carries a different prefix for an install, so the user can tell which step
    // failed.
    EXPECT_THAT(pulled.error(), StartsWith("local model install request failed: "));
    EXPECT_THAT(pulled.error(), HasSubstr("imed out"));
}

TEST_F(LocalModelTest, ChatSendsSystemTextUsableHistoryAndPrompt) {
    FakeHttpServer server(
        by_path(ok(kTwoModels), ok(R"({"message":{"role":"assistant","content":"  ciao  "}})")));
    json history = json::array();
    // 25 items: the first five fall outside the window even though usable.
    for (int i = 0; i < 5; ++i)
        history.push_back({{"role", "user"}, {"content", "old" + std::to_string(i)}});
    // The window is the last 20 raw items, cut before unusable ones are dropped: these 7 plus the
    // 13 below. Just 19 of the 25 items are usable, so filtering first would have kept the "old"
    // ones as well.
    history.push_back({{"role", "system"}, {"content", "injected"}});
    history.push_back({{"role", "assistant"}, {"content", " \n\t"}});
    // The one usable item among these seven. Its surrounding spaces must survive and its extra key
    // must not, as the expected messages below show.
    history.push_back({{"role", "user"}, {"content", "  keep me  "}, {"extra", 1}});
    history.push_back({{"role", "tool"}, {"content", "dropped"}});
    history.push_back({{"role", "user"}, {"content", 5}});
    history.push_back("not an object");
    history.push_back({{"content", "no role"}});
    for (int i = 0; i < 13; ++i) {
        // Roles alternate, starting and ending with the user: t0 is user, t1 assistant, t12 user.
        history.push_back(
            {{"role", i % 2 ? "assistant" : "user"}, {"content", "t" + std::to_string(i)}});
    }
    ASSERT_EQ(history.size(), 25u);

    auto reply = chat_with_local_model("  hello\n", std::nullopt, "coder", history);
    ASSERT_TRUE(reply) << reply.error();
    // The blanks around "ciao" are kept. White space matters just for deciding whether a text is
    // blank, not for what is passed on.
    EXPECT_EQ(*reply, json::parse(R"({"content":"  ciao  ","model":"llama3:8b","persona":"coder",
        "runtime":"ollama","status":"COMPLETED"})"));

    auto requests = server.requests();
    // The list is fetched first because no model was requested and chat needs an installed name to
    // send.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/tags");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/api/chat");
    EXPECT_TRUE(has_header(requests[1], "content-type: application/json"));
    // Keys in ascending order, compact.
    EXPECT_THAT(requests[1].body, StartsWith(R"({"keep_alive":"5m","messages":[)"));
    json body = json::parse(requests[1].body);
    EXPECT_EQ(body["model"], "llama3:8b");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["keep_alive"], "5m");
    EXPECT_EQ(body["options"]["num_ctx"], 4096);
    // The JSON library treats 4096 and 4096.0 as equal, so the type is checked separately from the
    // value.
    EXPECT_TRUE(body["options"]["num_ctx"].is_number_integer());
    EXPECT_DOUBLE_EQ(body["options"]["temperature"].get<double>(), 0.2);
    EXPECT_TRUE(body["options"]["temperature"].is_number_float());
    json expected = json::array();
    expected.push_back({{"role", "system"},
                        {"content",
                         "You are Kelvra AI X, the user's personal local-first AI. Active persona: "
                         "coder. Be concise, useful and truthful. Do not claim actions you did not "
                         "perform. Kelvra Guard/Core remain execution authority."}});
    expected.push_back({{"role", "user"}, {"content", "  keep me  "}});
    for (int i = 0; i < 13; ++i) {
        expected.push_back(
            {{"role", i % 2 ? "assistant" : "user"}, {"content", "t" + std::to_string(i)}});
    }
    expected.push_back({{"role", "user"}, {"content", "  hello\n"}});
    // Comparing the whole array fixes order and count: 1 system text, 1 kept item, 13 recent turns
    // and the prompt, 16 in all.
    EXPECT_EQ(body["messages"], expected);
}

TEST_F(LocalModelTest, ChatHistoryThatIsNotAnArrayIsIgnored) {
    // An object, a string and null. The object has a "role" key to show that a lone message is not
    // taken for a history.
    for (json history : {json::object({{"role", "user"}}), json("text"), json(nullptr)}) {
        json messages = build_chat_messages("p", "standalone", history);
        ASSERT_EQ(messages.size(), 2u) << history;
        EXPECT_EQ(messages[0]["role"], "system");
        EXPECT_THAT(messages[0]["content"].get<std::string>(),
                    HasSubstr("Active persona: standalone."));
        EXPECT_EQ(messages[1], json({{"role", "user"}, {"content", "p"}}));
    }
}

TEST_F(LocalModelTest, ChatModelChoice) {
    // Without a requested name, the first entry whose name is a string wins, so {"size":1} and
    // {"name":7} are passed over for "b". A requested name must match exactly, including case. An
    // empty request still counts as a request and does not fall back to the first model.
    struct Case {
        const char* name;
        const char* tags;
        std::optional<std::string> requested;
        std::string expected;  // model, or error text when starting with '!'
    } cases[] = {
        {"first installed", kTwoModels, std::nullopt, "llama3:8b"},
        {"requested installed", kTwoModels, "qwen2.5-coder:1.5b", "qwen2.5-coder:1.5b"},
        {"requested other case", kTwoModels, "LLAMA3:8b",
         "!requested local model is not installed: LLAMA3:8b"},
        {"requested empty", kTwoModels, "", "!requested local model is not installed: "},
        {"first lacks name", R"({"models":[{"size":1},{"name":7},{"name":"b"}]})", std::nullopt,
         "b"},
        {"empty list", R"({"models":[]})", std::nullopt, "!no local model is installed"},
        {"empty list, requested", R"({"models":[]})", "x",
         "!requested local model is not installed: x"},
        {"no list", R"({"other":1})", std::nullopt, "!local model runtime returned no model list"},
        {"list not array", R"({"models":"a"})", "a", "!local model runtime returned no model list"},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(by_path(ok(c.tags), ok(R"({"message":{"content":"r"}})")));
        // The null pointer becomes a JSON null, which counts as no history.
        auto reply = chat_with_local_model("p", c.requested, std::nullopt, nullptr);
        auto requests = server.requests();
        if (c.expected[0] == '!') {
            ASSERT_FALSE(reply) << c.name;
            // Drops the '!' marker. For the empty request the text ends in a colon and a space,
            // with nothing after them.
            EXPECT_EQ(reply.error(), c.expected.substr(1)) << c.name;
            EXPECT_EQ(requests.size(), 1u) << c.name << ": no chat request after a failed choice";
        } else {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            EXPECT_EQ((*reply)["model"], c.expected) << c.name;
            // With no persona given, the reply names the default "standalone".
            EXPECT_EQ((*reply)["persona"], "standalone") << c.name;
            ASSERT_EQ(requests.size(), 2u) << c.name;
            EXPECT_EQ(json::parse(requests[1].body)["model"], c.expected) << c.name;
        }
    }
}

TEST_F(LocalModelTest, ChatReplyFailures) {
    struct Case {
        const char* name;
        ScriptedReply chat;
        const char* expected_prefix;
    } cases[] = {
        {"blank content", ok(R"({"message":{"content":" \n "}})"),
         "local model returned an empty response"},
        {"empty content", ok(R"({"message":{"content":""}})"),
         "local model returned an empty response"},
        {"content not text", ok(R"({"message":{"content":5}})"),
         "local model returned an empty response"},
        {"no message", ok(R"({"done":true})"), "local model returned an empty response"},
        {"answer not object", ok(R"([])"), "local model returned an empty response"},
        {"not json", ok("<html>"), "invalid local model chat response: "},
        {"http 404", {404, "NF", "{}"}, "local model chat returned HTTP 404 Not Found"},
        {"http 503", {503, "x", ""}, "local model chat returned HTTP 503 Service Unavailable"},
        {"redirect",
         {303, "x", "", {"Location: /api/tags"}},
         "local model chat returned HTTP 303 See Other"},
    };
    for (const auto& c : cases) {
        FakeHttpServer server(by_path(ok(kTwoModels), c.chat));
        auto reply = chat_with_local_model("p", std::nullopt, std::nullopt, nullptr);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_THAT(reply.error(), StartsWith(c.expected_prefix)) << c.name;
        // Exactly the list and one chat request, so a failed chat is not retried. It also covers
        // the 303 case: following its Location would have added a second GET of /api/tags.
        EXPECT_EQ(server.requests().size(), 2u) << c.name;
    }
}

TEST_F(LocalModelTest, ChatWithRuntimeDownFailsAtTheModelList) {
    auto reply = chat_with_local_model("p", std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(reply);
    // The prefix is the list's and not the chat's, because the failure comes before a chat request
    // is built.
    EXPECT_THAT(reply.error(), StartsWith("local model runtime unavailable: "));
}

TEST_F(LocalModelTest, ChatTimeoutIsARequestFailure) {
    // The model list answers at once and must arrive within the limit too, so
    // the limit is generous; the chat answer only comes when the test ends.
    ScriptedReply never = ok(R"({"message":{"content":"late"}})");
    // Ten minutes is far past the ten second limit below, so the chat answer cannot win the race
    // even on a slow machine.
    never.delay = std::chrono::minutes(10);
    FakeHttpServer server(by_path(ok(kTwoModels), never));
    auto reply =
        chat_with_local_model("p", std::nullopt, std::nullopt, nullptr, {.timeout_ms = 10000});
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("local model request failed: "));
}

TEST_F(LocalModelTest, PullSendsNameWithoutStreamingAndCopiesStatus) {
    struct Case {
        const char* answer;
        // Held as JSON because the status is copied whatever its type, here even an object. When
        // the answer has no status, or is not an object, "success" is filled in.
        json expected_status;
    } cases[] = {
        {R"({"status":"success"})", "success"},
        {R"({"status":"pulling manifest"})", "pulling manifest"},
        {R"({"status":{"odd":true}})", json{{"odd", true}}},
        {R"({})", "success"},
        {R"([1])", "success"},
    };
    for (const auto& c : cases) {
        // The replies are for tags, chat and pull in that order; the braces leave chat at its
        // default.
        FakeHttpServer server(by_path(ok("{}"), {}, ok(c.answer)));
        auto result = pull_local_model(" my model ");
        ASSERT_TRUE(result) << c.answer << ": " << result.error();
        EXPECT_EQ(*result, json({{"model", " my model "}, {"status", c.expected_status}}))
            << c.answer;
        auto requests = server.requests();
        // An install does not look at the model list first.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, "/api/pull");
        // Compared as text, which fixes the compact form and key order as well. The blanks around
        // the name are sent as given.
        EXPECT_EQ(requests[0].body, R"({"model":" my model ","stream":false})");
        EXPECT_TRUE(has_header(requests[0], "content-type: application/json"));
    }
}

TEST_F(LocalModelTest, PullFailures) {
    {
        FakeHttpServer server(by_path(ok("{}"), {}, {500, "x", "{\"error\":\"no space\"}"}));
        auto result = pull_local_model("m");
        ASSERT_FALSE(result);
        // An exact match: the server's own "no space" detail does not appear in the error.
        EXPECT_EQ(result.error(), "local model install returned HTTP 500 Internal Server Error");
    }
    {
        FakeHttpServer server(by_path(ok("{}"), {}, ok("{\"status\":")));
        auto result = pull_local_model("m");
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), StartsWith("invalid local model install response: "));
    }
    // Both servers above ended with their blocks, so nothing listens now and the connection fails.
    auto down = pull_local_model("m");
    ASSERT_FALSE(down);
    EXPECT_THAT(down.error(), StartsWith("local model install request failed: "));
}

}  // namespace
}  // namespace kelvra::shell
