/*
 * Runs the Core client against a temporary data folder and small scripted servers on the loopback
 * address. A call prepares the config, reads and trims the token, connects to the configured port,
 * sends one JSON line and reads one reply; the tests break this path at each stage and compare the
 * error text. The ports are fixed, so the tests need a private network namespace and therefore
 * root. A server must be listening before the call is made, and its received line can be fetched
 * once.
 */
#include "shell/core_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "commands/test_support.h"
#include "common/needs_root.h"
#include "protocol/data_paths.h"

namespace kelvra::shell {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Tests that write no config rely on the client's defaults, so this has to equal the default
// listen port.
constexpr int kPort = 39461;
// 64 characters, comfortably above the minimum of 48 that the client accepts.
const std::string kToken(64, 'a');

// A stand-in for the Core that answers one connection with a scripted line
// and hands back what it received.
class OneShotServer {
  public:
    // Binds and listens before the constructor returns, and leaves only accepting to the
    // background thread. A client may therefore connect at once: the kernel queues the connection
    // until the thread takes it. With answer set to false the reply is not sent.
    OneShotServer(std::string reply, int port = kPort, bool answer = true) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The outcome is stored because ASSERT macros cannot be used in a constructor. Tests can
        // check listening() to tell a busy port from a client failure.
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 4) == 0;
        // std::launch::async forces a real thread. A deferred task would run only inside
        // received(), after the client had already waited in vain. The reply is captured by copy,
        // so it outlives the constructor's argument.
        received_ = std::async(std::launch::async, [this, reply, answer] {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Reached when the destructor shuts the socket down before any client has come.
            if (client < 0) return std::string();
            std::string line;
            char c = 0;
            // Reads up to the line feed or until the client closes. Waiting for the end of the
            // stream alone would deadlock, as the client keeps the connection open for the reply.
            while (::recv(client, &c, 1, 0) == 1) {
                line.push_back(c);
                if (c == '\n') break;
            }
            if (answer) {
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            } else {
                // Hold the connection open without a word until the client gives up.
                char ignored;
                while (::recv(client, &ignored, 1, 0) > 0) {
                }
            }
            ::close(client);
            return line;
        });
    }
    // The shutdown wakes a thread still blocked in accept. Without it, destroying the future would
    // wait forever in a test whose client never connected.
    ~OneShotServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    bool listening() const { return listening_; }
    // Blocks until the thread has finished with its client. A future gives up its value once, so a
    // second call is not allowed.
    std::string received() { return received_.get(); }

  private:
    int fd_ = -1;
    bool listening_ = false;
    // Declared last and so destroyed first. The destructor of a future from std::async waits for
    // its thread, which keeps the other members alive while the thread may use them.
    std::future<std::string> received_;
};

class CoreClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
        // An empty string means the private network is in place. The fixed ports then cannot clash
        // with programs on the host.
        ASSERT_EQ(kelvra::testing::private_network_failure(), "");
        ASSERT_FALSE(dir_.path().empty());
    }
    std::string root() const { return dir_.path() + "/Kelvra-AI"; }
    std::string config_path() const { return root() + "/config/core.json"; }
    void write_token(const std::string& text) {
        kelvra::testing::write_file(root() + "/secrets/core.token", text);
    }
    // Starts from the default config and changes only the port, so a refusal can be blamed on the
    // port alone.
    std::string config_with_port(int port) {
        CoreConfig config = default_core_config(root());
        config.listenPort = static_cast<uint16_t>(port);
        return core_config_to_document(config);
    }

    // The variable below takes its value from this directory, so the order of the two members
    // matters.
    kelvra::testing::TempDir dir_;
    kelvra::testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path()};
};

TEST_F(CoreClientTest, FirstCallWritesTheDefaultsAndTheSecondReadsThem) {
    write_token(kToken);
    // Nothing listens, so the call has to fail. The folders and the config are still written,
    // because they are prepared before the connection is tried.
    auto result = core_call("core.health", nullptr);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("Core is unavailable: "));
    for (const char* folder : kDataFolders)
        EXPECT_TRUE(fs::is_directory(root() + "/" + folder)) << folder;
    const std::string written = kelvra::testing::read_file(config_path());
    EXPECT_EQ(written, core_config_to_document(default_core_config(root())));
    // Neither the staged copy nor a backup may be left behind after a first write.
    EXPECT_FALSE(fs::exists(config_path() + ".new"));
    EXPECT_FALSE(fs::exists(config_path() + ".bak"));

    auto again = prepare_client_config(default_env());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, default_core_config(root()));
    EXPECT_EQ(kelvra::testing::read_file(config_path()), written);
}

TEST_F(CoreClientTest, PendingStagedConfigIsMovedIntoPlaceAndUsed) {
    write_token(kToken);
    // Only the staged file exists, with a port other than the default. The call can reach the
    // server on 40001 only if that file was really adopted.
    kelvra::testing::write_file(config_path() + ".new", config_with_port(40001));
    OneShotServer server(R"({"id":"x","ok":true,"result":{"status":"READY"}})"
                         "\n",
                         40001);
    ASSERT_TRUE(server.listening());
    auto result = core_call("core.health", nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, json({{"status", "READY"}}));
    EXPECT_FALSE(fs::exists(config_path() + ".new"));
    EXPECT_EQ(kelvra::testing::read_file(config_path()), config_with_port(40001));
}

TEST_F(CoreClientTest, InvalidConfigFailsWithTheRuleAloneAndIsKept) {
    write_token(kToken);
    struct Case {
        std::string document;
        std::string expected;
    } cases[] = {
        {config_with_port(1023), "Core port must be unprivileged"},
        {"{}", "invalid Core config: "},
        {"not json", "invalid Core config: "},
    };
    for (const auto& c : cases) {
        kelvra::testing::write_file(config_path(), c.document);
        auto result = core_call("core.health", nullptr);
        ASSERT_FALSE(result);
        // An expected text that ends in a space is a prefix, followed by details of the parser;
        // any other must match in full.
        if (c.expected.back() == ' ') {
            EXPECT_THAT(result.error(), StartsWith(c.expected));
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
        // A bad config must stay as the user left it and not be replaced by the defaults.
        EXPECT_EQ(kelvra::testing::read_file(config_path()), c.document);
    }
}

TEST_F(CoreClientTest, TokenNeedsFortyEightBytesAfterTrimming) {
    // With its line feed the file has 48 bytes, so a length check made before trimming would
    // wrongly accept it.
    write_token(std::string(47, 'b') + "\n");
    auto result = core_call("core.health", nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Core token is invalid");

    fs::remove(root() + "/secrets/core.token");
    result = core_call("core.health", nullptr);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("cannot read Core token: "));

    // Exactly 48 characters remain once the white space at both ends is gone. The request is
    // inspected below to show that the trimmed token is what gets sent.
    write_token(" \n" + std::string(48, 'c') + "\t\n");
    OneShotServer server(R"({"id":"x","ok":true,"result":true})"
                         "\n");
    result = core_call("core.health", nullptr);
    ASSERT_TRUE(result) << result.error();
    const json request = json::parse(server.received());
    EXPECT_EQ(request["token"], std::string(48, 'c'));
}

TEST_F(CoreClientTest, NoCoreListeningIsUnavailable) {
    write_token(kToken);
    auto result = core_call("core.status", nullptr);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("Core is unavailable: Connection refused"));
}

TEST_F(CoreClientTest, RequestLineHasTheFieldsInOrder) {
    write_token(kToken);
    // The reply carries an ID the client did not send and is accepted all the same.
    OneShotServer server(R"({"id":"other","ok":true,"result":{"a":1}})"
                         "\n");
    // The parameters are given as z, a but go out as a, z, since nlohmann::json keeps object keys
    // sorted.
    auto result = core_call("config.update", json{{"z", 1}, {"a", nullptr}});
    ASSERT_TRUE(result) << result.error();
    const std::string line = server.received();
    // The ID starts with the client's process ID. What follows the second dash is not fixed, so
    // the test matches the text on either side of it.
    const std::string prefix = "{\"id\":\"client-" + std::to_string(::getpid()) + "-";
    EXPECT_THAT(line, StartsWith(prefix));
    EXPECT_THAT(line,
                HasSubstr("\",\"token\":\"" + kToken +
                          "\",\"method\":\"config.update\",\"params\":{\"a\":null,\"z\":1}}\n"));
    // The first line feed is also the last character, so the request is a single line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST_F(CoreClientTest, ResponsesAreReadStrictly) {
    write_token(kToken);
    // The key order, the ID and unknown keys do not matter, and the end of the stream may replace
    // the line feed. A null result counts as absent, so it gives an incomplete response. A
    // repeated key or anything behind the object makes the reply invalid.
    struct Case {
        const char* name;
        std::string reply;
        std::string expected;  // a result's JSON, or an error starting with '!'
    } cases[] = {
        {"result",
         R"({"id":"x","ok":true,"result":{"b":2}})"
         "\n",
         R"({"b":2})"},
        {"other id and extra keys",
         R"({"extra":1,"ok":true,"result":[1],"id":"q"})"
         "\n",
         "[1]"},
        {"no line feed", R"({"id":"x","ok":true,"result":3})", "3"},
        {"refusal",
         R"({"id":"x","ok":false,"error":{"code":"A","message":"b"}})"
         "\n",
         "!A: b"},
        {"null result",
         R"({"id":"x","ok":true,"result":null})"
         "\n",
         "!Core returned an incomplete response"},
        {"ok without result",
         R"({"id":"x","ok":true})"
         "\n",
         "!Core returned an incomplete response"},
        {"failure without error",
         R"({"id":"x","ok":false,"error":null})"
         "\n",
         "!Core returned an incomplete response"},
        {"failure with result",
         R"({"id":"x","ok":false,"result":1})"
         "\n",
         "!Core returned an incomplete response"},
        {"trailing characters",
         R"({"id":"x","ok":true,"result":1} x)"
         "\n",
         "!invalid Core response: "},
        {"two objects",
         R"({"id":"x","ok":true,"result":1}{})"
         "\n",
         "!invalid Core response: "},
        {"duplicate ok",
         R"({"id":"x","ok":true,"ok":true,"result":1})"
         "\n",
         "!invalid Core response: "},
        {"error lacks message",
         R"({"id":"x","ok":false,"error":{"code":"A"}})"
         "\n",
         "!invalid Core response: "},
        {"closed at once", "", "!invalid Core response: "},
        {"not utf-8", "{\"id\":\"\xff\",\"ok\":true,\"result\":1}\n",
         "!cannot read Core response: "},
    };
    for (const auto& c : cases) {
        // Each case gets its own server on the same port. SO_REUSEADDR lets it bind although
        // connections of the previous case may still be winding down.
        OneShotServer server(c.reply);
        ASSERT_TRUE(server.listening()) << c.name;
        auto result = core_call("core.health", nullptr);
        // The leading '!' is only a mark of this table and is cut off before comparing.
        if (c.expected[0] == '!') {
            ASSERT_FALSE(result) << c.name;
            if (c.expected.back() == ' ') {
                EXPECT_THAT(result.error(), StartsWith(c.expected.substr(1))) << c.name;
            } else {
                EXPECT_EQ(result.error(), c.expected.substr(1)) << c.name;
            }
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(*result, json::parse(c.expected)) << c.name;
        }
        // Waits until the server thread has closed its connection, so the case is finished before
        // the next one starts.
        server.received();
    }
}

TEST_F(CoreClientTest, ReplyLongerThanOneMebibyteIsCut) {
    write_token(kToken);
    // The 30 characters before the x's, the x's and the 3 at the end make 1,048,609 bytes. A cut
    // at 1,048,576 falls inside the string, so the JSON is unterminated and the parser rejects it.
    std::string reply =
        R"({"id":"x","ok":true,"result":")" + std::string(1024 * 1024, 'x') + "\"}\n";
    OneShotServer server(reply);
    auto result = core_call("core.health", nullptr);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("invalid Core response: "));
}

TEST_F(CoreClientTest, SilentCoreTimesOutReading) {
    write_token(kToken);
    // The server reads the request and then stays silent. It finishes once the client gives up and
    // closes its side.
    OneShotServer server("", kPort, /*answer=*/false);
    const auto started = std::chrono::steady_clock::now();
    auto result = core_call("core.health", nullptr);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith("cannot read Core response: "));
    // Proves that the client waited for its timeout and did not fail at once. There is no upper
    // bound, so a slow machine cannot break the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

TEST_F(CoreClientTest, FollowsThePortTheConfigNames) {
    write_token(kToken);
    kelvra::testing::write_file(config_path(), config_with_port(40002));
    {
        // The server listens only on the configured port, so a client that stayed with the default
        // would be refused.
        OneShotServer server(R"({"id":"x","ok":true,"result":"second"})"
                             "\n",
                             40002);
        auto result = core_call("core.health", nullptr);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, "second");
    }
}

TEST_F(CoreClientTest, AsyncCallAnswersLikeTheBlockingOne) {
    write_token(kToken);
    OneShotServer server(R"({"id":"x","ok":false,"error":{"code":"NOPE","message":"no"}})"
                         "\n");
    auto result = call_core_async("core.status", nullptr);
    ASSERT_FALSE(result);
    // A refusal is turned into the code, a colon and the message, just as in the blocking call.
    EXPECT_EQ(result.error(), "NOPE: no");
}

// The port is taken by a program of another user: the token must not reach it.
TEST_F(CoreClientTest, TokenIsNotSentToAnotherUsersServer) {
    KELVRA_SKIP_UNLESS_ROOT("run a server as another user");
    write_token(kToken);
    // The child uses "ready" to say that it is listening and "heard" to pass on every byte it
    // receives.
    int ready[2];
    int heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never returns into GoogleTest or runs the
    // fixture's cleanup on the shared directory.
    if (child == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(4);
        }
        // Sent only after listen has succeeded, so the parent cannot connect too early.
        [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
        const int client = ::accept(fd, nullptr, nullptr);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
            w = ::write(heard[1], buffer, static_cast<size_t>(n));
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char byte = 0;
    // If the child failed to set up, it has exited and the pipe is at its end. The read then
    // returns 0 and the test stops here instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    auto result = core_call("core.health", nullptr);
    ASSERT_FALSE(result);
    // The port is open and accepts connections, yet the client must report the Core as unavailable
    // because of who owns the server.
    EXPECT_THAT(result.error(), StartsWith("Core is unavailable: "));

    std::string received;
    char buffer[4096];
    ssize_t n;
    // Ends when the child exits and its write end closes. The parent's own copy had to be closed
    // earlier, or this read would never see the end. The child in turn exits only after a client
    // has connected and left.
    while ((n = ::read(heard[0], buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(received, "");
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(heard[0]);
}

// Lets the Core commit its own document while the client stages the defaults.
class CoreCommitsMeanwhile : public ForwardingEnv {
  public:
    CoreCommitsMeanwhile(std::string live, std::string document)
        : ForwardingEnv(default_env()), live_(std::move(live)), document_(std::move(document)) {}
    // Creating the ".new" file is the moment when the client has found no config and begins to
    // stage one. Writing the live file just before the open is passed on places the other writer
    // exactly in that gap.
    SysResult<int> open(const std::string& path, int flags, mode_t mode) override {
        if ((flags & O_CREAT) != 0 && path == live_ + ".new" && !fired_) {
            fired_ = true;
            kelvra::testing::write_file(live_, document_);
        }
        return ForwardingEnv::open(path, flags, mode);
    }

  private:
    std::string live_;
    std::string document_;
    // Limits the interference to the first staging attempt, so later opens go through unchanged.
    bool fired_ = false;
};

TEST_F(CoreClientTest, FirstRunKeepsTheConfigTheCoreWroteMeanwhile) {
    // The port differs from the default 39461, which shows whose document won.
    const std::string cores = config_with_port(39470);
    CoreCommitsMeanwhile env(config_path(), cores);
    auto config = prepare_client_config(env);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->listenPort, 39470);
    EXPECT_EQ(kelvra::testing::read_file(config_path()), cores);
    // A backup would mean that the client had replaced the live file, even if its content looked
    // right afterwards.
    EXPECT_FALSE(fs::exists(config_path() + ".bak"));
}

}  // namespace
}  // namespace kelvra::shell
