// Many clients at once, and a client that trickles its request.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "core_fixture_support.h"
#include "protocol/socket_io.h"

namespace kelvra::test {
namespace {

using nlohmann::json;

TEST(CoreLoad, ParallelClientsKeepTheJournalGapless) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    const std::string token = core.token();
    constexpr int kClients = 200;
    const char* methods[] = {"core.health", "core.status", "config.get", "audit.status",
                             "resource.admitDisk"};
    std::atomic<int> answered_ok{0};
    std::atomic<int> recorded{0};
    std::atomic<int> wrong_answers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // Every third client makes a request that is recorded before it
            // is answered: an invalid guard request.
            const bool recording = i % 3 == 0;
            const std::string id = "load-" + std::to_string(i);
            const CoreResponse r =
                recording ? core.call_with_token(token, "guard.evaluate", json::object(), id)
                          : core.call_with_token(token, methods[i % 5], nullptr, id);
            if (r.id != id) {
                ++wrong_answers;
            } else if (recording && r.error && r.error->code == "INVALID_GUARD_REQUEST") {
                ++recorded;
            } else if (!recording && r.ok) {
                ++answered_ok;
            } else {
                ++wrong_answers;
            }
        });
    }
    for (auto& client : clients) client.join();
    const int expected_refusals = (kClients + 2) / 3;
    EXPECT_EQ(wrong_answers.load(), 0);
    EXPECT_EQ(recorded.load(), expected_refusals);
    EXPECT_EQ(answered_ok.load(), kClients - expected_refusals);

    const CoreResponse audit = core.call("audit.status");
    ASSERT_TRUE(audit.ok);
    EXPECT_EQ(audit.result->at("records").get<int>(), 1 + expected_refusals);

    // Sequence numbers run 1..n without a gap and each record names the one before.
    std::stringstream journal(core.read_file("audit/security-audit.jsonl").value_or(""));
    uint64_t expected_sequence = 1;
    std::string previous(64, '0');
    for (std::string line; std::getline(journal, line); ++expected_sequence) {
        const json record = json::parse(line);
        EXPECT_EQ(record["sequence"].get<uint64_t>(), expected_sequence);
        EXPECT_EQ(record["previousHash"], previous);
        previous = record["recordHash"].get<std::string>();
    }
    EXPECT_EQ(expected_sequence - 1, static_cast<uint64_t>(1 + expected_refusals));
    EXPECT_EQ(audit.result->at("headHash"), previous);

    // The next start verifies the whole chain again.
    ASSERT_TRUE(core.stop());
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.call("audit.status").result->at("records").get<int>(), 2 + expected_refusals);
    EXPECT_TRUE(core.stop());
}

TEST(CoreLoad, TricklingClientDoesNotHoldUpOthers) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    auto address = parse_socket_address("127.0.0.1:" + std::to_string(core.port()));
    ASSERT_TRUE(address);
    auto slow = connect_with_timeout(*address, std::chrono::milliseconds(2000));
    ASSERT_TRUE(slow);
    // One byte now; a trickling client would send the next within the 4 s
    // read timeout, so the Core must keep waiting for it.
    const std::string request = R"({"id":"slow","token":")" + core.token() +
                                R"(","method":"core.health"})"
                                "\n";
    ASSERT_TRUE(send_all(slow->get(), request.substr(0, 1)));

    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(core.call("core.health").ok);
        ASSERT_TRUE(core.call("config.get").ok);
    }
    // Had the others waited behind the slow client, it would have been timed
    // out (and answered) first; it is still waiting, unanswered.
    char probe;
    EXPECT_EQ(::recv(slow->get(), &probe, 1, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    ASSERT_TRUE(send_all(slow->get(), request.substr(1)));
    set_io_timeouts(slow->get(), std::chrono::milliseconds(10000));
    auto reply = read_line(slow->get(), 1 << 20);
    ASSERT_TRUE(reply);
    const CoreResponse answered = parse_reply(*reply);
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.id, "slow");
    slow->reset();
    EXPECT_TRUE(core.stop());
}

}  // namespace
}  // namespace kelvra::test
