// The wire protocol and the router through a real Core over loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core_fixture_support.h"
#include "protocol/loopback_peer.h"
#include "protocol/socket_io.h"
#include "protocol/strict_json.h"

namespace kelvra::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class CoreProtocol : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        core_ = new CoreFixture();
        ASSERT_TRUE(core_->start());
    }
    static void TearDownTestSuite() {
        EXPECT_TRUE(core_->stop());
        delete core_;
        core_ = nullptr;
    }
    static std::string request_line(std::string_view method, std::string_view params_json = "null",
                                    std::string_view id = "p-1") {
        return std::string(R"({"id":")") + std::string(id) + R"(","token":")" + core_->token() +
               R"(","method":")" + std::string(method) + R"(","params":)" +
               std::string(params_json) + "}\n";
    }
    static CoreFixture* core_;
};

CoreFixture* CoreProtocol::core_ = nullptr;

struct ProtocolCase {
    const char* name;
    std::string bytes;
    const char* code;
};

TEST_F(CoreProtocol, UnreadableRequestsAreAnsweredWithUnknownId) {
    const std::string token = core_->token();
    const std::string good_prefix =
        R"({"id":"x","token":")" + token + R"(","method":"core.health")";
    const ProtocolCase cases[] = {
        {"empty", "", "EMPTY_REQUEST"},
        {"invalid UTF-8", "{\"id\":\"x\xFF\"}\n", "READ_FAILED"},
        {"blank line", "   \n", "INVALID_REQUEST"},
        {"empty object", "{}\n", "INVALID_REQUEST"},
        {"no token, readable id",
         R"({"id":"visible","method":"core.health"})"
         "\n",
         "INVALID_REQUEST"},
        {"two objects", good_prefix + "}{}\n", "INVALID_REQUEST"},
        {"params twice",
         good_prefix + R"(,"params":null,"params":{}})"
                       "\n",
         "INVALID_REQUEST"},
        {"id twice",
         R"({"id":"a","id":"b","token":")" + token +
             R"(","method":"core.health"})"
             "\n",
         "INVALID_REQUEST"},
        {"method twice",
         good_prefix + R"(,"method":"core.health"})"
                       "\n",
         "INVALID_REQUEST"},
        {"token as number",
         R"({"id":"a","token":1,"method":"core.health"})"
         "\n",
         "INVALID_REQUEST"},
        {"no line feed, cut JSON", good_prefix, "INVALID_REQUEST"},
    };
    for (const auto& c : cases) {
        const std::string reply = core_->exchange_raw(c.bytes);
        ASSERT_FALSE(reply.empty()) << c.name;
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << c.name << ": exactly one line";
        const CoreResponse response = parse_reply(reply);
        EXPECT_EQ(response.id, "unknown") << c.name;
        EXPECT_FALSE(response.ok) << c.name;
        ASSERT_TRUE(response.error) << c.name;
        EXPECT_EQ(response.error->code, c.code) << c.name << ": " << response.error->message;
    }
}

// A client that shuts its writing side without a byte reads "EMPTY_REQUEST",
// whether it did so before the Core took the connection in (answered as it
// is taken in) or after (answered by the loop, which was waiting for its
// line).
TEST_F(CoreProtocol, AnEmptyRequestIsAnsweredWhenItEndsBeforeOrAfterTheCoreTakesItIn) {
    for (const bool taken_in_first : {false, true}) {
        SCOPED_TRACE(taken_in_first ? "ended after it was taken in" : "ended at once");
        auto address = parse_socket_address("127.0.0.1:" + std::to_string(core_->port()));
        ASSERT_TRUE(address);
        auto client = connect_with_timeout(*address, 60s);
        ASSERT_TRUE(client) << client.error();
        if (taken_in_first) {
            // The kernel gives the Core's end an inode once a process holds it.
            sockaddr_in local{};
            sockaddr_in server{};
            socklen_t length = sizeof local;
            ASSERT_EQ(::getsockname(client->get(), reinterpret_cast<sockaddr*>(&local), &length),
                      0);
            length = sizeof server;
            ASSERT_EQ(::getpeername(client->get(), reinterpret_cast<sockaddr*>(&server), &length),
                      0);
            SocketDiag diag;
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            bool taken = false;
            while (!taken && std::chrono::steady_clock::now() < give_up) {
                const auto end = diag.find(server, local);
                taken = end && end->inode != 0;
                if (!taken) std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(taken) << "the Core never took the connection in";
        }
        ASSERT_EQ(::shutdown(client->get(), SHUT_WR), 0);
        set_io_timeouts(client->get(), 60s);
        auto reply = read_line(client->get(), 1 << 20);
        ASSERT_TRUE(reply) << reply.error();
        const CoreResponse response = parse_reply(*reply);
        EXPECT_EQ(response.id, "unknown");
        ASSERT_TRUE(response.error) << *reply;
        EXPECT_EQ(response.error->code, "EMPTY_REQUEST");
    }
}

TEST_F(CoreProtocol, AcceptedRequestShapes) {
    const std::string token = core_->token();
    const std::string cases[] = {
        // No params at all.
        R"({"id":"s","token":")" + token +
            R"(","method":"core.health"})"
            "\n",
        // Unknown keys, repeated, with any value.
        R"({"v":1,"v":[1,2],"id":"s","v":{"a":1},"token":")" + token +
            R"(","method":"core.health"})"
            "\n",
        // No line feed: the end of the stream ends the line.
        R"({"id":"s","token":")" + token + R"(","method":"core.health"})",
    };
    for (const auto& line : cases) {
        const std::string reply = core_->exchange_raw(line);
        const CoreResponse response = parse_reply(reply);
        EXPECT_TRUE(response.ok) << line << " -> " << reply;
        EXPECT_EQ(response.id, "s");
    }
}

TEST_F(CoreProtocol, ResponseLineIsCompactInDeclaredOrder) {
    const std::string reply = core_->exchange_raw(request_line("core.health", "null", "order"));
    const std::string pid = std::to_string(core_->pid());
    EXPECT_EQ(
        reply,
        R"({"id":"order","ok":true,"result":{"pid":)" + pid +
            R"(,"product":"Kelvra AI","protocolVersion":1,"status":"READY","version":"0.2.22"}})"
            "\n");
    const std::string denied =
        core_->exchange_raw(R"({"id":"d","token":"nope","method":"core.health"})");
    EXPECT_EQ(
        denied,
        R"({"id":"d","ok":false,"error":{"code":"UNAUTHORIZED","message":"invalid owner Core token"}})"
        "\n");
}

// A request whose line, line feed included, is exactly `total` bytes long.
std::string padded_request(const std::string& token, std::size_t total) {
    const std::string head =
        R"({"id":"big","token":")" + token + R"(","method":"core.health","params":{"pad":")";
    const std::string tail = "\"}}\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

TEST_F(CoreProtocol, LineLimitIsOneMebibyteWithItsLineFeed) {
    const std::string exact = padded_request(core_->token(), 1048576);
    ASSERT_EQ(exact.size(), 1048576u);
    CoreResponse response = parse_reply(core_->exchange_raw(exact));
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.id, "big");

    // One byte more: only the line feed falls beyond the limit, and the
    // 1,048,576 bytes read still hold the whole object.
    response = parse_reply(core_->exchange_raw(padded_request(core_->token(), 1048577)));
    EXPECT_TRUE(response.ok);

    // Two bytes more: the closing brace is cut off as well.
    response = parse_reply(core_->exchange_raw(padded_request(core_->token(), 1048578)));
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, "INVALID_REQUEST");
    EXPECT_EQ(response.id, "unknown");

    // Far more without any line feed: cut at the limit, refused.
    const std::string endless(1048576 + 4096, ' ');
    response = parse_reply(core_->exchange_raw(endless));
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, "INVALID_REQUEST");
}

// A line far past the limit is refused in a few words that name the limit,
// and its sender, still sending when the answer goes out, reads the whole
// answer and then the end of the stream: the Core shuts its writing side and
// reads and drops the rest before the close. A Core that quoted the cut
// line back answered a megabyte, and one that closed with the rest unread
// reset the connection under its answer.
TEST_F(CoreProtocol, AnOverLongLineIsAnsweredInAFewWordsItsSenderReadsWhole) {
    struct Row {
        const char* name;
        std::size_t bytes;
        bool line_feed;   // the line ends with one
        bool half_close;  // the sender shuts its writing side after the line
    };
    const Row rows[] = {
        {"2 MiB with its line feed", 2u << 20, true, false},
        {"2 MiB, then the sender's end", 2u << 20, false, true},
        {"4 MiB without a line feed", 4u << 20, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string line(row.bytes, ' ');
        if (row.line_feed) line.back() = '\n';
        for (int round = 0; round < 5; ++round) {
            auto address = parse_socket_address("127.0.0.1:" + std::to_string(core_->port()));
            ASSERT_TRUE(address);
            auto connection = connect_with_timeout(*address, 60s);
            ASSERT_TRUE(connection);
            const int fd = connection->get();
            set_io_timeouts(fd, 60s);
            // The sender keeps sending while the answer comes back.
            std::thread sender([&] {
                (void)send_all(fd, line);
                if (row.half_close) ::shutdown(fd, SHUT_WR);
            });
            std::string answer;
            int error = 0;
            char buffer[8192];
            for (;;) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) error = errno;
                if (got <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(got));
            }
            sender.join();
            ASSERT_EQ(error, 0) << "round " << round << ": " << std::strerror(error);
            EXPECT_LT(answer.size(), 256u) << "round " << round;
            const CoreResponse response = parse_reply(answer);
            ASSERT_TRUE(response.error) << answer.substr(0, 256);
            EXPECT_EQ(response.error->code, "INVALID_REQUEST");
            EXPECT_EQ(response.error->message, "request line longer than 1048576 bytes");
            EXPECT_EQ(response.id, "unknown");
        }
    }
}

TEST_F(CoreProtocol, OnlyTheFirstLineIsAnswered) {
    const std::string two = request_line("core.health", "null", "first") +
                            request_line("core.health", "null", "second");
    const std::string reply = core_->exchange_raw(two);
    EXPECT_EQ(reply.find('\n'), reply.size() - 1);
    EXPECT_EQ(parse_reply(reply).id, "first");
}

TEST_F(CoreProtocol, SilentClientGetsReadFailedAfterTheTimeout) {
    // Connect, send nothing, keep our side open: the Core's 4 s read timeout answers.
    const std::string reply = core_->exchange_raw("", false);
    const CoreResponse response = parse_reply(reply);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, "READ_FAILED");
    EXPECT_EQ(response.id, "unknown");
}

TEST_F(CoreProtocol, TokenIsCheckedBeforeTheMethodName) {
    const std::string token = core_->token();
    std::string changed = token;
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    struct Case {
        const char* name;
        std::string token;
        std::string method;
        const char* code;
    };
    const Case cases[] = {
        {"wrong token, unknown method", "wrong", "no.such.method", "UNAUTHORIZED"},
        {"prefix of the token", token.substr(0, 48), "core.health", "UNAUTHORIZED"},
        {"one character changed", changed, "core.health", "UNAUTHORIZED"},
        {"empty token", "", "core.health", "UNAUTHORIZED"},
        {"token with a blank", token + " ", "core.health", "UNAUTHORIZED"},
        {"upper case method", token, "CONFIG.GET", "METHOD_NOT_FOUND"},
        {"trailing blank", token, "config.get ", "METHOD_NOT_FOUND"},
        {"empty method", token, "", "METHOD_NOT_FOUND"},
        {"not built here", token, "approval.challenge.confirm.x", "METHOD_NOT_FOUND"},
    };
    for (const auto& c : cases) {
        const CoreResponse response = core_->call_with_token(c.token, c.method, nullptr, c.name);
        ASSERT_TRUE(response.error) << c.name;
        EXPECT_EQ(response.error->code, c.code) << c.name;
        EXPECT_EQ(response.id, c.name);
    }
}

TEST_F(CoreProtocol, RefusedTokenIsLoggedAndAuditedWithoutTheToken) {
    const uint64_t before = core_->call("audit.status").result->at("records").get<uint64_t>();
    const std::string secret_guess = "guess-" + std::string(60, 'z');
    // Refusals are journaled and logged once a second: an earlier refusal in
    // the same second holds this one back, so refuse until one is recorded
    // (the first of the next second at the latest).
    uint64_t after = before;
    for (int attempt = 0; attempt < 1000 && after == before; ++attempt) {
        if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const CoreResponse denied =
            core_->call_with_token(secret_guess, "evil\nmethod", nullptr, "deny-1");
        ASSERT_TRUE(denied.error);
        EXPECT_EQ(denied.error->message, "invalid owner Core token");
        after = core_->call("audit.status").result->at("records").get<uint64_t>();
    }
    EXPECT_EQ(after, before + 1);

    bool logged = false;
    for (const auto& line : core_->log_lines()) {
        EXPECT_EQ(line.find(secret_guess), std::string::npos) << "token leaked into the log";
        if (line.find("\tAUTH_DENIED\tmethod=evil method") != std::string::npos) logged = true;
    }
    EXPECT_TRUE(logged) << "an AUTH_DENIED line with the line feed turned into a blank";
    const std::string journal = core_->read_file("audit/security-audit.jsonl").value_or("");
    EXPECT_EQ(journal.find(secret_guess), std::string::npos);
    EXPECT_NE(journal.find("\"AUTH_DENIED\""), std::string::npos);
}

TEST_F(CoreProtocol, ParameterTypingFallsBackToDefaults) {
    // "resource.admitDisk" evaluates 0 bytes for every projectedBytes that is
    // not a non-negative whole JSON number within 64 bits.
    const char* not_integers[] = {
        "null", "[5]", "\"5\"", "-1", "2.5", "1e0", "18446744073709551616", "-0", "true", "{}"};
    for (const char* value : not_integers) {
        const std::string params = std::string(R"({"projectedBytes":)") + value + "}";
        const CoreResponse response =
            parse_reply(core_->exchange_raw(request_line("resource.admitDisk", params)));
        ASSERT_TRUE(response.ok) << value;
        EXPECT_EQ(response.result->at("projectedBytes"), 0) << value;
    }
    for (const char* params : {"null", "[]", "\"x\"", "7"}) {
        const CoreResponse response =
            parse_reply(core_->exchange_raw(request_line("resource.admitDisk", params)));
        ASSERT_TRUE(response.ok) << params;
        EXPECT_EQ(response.result->at("projectedBytes"), 0) << params;
    }
    const CoreResponse big = parse_reply(core_->exchange_raw(
        request_line("resource.admitDisk", R"({"projectedBytes":18446744073709551615})")));
    ASSERT_TRUE(big.ok);
    EXPECT_EQ(big.result->at("projectedBytes").get<uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(big.result->at("admitted"), false);
    EXPECT_EQ(big.result->at("reason"), "MANAGED_CAP");
}

}  // namespace
}  // namespace kelvra::testing
