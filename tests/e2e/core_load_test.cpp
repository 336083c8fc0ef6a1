// Many clients at once; hundreds of slow and silent connections; the bound
// of open connections.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/connection_loop.h"
#include "core_fixture_support.h"
#include "protocol/socket_io.h"

namespace kelvra::testing {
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

// Connections to the Core that never finish their request line: each is sent
// a blank at once and then every half second, so no single wait of the Core
// runs out (only the whole line's 30 s deadline would). Silent ones are sent
// nothing at all.
class SlowConnections {
  public:
    SlowConnections(uint16_t port, int trickling, int silent)
        : trickling_(static_cast<std::size_t>(trickling)) {
        auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
        if (!address) return;
        // The trickle runs while the rest connect: on a busy machine opening
        // them all can take longer than one wait of the Core, and the first
        // ones must not run out meanwhile.
        trickler_ = std::thread([this] {
            // Bounded: far past any deadline of the Core, it stops by itself.
            for (int round = 0; round < 240 && !stop_.load(); ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                const std::size_t ready = ready_.load(std::memory_order_acquire);
                for (std::size_t i = 0; i < ready; ++i) {
                    (void)::send(trickling_[i].get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        });
        for (int i = 0; i < trickling + silent; ++i) {
            auto fd = connect_with_timeout(*address, std::chrono::milliseconds(15000));
            if (!fd) return;
            if (i < trickling) {
                if (!send_all(fd->get(), " ")) return;
                trickling_[static_cast<std::size_t>(i)] = std::move(*fd);
                ready_.store(static_cast<std::size_t>(i) + 1, std::memory_order_release);
            } else {
                silent_.push_back(std::move(*fd));
            }
        }
        opened_ = true;
    }
    ~SlowConnections() { stop(); }
    void stop() {
        stop_.store(true);
        if (trickler_.joinable()) trickler_.join();
    }
    bool opened() const { return opened_; }
    const std::vector<UniqueFd>& trickling() const { return trickling_; }
    const std::vector<UniqueFd>& silent() const { return silent_; }

  private:
    // Sized up front: the trickler reads the first `ready_` while the rest
    // are filled in.
    std::vector<UniqueFd> trickling_;
    std::atomic<std::size_t> ready_{0};
    std::vector<UniqueFd> silent_;
    bool opened_ = false;
    std::atomic<bool> stop_{false};
    std::thread trickler_;
};

// Nothing has arrived on `fd` and it is still open (no answer, no close).
bool still_waiting(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The threads of process `pid` now.
int thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// The owner's calls are answered while hundreds of connections trickle or
// stay silent, and a connection that waits for its line costs no thread. A
// Core that gave each of them a thread would answer the owner only after the
// trickling ones reached their 30 s deadline, and answer them first.
TEST(CoreLoad, SlowAndSilentConnectionsDoNotHoldUpTheOwner) {
    constexpr int kTrickling = 300;
    constexpr int kSilent = 300;
    ASSERT_TRUE(allow_descriptors(2 * (kTrickling + kSilent) + 256));
    CoreFixture core;
    ASSERT_TRUE(core.start());
    SlowConnections slow(core.port(), kTrickling, kSilent);
    ASSERT_TRUE(slow.opened());

    for (int i = 0; i < 25; ++i) {
        const std::string id = "owner-" + std::to_string(i);
        const CoreResponse config = core.call_with_token(core.token(), "config.get", nullptr, id);
        ASSERT_TRUE(config.ok) << id;
        EXPECT_EQ(config.id, id);
        EXPECT_EQ(config.result->at("listenPort").get<uint16_t>(), core.port());
        const CoreResponse health = core.call("core.health");
        ASSERT_TRUE(health.ok);
        EXPECT_EQ(health.result->at("pid").get<pid_t>(), core.pid());
    }
    EXPECT_LT(thread_count(core.pid()), kTrickling / 4) << "a waiting connection holds no thread";
    for (const UniqueFd& fd : slow.trickling()) {
        ASSERT_TRUE(still_waiting(fd.get())) << "a trickling connection was answered first";
    }

    // Each silent one is answered "READ_FAILED" once its wait ran out.
    for (const UniqueFd& fd : slow.silent()) {
        set_io_timeouts(fd.get(), std::chrono::milliseconds(60000));
        auto reply = read_line(fd.get(), 1 << 20);
        ASSERT_TRUE(reply);
        const CoreResponse answered = parse_reply(*reply);
        ASSERT_TRUE(answered.error);
        EXPECT_EQ(answered.error->code, "READ_FAILED");
        EXPECT_EQ(answered.id, "unknown");
    }
    // Each trickling one was gathered all along: its line, finished now, is
    // answered as its own.
    slow.stop();
    for (std::size_t i = 0; i < slow.trickling().size(); ++i) {
        const int fd = slow.trickling()[i].get();
        const std::string id = "slow-" + std::to_string(i);
        ASSERT_TRUE(send_all(fd, R"({"id":")" + id + R"(","token":")" + core.token() +
                                     R"(","method":"core.health"})"
                                     "\n"));
        set_io_timeouts(fd, std::chrono::milliseconds(60000));
        auto reply = read_line(fd, 1 << 20);
        ASSERT_TRUE(reply);
        const CoreResponse answered = parse_reply(*reply);
        EXPECT_TRUE(answered.ok) << *reply;
        EXPECT_EQ(answered.id, id);
    }
    EXPECT_TRUE(core.stop());
}

// Past the bound of open connections, a new one still gets in: the
// connection that has waited longest for its line is closed unanswered.
TEST(CoreLoad, PastTheConnectionBoundTheLongestWaitingIsClosed) {
    const int bound = static_cast<int>(kMaxOpenConnections);
    // The Core inherits this limit; with less it would lower its bound.
    if (!allow_descriptors(2 * kMaxOpenConnections + kReservedDescriptors + 256)) {
        GTEST_SKIP() << "the descriptor limit is too low for " << bound << " connections";
    }
    CoreFixture core;
    ASSERT_TRUE(core.start());
    SlowConnections held(core.port(), bound, 0);
    ASSERT_TRUE(held.opened());
    const auto& fds = held.trickling();

    // The owner's connection makes one too many: the oldest goes. Connections
    // an accepting thread took in but has not handed to the loop yet are not
    // among the open ones, so on a busy machine the owner's first calls may
    // still find room; once all are placed, the next one finds the bound
    // full. A Core that never closes one answers the oldest at its whole
    // line's deadline instead, which ends this loop too.
    const int oldest = fds.front().get();
    bool closed = false;
    for (bool settled = false; !settled;) {
        ASSERT_TRUE(core.call("core.health").ok);
        pollfd front{oldest, POLLIN, 0};
        if (::poll(&front, 1, 0) <= 0) continue;
        char byte;
        closed = ::recv(oldest, &byte, 1, MSG_DONTWAIT) <= 0;
        settled = true;
    }
    EXPECT_TRUE(closed) << "closed without an answer";
    // Only that one: each owner's connection, closed, left room for the next.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(core.call("core.health").ok);
    for (std::size_t i = 1; i < fds.size(); ++i) {
        ASSERT_TRUE(still_waiting(fds[i].get())) << "connection " << i;
    }
    held.stop();
    EXPECT_TRUE(core.stop());
}

// A flood of wrong tokens writes at most a log line a second, each with the
// count it stands for; the clean stop writes the count not logged yet.
TEST(CoreLoad, RefusedTokensAreLoggedOnceASecondWithTheirCount) {
    CoreFixture core;
    ASSERT_TRUE(core.start());
    constexpr int kRefusals = 2000;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefusals; ++i) {
        const CoreResponse denied = core.call_with_token("wrong", "core.status");
        ASSERT_TRUE(denied.error);
        ASSERT_EQ(denied.error->code, "UNAUTHORIZED");
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    ASSERT_TRUE(core.stop());
    const LoggedRefusals logged = logged_refusals(core.log_lines());
    EXPECT_EQ(logged.refusals, static_cast<uint64_t>(kRefusals));
    // The seconds the flood touched, and the stop's line.
    EXPECT_LE(logged.lines, static_cast<std::size_t>(seconds) + 3);
}

}  // namespace
}  // namespace kelvra::testing
