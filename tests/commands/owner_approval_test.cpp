// The owner approval flows against a real Core: with a scripted owner, and
// end to end with the real dialog on a virtual display answered by xdotool.

#include "shell/owner_approval.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "approval/confirmation_mac.h"
#include "commands/core_start_support.h"
#include "commands/test_support.h"
#include "common/needs_root.h"
#include "protocol/socket_io.h"
#include "protocol/wire_protocol.h"
#include "shell/command_table.h"
#include "shell/core_client.h"
#include "shell/core_launcher.h"
#include "shell/desktop_commands.h"
#include "shell/platform/owner_dialog.h"
#include "shell/process_flags.h"

// Handed to posix_spawnp below so that the display server inherits this process's environment.
// POSIX leaves the declaration to the program.
extern char** environ;

namespace kelvra::shell {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Registers the desktop commands once per process, on first use, and shares the table between
// tests. It is never deleted, so no destructor runs for it at exit.
CommandTable& approval_table() {
    static CommandTable* table = [] {
        auto* t = new CommandTable();
        register_desktop_commands(*t);
        return t;
    }();
    return *table;
}

// Starts the command and runs the main loop (where dialogs live) until it answers.
CommandReply invoke(const std::string& name, const json& args) {
    // Shared with the callback, because on a time-out this function returns while the command may
    // still be running. A late answer then writes to memory that still exists.
    auto reply = std::make_shared<std::optional<CommandReply>>();
    approval_table().dispatch(name, json::parse(args.dump()),
                              [reply](CommandReply answer) { *reply = std::move(answer); });
    // The loop has to run on this thread: blocking here instead would keep the dialog, and work
    // posted to the main loop, from ever being handled.
    if (!kelvra::testing::pump_main_loop_until([&] { return reply->has_value(); })) {
        ADD_FAILURE() << name << " never answered";
        // The failure is already recorded. The error value also makes the caller's
        // ASSERT_TRUE(reply) stop before it reads a result.
        return std::unexpected(name + " never answered");
    }
    // Two steps of indirection, the shared pointer and then the optional, which has a value once
    // the pump reports success.
    return std::move(**reply);
}

// The reply must be a success, since reading the value of an error is undefined. Callers assert
// that first.
json value_of(const CommandReply& reply) {
    return json::parse(reply->dump());
}

std::string upper_hex(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The flows ask from a worker thread, so the prompt appends under the mutex. Tests read the list
// without it, after the command has answered and the asking is over.
struct PromptLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> asked;
};

class OwnerApprovalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
        ASSERT_EQ(kelvra::testing::private_network_failure(), "");
        ASSERT_FALSE(dir_.path().empty());
        // The flag belongs to the whole process. Clearing it before the launch keeps a stop
        // request from an earlier test from affecting this Core.
        CORE_STOP_REQUESTED.exchange(false);
        auto started = kelvra::testing::start_core_patiently([] { return run_core_start(); });
        ASSERT_TRUE(started) << started.error();
        // Grants use this directory as their root and the checkpoint tests write into it, so it
        // has to exist before a test body runs.
        fs::create_directories(workspace());
    }

    // The test framework also calls this after a skipped or failed SetUp. The Core is stopped
    // here, before the members are destroyed and the temporary directory goes away.
    void TearDown() override {
        // Removes the scripted owner. The dialog tests depend on this, as they install no prompt
        // and need the real dialog to appear.
        set_owner_prompt_for_testing(nullptr);
        kelvra::testing::stop_launched_cores();
    }

    // Lies under the directory that LOCALAPPDATA names, so the desktop code and these tests look
    // at the same files.
    std::string root() const { return dir_.path() + "/Kelvra-AI"; }
    std::string workspace() const { return dir_.path() + "/workspace"; }

    json stage_grant(const std::string& grant_id) {
        auto staged =
            core_call("guard.grant.stage", json{{"grant",
                                                 {{"schemaVersion", 1},
                                                  {"grantId", grant_id},
                                                  {"root", workspace()},
                                                  {"readablePaths", {"."}},
                                                  {"allowedCapabilities", {"repository.read"}}}}});
        // An EXPECT, because the framework's fatal assertions work only in functions that return
        // void. A failure gives the caller a null JSON.
        EXPECT_TRUE(staged) << staged.error();
        return staged ? *staged : json();
    }

    // Asks the Core for the stored grant, so a test can check what really changed and not just
    // what the command reported.
    json grant(const std::string& grant_id) {
        auto found = core_call("guard.grant.get", json{{"grantId", grant_id}});
        EXPECT_TRUE(found) << found.error();
        return found ? *found : json();
    }

    std::size_t pending_challenges() {
        auto status = core_call("approval.status", nullptr);
        EXPECT_TRUE(status) << status.error();
        if (!status) return 0;
        // The first of these keys that is present decides, and its value may be a list or a
        // number: an array of two challenges and a plain 2 both give 2.
        for (const char* key : {"pendingCount", "pendingChallenges", "pending"}) {
            if (status->contains(key)) {
                const json& v = (*status)[key];
                return v.is_array() ? v.size() : v.get<std::size_t>();
            }
        }
        ADD_FAILURE() << "approval.status has no pending count: " << *status;
        // Zero is also what most callers hope for, but the recorded failure keeps it from passing
        // as a good result.
        return 0;
    }

    // The owner answers `yes` and every question is logged.
    std::shared_ptr<PromptLog> owner_answers(bool yes) {
        // Each call starts an empty log and replaces the earlier prompt. A test that calls this
        // again can therefore count the new questions alone, while the old log stops growing.
        auto log = std::make_shared<PromptLog>();
        set_owner_prompt_for_testing(
            [log, yes](const std::string& caption, const std::string& text) {
                std::lock_guard lock(log->mutex);
                log->asked.emplace_back(caption, text);
                return yes;
            });
        return log;
    }

    // An active grant over the workspace, a task asking to read and write,
    // and a checkpoint of one file that was edited afterwards.
    std::string checkpoint_then_edit() {
        // The revisions form a chain. The staged grant is at revision 1, which the challenge
        // expects; activation moves it to 2, which the task names; the new task starts at 1, which
        // the checkpoint expects. A step added in between would shift the numbers after it.
        auto staged =
            core_call("guard.grant.stage",
                      json{{"grant",
                            {{"schemaVersion", 1},
                             {"grantId", "g-restore"},
                             {"root", workspace()},
                             {"readablePaths", {"."}},
                             {"writablePaths", {"."}},
                             {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
        EXPECT_TRUE(staged) << staged.error();
        auto challenge = core_call(
            "approval.challenge.create",
            json{{"action", "GRANT_ACTIVATE"}, {"grantId", "g-restore"}, {"expectedRevision", 1}});
        EXPECT_TRUE(challenge) << challenge.error();
        const std::string id = (*challenge)["challengeId"];
        // Signs the challenge directly instead of going through the owner command, so this setup
        // asks no question and opens no dialog.
        auto mac = sign_owner_approval(id);
        EXPECT_TRUE(mac) << mac.error();
        auto confirmed = core_call("approval.challenge.confirm",
                                   json{{"challengeId", id}, {"confirmationMac", *mac}});
        EXPECT_TRUE(confirmed) << confirmed.error();
        auto task =
            core_call("task.create",
                      json{{"task",
                            {{"taskId", "t-restore"},
                             {"title", "Restore"},
                             {"objective", "Put a file back"},
                             {"grantId", "g-restore"},
                             {"grantRevision", 2},
                             {"requestedCapabilities", {"repository.read", "repository.write"}}}}});
        EXPECT_TRUE(task) << task.error();
        // Has to be written before the checkpoint is taken, as this is the content a restore must
        // bring back.
        kelvra::testing::write_file(workspace() + "/notes.txt", "as it was\n");
        auto created = core_call(
            "checkpoint.create",
            json{{"taskId", "t-restore"}, {"expectedTaskRevision", 1}, {"paths", {"notes.txt"}}});
        EXPECT_TRUE(created) << created.error();
        // The edit makes the outcomes distinguishable: "as it was" means the restore ran, "edited
        // later" means nothing was written.
        kelvra::testing::write_file(workspace() + "/notes.txt", "edited later\n");
        // An empty identifier signals failure here, on top of the failure already recorded.
        return created ? (*created)["checkpoint"]["checkpointId"].get<std::string>() : "";
    }

    // Reads the bytes unchanged up to the end of the file. A missing file reads as an empty
    // string, which matches neither expected content.
    std::string notes() const {
        std::ifstream in(workspace() + "/notes.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Must stay above local_app_data_, whose initialiser uses its path. Destruction runs the other
    // way round, so the directory outlives the variable that points to it.
    kelvra::testing::TempDir dir_;
    kelvra::testing::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path()};
};

TEST_F(OwnerApprovalTest, YesActivatesTheGrantWithARealMac) {
    const json staged = stage_grant("g-activate");
    auto log = owner_answers(true);
    auto reply = invoke("owner_activate_grant", {{"grantId", "g-activate"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(value_of(reply)["state"], "ACTIVE");
    // The reply and the Core's own record are checked separately, since the reply alone would not
    // prove that the change was stored.
    EXPECT_EQ(grant("g-activate")["state"], "ACTIVE");
    ASSERT_EQ(log->asked.size(), 1u);
    EXPECT_EQ(log->asked[0].first, "Kelvra AI X \u2014 Approvazione proprietario");
    // The revision shown is the one from staging, before activation, so the owner sees exactly
    // what is being approved.
    EXPECT_EQ(
        log->asked[0].second,
        "ATTIVARE questo workspace grant?\n\nGrant: g-activate\nRevisione: " +
            std::to_string(staged["revision"].get<std::uint64_t>()) +
            "\n\nConfermare solo se questa modifica di autorizzazione \u00e8 realmente voluta.");
    EXPECT_EQ(pending_challenges(), 0u);

    // And the owner can take it back.
    auto revoke_log = owner_answers(true);
    auto revoked = invoke("owner_revoke_grant", {{"grantId", "g-activate"}});
    ASSERT_TRUE(revoked) << revoked.error();
    EXPECT_EQ(value_of(revoked)["state"], "REVOKED");
    ASSERT_EQ(revoke_log->asked.size(), 1u);
    EXPECT_THAT(revoke_log->asked[0].second,
                StartsWith("REVOCARE questo workspace grant?\n\nGrant: g-activate\n"));
}

TEST_F(OwnerApprovalTest, NoCancelsTheChallengeAndChangesNothing) {
    stage_grant("g-decline");
    auto log = owner_answers(false);
    auto reply = invoke("owner_activate_grant", {{"grantId", "g-decline"}});
    ASSERT_TRUE(reply) << reply.error();
    // The whole reply is compared as text: a refusal counts as a successful command with these two
    // fields, not as an error.
    EXPECT_EQ(reply->dump(), R"({"approved":false,"cancelled":true})");
    EXPECT_EQ(grant("g-decline")["state"], "PENDING");
    // Zero shows that the challenge was withdrawn at once and not left to expire.
    EXPECT_EQ(pending_challenges(), 0u);
}

TEST_F(OwnerApprovalTest, UnknownGrantFailsBeforeAnyQuestion) {
    auto log = owner_answers(true);
    auto reply = invoke("owner_activate_grant", {{"grantId", "nope"}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "GRANT_NOT_FOUND: workspace grant was not found");
    // The scripted owner would have said yes, so an empty log proves that the refusal came before
    // the question.
    EXPECT_TRUE(log->asked.empty());
}

TEST_F(OwnerApprovalTest, ActiveGrantCannotBeActivatedAgain) {
    stage_grant("g-twice");
    owner_answers(true);
    ASSERT_TRUE(invoke("owner_activate_grant", {{"grantId", "g-twice"}}));
    // A fresh log, so the question from the first activation is not counted against the second
    // attempt.
    auto log = owner_answers(true);
    auto again = invoke("owner_activate_grant", {{"grantId", "g-twice"}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "GRANT_NOT_PENDING: only a pending grant can be activated");
    EXPECT_TRUE(log->asked.empty());
}

TEST_F(OwnerApprovalTest, MalformedBridgeSecretFailsAfterYes) {
    const std::string path = root() + "/secrets/approval-bridge.key";
    const std::string good = kelvra::testing::read_file(path);
    // The cases below are made from this text, so its length is checked first: the short one is 63
    // characters, one fewer than a valid secret.
    ASSERT_EQ(good.size(), 64u);
    struct Case {
        const char* grant_id;
        std::string content;
    } cases[] = {
        {"g-secret-upper", upper_hex(good)},
        {"g-secret-short", good.substr(0, 63)},
    };
    for (const auto& c : cases) {
        stage_grant(c.grant_id);
        // Replaced while the Core is running. The desktop picks up the file's content when it
        // signs, so no restart is needed, and staging the next grant works even with the bad
        // content in place.
        kelvra::testing::write_file(path, c.content);
        auto log = owner_answers(true);
        auto reply = invoke("owner_activate_grant", {{"grantId", c.grant_id}});
        ASSERT_FALSE(reply) << c.grant_id;
        EXPECT_EQ(reply.error(), "approval bridge secret is invalid") << c.grant_id;
        // One question was asked, so the bad secret comes to light only after the owner agreed.
        EXPECT_EQ(log->asked.size(), 1u);
        EXPECT_EQ(grant(c.grant_id)["state"], "PENDING");
    }
    // The challenges are left to expire in the Core.
    EXPECT_EQ(pending_challenges(), 2u);

    // A trailing line feed is accepted.
    stage_grant("g-secret-lf");
    kelvra::testing::write_file(path, good + "\n");
    owner_answers(true);
    auto reply = invoke("owner_activate_grant", {{"grantId", "g-secret-lf"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(value_of(reply)["state"], "ACTIVE");
}

TEST_F(OwnerApprovalTest, RestoreOfAnUnknownCheckpointAnswersTheCoresRefusal) {
    auto log = owner_answers(true);
    auto reply = invoke("owner_restore_checkpoint", {{"checkpointId", "cp-missing"}});
    ASSERT_FALSE(reply);
    // Checks just the form, a code in capitals, a colon and a text, so the test does not depend on
    // which refusal the Core chooses. The pattern has to cover the whole error.
    EXPECT_THAT(reply.error(), ::testing::MatchesRegex("[A-Z_]+: .+"));
    EXPECT_TRUE(log->asked.empty());
}

// Stands between the desktop and the real Core and holds back the answer to
// a restore's confirmation until the usual read time-out has passed.
class SlowConfirmationRelay {
  public:
    explicit SlowConfirmationRelay(uint16_t core_port) : core_port_(core_port) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 is left in the address, so the system picks a free port and getsockname then
        // reports which one.
        socklen_t size = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "relay cannot listen";
            // Leaves port_ at 0 and no thread running. The test checks for that 0, and the
            // destructor skips the join.
            return;
        }
        port_ = ntohs(address.sin_port);
        // Started last, once the port and the listening socket are ready for the loop to use.
        worker_ = std::thread([this] { run(); });
    }
    // The shutdown makes a blocked accept return with an error, which ends the loop. Without it
    // the join would wait for ever for another client.
    ~SlowConfirmationRelay() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (worker_.joinable()) worker_.join();
    }
    uint16_t port() const { return port_; }
    bool held_back() const { return held_back_.load(); }

  private:
    // Serves one client at a time, with one request line and one reply line each. While an answer
    // is held back, further clients wait in the listen queue.
    void run() {
        for (;;) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) return;
            auto line = read_line(client.get(), kMaxWireLineBytes);
            // Leaving the round closes the sockets through UniqueFd, so the client sees a closed
            // connection and does not wait for an answer.
            if (!line) continue;
            UniqueFd core(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(core_port_);
            if (::connect(core.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                continue;
            }
            if (!send_all(core.get(), *line)) continue;
            auto reply = read_line(core.get(), kMaxWireLineBytes);
            if (!reply) continue;
            // By now the Core has already answered, so the restore is done and just the news of it
            // is late. That is the situation under test: a client that gave up would report a
            // failure for files that were in fact restored.
            if (line->find("approval.challenge.confirm") != std::string::npos) {
                // Past the usual read time-out on purpose.
                std::this_thread::sleep_for(kCoreIoTimeout + std::chrono::seconds(2));
                // Set before the reply is passed on, so the test is sure to see it once the
                // command has answered.
                held_back_.store(true);
            }
            (void)send_all(client.get(), *reply);
        }
    }

    uint16_t core_port_;
    uint16_t port_ = 0;
    UniqueFd listener_;
    // Atomic because the worker sets it while the test thread reads it.
    std::atomic<bool> held_back_{false};
    std::thread worker_;
};

TEST_F(OwnerApprovalTest, ARestoreConfirmedSlowerThanTheUsualTimeOutAnswersTheCoresOutcome) {
    // Done before the port is switched, so the setup talks to the Core directly and its own
    // confirmation is not slowed down.
    const std::string checkpoint = checkpoint_then_edit();
    auto config = prepare_client_config(default_env());
    ASSERT_TRUE(config) << config.error();
    // A copy of the settings, needed for the port the relay connects to and for putting the file
    // back afterwards.
    const CoreConfig real = *config;
    SlowConfirmationRelay relay(real.listenPort);
    ASSERT_NE(relay.port(), 0);
    config->listenPort = relay.port();
    // From here on, commands that read the saved port reach the relay instead of the Core.
    ASSERT_TRUE(save_core_config(*config, default_env()));
    owner_answers(true);
    auto reply = invoke("owner_restore_checkpoint", {{"checkpointId", checkpoint}});
    // Put back before the reply is asserted, because a failed assertion leaves the test at once
    // and the file would go on pointing to the relay.
    ASSERT_TRUE(save_core_config(real, default_env()));
    ASSERT_TRUE(reply) << reply.error();
    // Without this check the test could also pass if the command had bypassed the relay.
    EXPECT_TRUE(relay.held_back());
    const json result = value_of(reply);
    EXPECT_EQ(result["restore"]["sourceCheckpointId"], checkpoint);
    EXPECT_EQ(result["restore"]["rolledBack"], false);
    EXPECT_EQ(notes(), "as it was\n");
}

// Checks the text alone, so it needs no fixture, Core or display.
TEST(OwnerApprovalTexts, RestoreDialogText) {
    EXPECT_EQ(
        restore_dialog_text("cp-1", 7),
        "RIPRISTINARE i file dal checkpoint?\n\nCheckpoint: cp-1\nRevisione task: 7\n\nKelvra AI X "
        "creer\u00e0 prima un checkpoint di sicurezza dello stato attuale. No \u00e8 la scelta "
        "predefinita.");
}

// ---- the real dialog on a virtual display ----------------------------------

class VirtualDisplay {
  public:
    // Servers started at once can pick the same free display number, and
    // the one that loses the lock ends before it reports; it is started
    // again, as it then picks another.
    VirtualDisplay() {
        // Gives up after 20 tries and leaves the name empty, which the fixtures check for before
        // they use the display.
        for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) start();
    }
    ~VirtualDisplay() {
        // The guard matters: kill with -1 would signal every process this one is allowed to
        // signal. Waiting afterwards reaps the child, so no zombie is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return display_; }

  private:
    void start() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 3 is the number passed with -displayfd below; the server writes its chosen
        // display number there.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("Xvfb"),
                        const_cast<char*>("-displayfd"),
                        const_cast<char*>("3"),
                        const_cast<char*>("-screen"),
                        const_cast<char*>("0"),
                        const_cast<char*>("1024x768x24"),
                        const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"),
                        nullptr};
        // The identifier is unspecified after a failed spawn, so it is set back to "no process".
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // The parent has closed its write end by now, so if the server dies without reporting, the
        // read meets the end of the pipe instead of blocking. A server that reports "99" and a
        // line feed gives the display name ":99".
        std::string number;
        char c;
        while (pid_ > 0 && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(pipe_fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        } else if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            // Marks the slot as free for the next attempt, and keeps the destructor from
            // signalling a process that is already reaped.
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::string display_;
};

// Each argument is put in single quotes for the shell, so it must not contain one itself. The
// result is the wait status from pclose, or -1 if the shell could not be started, in which case
// output stays as it was.
int run_xdotool(std::vector<std::string> args, std::string* output = nullptr) {
    std::string command = "xdotool";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[256];
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (output != nullptr) *output = out;
    return ::pclose(pipe);
}

// The owner at the keyboard: once the approval dialog is on screen, focuses
// it and types `keys`. A key that reaches the dialog before it takes input is
// lost, so the owner types again until the answer has arrived; nothing here
// waits for a fixed time.
class TypingOwner {
  public:
    // The keys are copied into the thread's function because the parameter is gone once the
    // constructor returns.
    explicit TypingOwner(std::string keys, std::string window = "Approvazione proprietario")
        : window_(std::move(window)), thread_([this, keys] { type(keys); }) {}
    // Reports an answer even if the test left early on a failed assertion. Otherwise the join
    // would wait until the thread's own deadline.
    ~TypingOwner() {
        answered();
        thread_.join();
    }
    void answered() {
        std::lock_guard lock(mutex_);
        // Changed under the mutex, so the typing thread cannot check the flag and then miss the
        // wake-up. Calling this twice does no harm.
        answered_ = true;
        changed_.notify_all();
    }

  private:
    // Waits up to `limit` for the answer; true once it has arrived.
    bool wait_answered(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // The condition is checked before and after waiting, so an earlier answer returns at once
        // and a spurious wake-up is ignored. A limit of zero just looks at the flag.
        return changed_.wait_for(lock, limit, [this] { return answered_; });
    }

    void type(const std::string& keys) {
        // Bounds the loop in case the dialog never appears and nobody reports an answer.
        const auto deadline = std::chrono::steady_clock::now() + kelvra::testing::kHangBound;
        bool pictured = false;
        while (!wait_answered(std::chrono::milliseconds(0)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::string id;
            run_xdotool({"search", "--onlyvisible", "--name", window_}, &id);
            // Keeps the first match if several windows are listed. When there is no line feed, the
            // whole text is taken, so no output gives an empty identifier.
            id = id.substr(0, id.find('\n'));
            if (id.empty()) {
                wait_answered(std::chrono::milliseconds(50));  // not on screen yet
                continue;
            }
            run_xdotool({"windowfocus", "--sync", id});
            // For a person checking the dialog's look: KELVRA_DIALOG_SCREENSHOT=file.png
            if (const char* shot = std::getenv("KELVRA_DIALOG_SCREENSHOT"); shot && !pictured) {
                const std::string command =
                    std::string("import -window root '") + shot + "' 2>/dev/null";
                [[maybe_unused]] int rc = std::system(command.c_str());
                // The loop can type several times, but takes one picture per owner.
                pictured = true;
            }
            run_xdotool({"key", "--clearmodifiers", keys});
            // Up to a second for the answer before typing again; an answer in that time ends the
            // wait at once.
            wait_answered(std::chrono::seconds(1));
        }
    }

    std::string window_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
    // Has to stay the last member. Members are initialised in this order, and the thread uses the
    // others as soon as it starts.
    std::thread thread_;
};

// Asks on a worker, as the flows do, while this thread runs the main loop.
std::optional<bool> ask_while_the_owner_types(const std::string& keys) {
    // Shared because after a time-out the detached worker may still finish and store its answer.
    auto answer = std::make_shared<std::optional<bool>>();
    // Started before the dialog exists, which is fine since it keeps searching until the window
    // shows up.
    TypingOwner owner(keys);
    std::thread worker([answer] {
        const bool yes =
            ask_owner_yes_no("Kelvra AI X \u2014 Approvazione proprietario", "%s%n%x Grant: g");
        // Stores the answer on the main loop, so it is written and read on one thread and needs no
        // lock.
        run_on_main_loop([answer, yes] { *answer = yes; });
    });
    if (!kelvra::testing::pump_main_loop_until([&] { return answer->has_value(); })) {
        worker.detach();  // still inside the dialog; the process ends with the test
        // An empty result equals neither yes nor no, so the caller's comparison fails instead of
        // mistaking a hang for a refusal.
        return std::nullopt;
    }
    owner.answered();
    worker.join();
    return *answer;
}

class NativeDialogTest : public ::testing::Test {
  protected:
    // The variables must be set before GTK starts, as it picks its backend and display then. The
    // checking form of the start call returns false if no display opens, where the plain one would
    // end the process.
    void SetUp() override {
        ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        // No accessibility bus runs here; its failed registration leaks in GTK.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    VirtualDisplay display_;
};

// The text holds format directives; shown as data they are harmless.
TEST_F(NativeDialogTest, OnlyYesApproves) {
    // Compared with a filled optional, so a dialog that never answered cannot count as a No in the
    // lines below.
    EXPECT_EQ(ask_while_the_owner_types("alt+y"), std::optional<bool>(true));
    EXPECT_EQ(ask_while_the_owner_types("alt+n"), std::optional<bool>(false));
    EXPECT_EQ(ask_while_the_owner_types("Return"), std::optional<bool>(false));
    EXPECT_EQ(ask_while_the_owner_types("Escape"), std::optional<bool>(false));
}

class OwnerDialogTest : public OwnerApprovalTest {
  protected:
    // The display comes first, so a missing display server is reported before a Core is started
    // for nothing.
    void SetUp() override {
        ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", display_.name().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        // No accessibility bus runs here; its failed registration leaks in GTK.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        // The base has to be called explicitly, since this override replaces it. A skip or fatal
        // failure in there still keeps the test body from running.
        OwnerApprovalTest::SetUp();
    }

    VirtualDisplay display_;
};

// Only Yes activates; Enter (the default No) and closing the dialog cancel
// the challenge and leave the grant pending.
TEST_F(OwnerDialogTest, OnlyYesActivatesTheGrant) {
    struct Case {
        const char* keys;
        const char* grant_id;
        bool approved;
    };
    // The three cases share one Core and one display but use separate grants, so each begins with
    // a pending one.
    for (const Case& c :
         {Case{"alt+y", "g-dialog-yes", true}, Case{"Return", "g-dialog-enter", false},
          Case{"Escape", "g-dialog-close", false}}) {
        SCOPED_TRACE(c.keys);
        stage_grant(c.grant_id);
        // Has to exist before the command is invoked, because invoke does not return until the
        // dialog has been answered.
        TypingOwner owner(c.keys);
        auto reply = invoke("owner_activate_grant", {{"grantId", c.grant_id}});
        // Stops the typing at once, so no further keys are sent while the results are checked.
        owner.answered();
        ASSERT_TRUE(reply) << reply.error();
        if (c.approved) {
            EXPECT_EQ(value_of(reply)["state"], "ACTIVE");
        } else {
            EXPECT_EQ(reply->dump(), R"({"approved":false,"cancelled":true})");
        }
        // Asks the Core itself: both ways of not saying Yes must leave the grant as it was staged.
        EXPECT_EQ(grant(c.grant_id)["state"], c.approved ? "ACTIVE" : "PENDING");
        EXPECT_EQ(pending_challenges(), 0u);
    }
}

// Adds nothing of its own; the restore tests use the same display and Core under a separate suite
// name.
class RestoreDialogTest : public OwnerDialogTest {};

TEST_F(RestoreDialogTest, YesRestoresTheFiles) {
    const std::string checkpoint = checkpoint_then_edit();
    // The restore dialog has another title than the grant dialog, so the owner must be told which
    // window to look for.
    TypingOwner owner("alt+y", "Ripristino checkpoint");
    auto reply = invoke("owner_restore_checkpoint", {{"checkpointId", checkpoint}});
    owner.answered();
    ASSERT_TRUE(reply) << reply.error();
    const json result = value_of(reply);
    EXPECT_EQ(result["restore"]["sourceCheckpointId"], checkpoint);
    EXPECT_EQ(result["restore"]["rolledBack"], false);
    // The content from before the edit is back, which proves that the files were really written.
    EXPECT_EQ(notes(), "as it was\n");
}

TEST_F(RestoreDialogTest, NoCancelsTheChallengeAndWritesNothing) {
    const std::string checkpoint = checkpoint_then_edit();
    TypingOwner owner("alt+n", "Ripristino checkpoint");
    auto reply = invoke("owner_restore_checkpoint", {{"checkpointId", checkpoint}});
    owner.answered();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"approved":false,"cancelled":true})");
    // The later edit is still there, so declining left the workspace file alone.
    EXPECT_EQ(notes(), "edited later\n");
    EXPECT_EQ(pending_challenges(), 0u);
}

}  // namespace
}  // namespace kelvra::shell
