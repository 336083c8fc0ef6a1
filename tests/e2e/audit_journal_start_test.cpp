// The journal's limits through a real kelvra-ai-core: a flood of wrong
// tokens from another user cannot fill the journal, and a full journal is
// sealed by the next start instead of keeping the Core from starting.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "core/audit_journal.h"
#include "core/audit_journal_support.h"
#include "e2e/core_fixture_support.h"
#include "protocol/text.h"

namespace kelvra::testing {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using nlohmann::json;

std::string chain_of_bytes(uint64_t total) {
    return testing::make_chain_of_bytes(total);
}

uint64_t lines_in(const std::string& text) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

class AuditJournalStart : public CoreMethodTest {
  protected:
    void SetUp() override {
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
    }

    void write_journal(const std::string& content) {
        core_.write_file("audit/security-audit.jsonl", content);
    }

    // Stages and activates grant `id`, then revokes it: the owner's own
    // recorded actions. Answers the revocation's response.
    CoreResponse stage_activate_revoke(const std::string& id) {
        ok("guard.grant.stage", {{"grant",
                                  {{"schemaVersion", 1},
                                   {"grantId", id},
                                   {"root", workspace_},
                                   {"readablePaths", {"src"}},
                                   {"writablePaths", {"src"}},
                                   {"allowedCapabilities", {"repository.read"}}}}});
        CoreResponse activated = confirm_action("GRANT_ACTIVATE", id, 1);
        if (!activated.ok) return activated;
        return confirm_action("GRANT_REVOKE", id, 2);
    }

    CoreResponse confirm_action(const std::string& action, const std::string& id,
                                uint64_t revision) {
        CoreResponse created =
            core_.call("approval.challenge.create",
                       {{"action", action}, {"grantId", id}, {"expectedRevision", revision}});
        if (!created.ok) return created;
        const std::string challenge = (*created.result)["challengeId"];
        auto secret = core_.read_file("secrets/approval-bridge.key");
        auto mac = compute_confirmation_mac(trim_unicode(secret.value_or("")), challenge);
        return core_.call("approval.challenge.confirm",
                          {{"challengeId", challenge}, {"confirmationMac", mac.value_or("")}});
    }

    // The records after the first `skip` (only those are parsed: journals
    // here hold tens of thousands of lines).
    std::vector<json> records(std::size_t skip = 0,
                              const std::string& relative = "audit/security-audit.jsonl") const {
        std::vector<json> out;
        const std::string text = core_.read_file(relative).value_or("");
        std::size_t start = 0;
        for (std::size_t index = 0; start < text.size(); ++index) {
            const std::size_t end = text.find('\n', start);
            if (index >= skip) out.push_back(json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    uint64_t record_count(const std::string& relative = "audit/security-audit.jsonl") const {
        return lines_in(core_.read_file(relative).value_or(""));
    }
    json last_record(const std::string& relative) const {
        const std::string text = core_.read_file(relative).value_or("");
        return json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    }

    uint64_t journal_bytes() const {
        return fs::file_size(core_.path("audit/security-audit.jsonl"));
    }
};

// Sends `count` requests with a wrong token as the user nobody (as the
// test's own user when it is not root: a wrong token is refused and counts
// toward the reserve whoever sends it); answers how many were refused as
// UNAUTHORIZED (-1 when the child could not run).
int flood_as_nobody(CoreFixture& core, int count) {
    // Read before dropping privileges: the data folder is the owner's alone.
    const uint16_t port = core.port();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
        int refused = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const std::string request = R"({"id":"flood-)" + std::to_string(i) +
                                            R"(","token":")" + std::string(64, 'f') +
                                            R"(","method":"core.status","params":null})"
                                            "\n";
                (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                std::string reply;
                char buffer[512];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    reply.append(buffer, static_cast<std::size_t>(n));
                if (reply.find("\"UNAUTHORIZED\"") != std::string::npos) ++refused;
            }
            ::close(fd);
        }
        (void)!::write(pipe_fds[1], &refused, sizeof refused);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int refused = -1;
    if (::read(pipe_fds[0], &refused, sizeof refused) != sizeof refused) refused = -1;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return refused;
}

TEST_F(AuditJournalStart, AFloodOfWrongTokensLeavesTheOwnerRoomToRevokeAndRestart) {
    // After the start's own record the journal ends one byte short of the
    // owner's reserve: the flood's first refusal is journaled, and from then
    // on the reserve closes the journal to refusals.
    // The start's own record: its length depends only on its sequence.
    auto start_line_for = [](uint64_t sequence) {
        AuditRecord record;
        record.material.sequence = sequence;
        record.material.timestampUnix = static_cast<uint64_t>(std::time(nullptr));
        record.material.event =
            new_audit_event("AUDIT_CHAIN_VERIFIED", AuditDecision::kRecord, "CHAIN_VERIFIED");
        record.material.previousHash = kAuditZeroHash;
        record.recordHash = kAuditZeroHash;
        return audit_record_json(record).size() + 1;
    };
    const uint64_t target = kAuditMaxFileBytes - kAuditOwnerReserveBytes - 1;
    // Tens of thousands of records: guess the sequence's digits, check after.
    std::string prefix = chain_of_bytes(target - start_line_for(50000));
    const std::size_t start_line = start_line_for(lines_in(prefix) + 1);
    if (start_line != start_line_for(50000)) prefix = chain_of_bytes(target - start_line);
    write_journal(prefix);
    ASSERT_TRUE(core_.start());
    ASSERT_EQ(journal_bytes(), kAuditMaxFileBytes - kAuditOwnerReserveBytes - 1);
    const std::size_t before = record_count();

    constexpr int kFlood = 3000;
    const auto started = std::chrono::steady_clock::now();
    const int refused = flood_as_nobody(core_, kFlood);
    ASSERT_EQ(refused, kFlood);
    // The reserve is met by the first record due after the first one (at
    // most one a second), which the background recorder may write after
    // the refusal was answered: one more refusal in a later second makes
    // one due however fast the flood was, and the line is waited for.
    const std::time_t flood_ended = std::time(nullptr);
    while (std::time(nullptr) == flood_ended) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(flood_as_nobody(core_, 1), 1);
    const auto reserve_logged = [&] {
        for (const auto& line : core_.log_lines()) {
            if (line.find("\tAUDIT_RESERVE\t") != std::string::npos) return true;
        }
        return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!reserve_logged() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reserve_logged());
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();

    const auto after_flood = records(before);
    uint64_t stood_for = 0;
    std::size_t denied = 0;
    for (std::size_t i = 0; i < after_flood.size(); ++i) {
        ASSERT_EQ(after_flood[i]["eventType"], "AUTH_DENIED");
        ++denied;
        const std::string op = after_flood[i]["operationId"];
        const auto mark = op.find(":refusals-");
        stood_for += mark == std::string::npos ? 1 : std::stoull(op.substr(mark + 10));
    }
    EXPECT_EQ(denied, 1u) << "the first refusal is journaled, none inside the reserve";
    EXPECT_EQ(stood_for, 1u);
    EXPECT_LE(denied, static_cast<std::size_t>(seconds) + 1);

    // The owner's own actions still fit, and the Core starts again.
    CoreResponse revoked = stage_activate_revoke("g1");
    ASSERT_TRUE(revoked.ok) << (revoked.error ? revoked.error->message : "activation failed");
    EXPECT_EQ((*revoked.result)["state"], "REVOKED");
    ASSERT_TRUE(core_.stop());
    // The log, like the journal outside its reserve, has at most a line a
    // second; with the clean stop's line they stand for every refusal.
    const LoggedRefusals logged = logged_refusals(core_.log_lines());
    EXPECT_EQ(logged.refusals, static_cast<uint64_t>(kFlood) + 1);
    EXPECT_LE(logged.lines, static_cast<std::size_t>(seconds) + 3);
    ASSERT_TRUE(core_.start());
    EXPECT_EQ(ok("guard.grant.get", {{"grantId", "g1"}})["state"], "REVOKED");
    EXPECT_TRUE(core_.stop());
}

// A journal that fills during a run refuses the owner's action as before;
// the next start seals it, keeps it whole beside the new journal, and the
// action goes through.
TEST_F(AuditJournalStart, AFullJournalIsSealedByTheNextStart) {
    // Room for the start's own record and little more.
    const std::string old = chain_of_bytes(kAuditMaxFileBytes - 700);
    write_journal(old);
    const uint64_t old_records = record_count();
    const std::string old_head = last_record("audit/security-audit.jsonl")["recordHash"];
    ASSERT_TRUE(core_.start());
    CoreResponse refused = stage_activate_revoke("g1");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error->code, "AUDIT_WRITE_FAILED");
    EXPECT_EQ(refused.error->message, "audit journal reached the 32 MiB safety limit");
    const std::string full = core_.read_file("audit/security-audit.jsonl").value_or("");
    const uint64_t full_records = old_records + 1;  // the start's own record
    ASSERT_TRUE(core_.stop());

    ASSERT_TRUE(core_.start());
    const std::string sealed = "audit/security-audit.1-" + std::to_string(full_records) + ".jsonl";
    EXPECT_EQ(core_.read_file(sealed), full) << "sealed whole, never deleted";
    auto live = records();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0]["eventType"], "AUDIT_CHAIN_VERIFIED");
    EXPECT_EQ(live[0]["sequence"], full_records + 1);
    EXPECT_EQ(live[0]["previousHash"], last_record(sealed)["recordHash"]);
    EXPECT_EQ(records(old_records - 1, sealed)[0]["recordHash"], old_head);
    const json status = ok("audit.status");
    EXPECT_EQ(status["records"], 1);
    EXPECT_EQ(status["headHash"], live[0]["recordHash"]);
    bool logged = false;
    for (const auto& line : core_.log_lines())
        if (line.find("\tAUDIT_SEALED\t") != std::string::npos) logged = true;
    EXPECT_TRUE(logged);

    // The owner's action now fits, and later starts verify the link.
    CoreResponse revoked = confirm_action("GRANT_ACTIVATE", "g1", 1);
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    revoked = confirm_action("GRANT_REVOKE", "g1", 2);
    ASSERT_TRUE(revoked.ok) << revoked.error->message;
    ASSERT_TRUE(core_.stop());
    ASSERT_TRUE(core_.start());
    ASSERT_TRUE(core_.stop());

    // A changed sealed head breaks the link, and the start says which file.
    std::string tampered = core_.read_file(sealed).value_or("");
    const auto pos = tampered.rfind("\"timestampUnix\":") + 16;
    tampered[pos] = tampered[pos] == '1' ? '2' : '1';
    core_.write_file(sealed, tampered);
    const ProgramRun run = core_.run({});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Kelvra AI Core error: sealed audit journal " + core_.path(sealed) +
                           " is damaged: audit record hash mismatch\n");
}

}  // namespace
}  // namespace kelvra::testing
