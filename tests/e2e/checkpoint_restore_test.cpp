// Owner-approved restore through a real kelvra-ai-core and real files: the
// challenge with its preflight, the confirmation with the owner's MAC, the
// files put back, the audit trail; the refusals; the transaction ceiling;
// and restores of a 32-file tree cut short by SIGKILL, after which no
// restore is ever half done.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "e2e/core_fixture_support.h"
#include "protocol/text.h"
#include "support/test_seed.h"

namespace kelvra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tree = std::map<std::string, std::string>;

class CheckpointRestoreTest : public CoreMethodTest {
  protected:
    void SetUp() override {
        workspace_ = core_.localappdata() + "/workspace";
        fs::create_directories(workspace_ + "/src");
        fs::create_directories(workspace_ + "/docs");
    }

    // Grant g1 (active, revision 2): src readable and writable, docs readable
    // only; task t1 asks for both repository capabilities.
    void grant_and_task(json capabilities = {"repository.read", "repository.write"}) {
        ok("guard.grant.stage",
           {{"grant",
             {{"schemaVersion", 1},
              {"grantId", "g1"},
              {"root", workspace_},
              {"readablePaths", {"src", "docs"}},
              {"writablePaths", {"src"}},
              {"allowedCapabilities", {"repository.read", "repository.write"}}}}});
        approve("GRANT_ACTIVATE", "g1", 1);
        ok("task.create", {{"task",
                            {{"taskId", "t1"},
                             {"title", "Restore test"},
                             {"objective", "Put files back"},
                             {"grantId", "g1"},
                             {"grantRevision", 2},
                             {"requestedCapabilities", capabilities}}}});
    }

    uint64_t task_revision() { return ok("task.get", {{"taskId", "t1"}})["revision"]; }

    std::string checkpoint(const std::vector<std::string>& paths) {
        json created =
            ok("checkpoint.create",
               {{"taskId", "t1"}, {"expectedTaskRevision", task_revision()}, {"paths", paths}});
        return created["checkpoint"]["checkpointId"];
    }

    json challenge(const std::string& checkpoint_id) {
        return ok("approval.challenge.create",
                  {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", checkpoint_id}});
    }

    Tree tree(const std::vector<std::string>& paths) const {
        Tree out;
        for (const std::string& p : paths) {
            if (fs::exists(workspace_ + "/" + p)) out[p] = read_bytes(workspace_ + "/" + p);
        }
        return out;
    }

    std::vector<std::string> audit_types() const {
        std::vector<std::string> out;
        for (const json& record : audit_records()) {
            const json& event = record.contains("event") ? record["event"] : record;
            if (event.contains("eventType")) out.push_back(event["eventType"]);
        }
        return out;
    }

    fs::path tx_root() const { return core_.data_root() + "/managed/restore-transactions"; }
};

TEST_F(CheckpointRestoreTest, RestoresChangedAndUnchangedFilesWithAuditTrail) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const std::vector<std::string> paths = {"src/a.c", "src/b.c", "src/sub/c.txt"};
    write_bytes(workspace_ + "/src/a.c", "int a;\n");
    write_bytes(workspace_ + "/src/b.c", "int b;\n");
    write_bytes(workspace_ + "/src/sub/c.txt", "unchanged\n");
    const Tree source = tree(paths);
    const std::string cp = checkpoint(paths);
    write_bytes(workspace_ + "/src/a.c", "int a = 1; // edited\n");
    write_bytes(workspace_ + "/src/b.c", "");
    fs::permissions(workspace_ + "/src/b.c", fs::perms(0750));
    const uint64_t revision = task_revision();

    const json c = challenge(cp);
    EXPECT_EQ(c["action"], "CHECKPOINT_RESTORE");
    EXPECT_EQ(c["subjectRevision"], revision);
    CoreResponse r = confirm(c["challengeId"], mac_for(c["challengeId"]));
    ASSERT_TRUE(r.ok) << r.error->code << ": " << r.error->message;
    const json& result = *r.result;
    EXPECT_EQ(tree(paths), source);
    EXPECT_EQ(fs::status(workspace_ + "/src/b.c").permissions(), fs::perms(0750));
    EXPECT_EQ(result["commitAuditRecorded"], true);
    EXPECT_EQ(result["restore"]["rolledBack"], false);
    EXPECT_EQ(result["restore"]["restoredFiles"], 3);
    EXPECT_EQ(result["restore"]["sourceCheckpointId"], cp);
    EXPECT_EQ(result["restore"]["safetyCheckpointId"], result["safetyCheckpoint"]["checkpointId"]);
    EXPECT_EQ(result["task"]["revision"], revision + 1);
    EXPECT_EQ(result["task"]["checkpointRefs"].back()["checkpointId"],
              result["safetyCheckpoint"]["checkpointId"]);
    const fs::path tx = tx_root() / result["restore"]["transactionId"].get<std::string>();
    EXPECT_TRUE(fs::exists(tx / "committed"));
    const std::vector<std::string> types = audit_types();
    const std::vector<std::string> trail = {
        "OWNER_APPROVAL_VERIFIED", "CHECKPOINT_RESTORE_REQUESTED",
        "CHECKPOINT_RESTORE_SAFETY_VERIFIED", "CHECKPOINT_RESTORE_COMMIT_AUTHORIZED",
        "CHECKPOINT_RESTORE_COMMITTED"};
    ASSERT_GE(types.size(), trail.size());
    EXPECT_EQ(std::vector<std::string>(types.end() - 5, types.end()), trail);

    // The restored files can be restored again from the safety checkpoint.
    const json again = challenge(result["safetyCheckpoint"]["checkpointId"]);
    ASSERT_TRUE(confirm(again["challengeId"], mac_for(again["challengeId"])).ok);
    EXPECT_EQ(read_bytes(workspace_ + "/src/a.c"), "int a = 1; // edited\n");
}

TEST_F(CheckpointRestoreTest, RefusalsChangeNoFile) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    write_bytes(workspace_ + "/src/a.c", "int a;\n");
    write_bytes(workspace_ + "/docs/readme", "read only\n");
    const std::string cp = checkpoint({"src/a.c"});
    const std::string docs_cp = checkpoint({"docs/readme"});
    write_bytes(workspace_ + "/src/a.c", "edited\n");

    EXPECT_EQ(fails("approval.challenge.create", {{"action", "CHECKPOINT_RESTORE"}}).code,
              "INVALID_CHECKPOINT_ID");

    // A wrong MAC: refused, the challenge stays, nothing written.
    json c = challenge(cp);
    CoreResponse wrong = confirm(c["challengeId"], std::string(64, '0'));
    ASSERT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error->code, "APPROVAL_CONFIRM_DENIED");
    EXPECT_EQ(read_bytes(workspace_ + "/src/a.c"), "edited\n");

    // The task moved on after the challenge.
    ok("task.update", {{"taskId", "t1"},
                       {"expectedRevision", task_revision()},
                       {"patch", {{"title", "Renamed"}}}});
    CoreResponse stale = confirm(c["challengeId"], mac_for(c["challengeId"]));
    ASSERT_FALSE(stale.ok);
    EXPECT_EQ(stale.error->code, "TASK_REVISION_CONFLICT");
    EXPECT_NE(stale.error->message.find("restore approval binds task revision"), std::string::npos);
    EXPECT_EQ(read_bytes(workspace_ + "/src/a.c"), "edited\n");

    // A target the grant does not let anyone write.
    CoreError outside = fails("approval.challenge.create",
                              {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", docs_cp}});
    EXPECT_EQ(outside.code, "CHECKPOINT_RESTORE_PATH_DENIED");

    // A deleted target is refused at the preflight.
    fs::rename(workspace_ + "/src/a.c", workspace_ + "/src/a.moved");
    CoreError gone = fails("approval.challenge.create",
                           {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", cp}});
    EXPECT_EQ(gone.code, "CHECKPOINT_RESTORE_TARGET_INVALID");
    EXPECT_TRUE(gone.message.starts_with("restore target must already exist: ")) << gone.message;
    fs::rename(workspace_ + "/src/a.moved", workspace_ + "/src/a.c");

    // A checkpoint whose blob was changed no longer verifies.
    const fs::path blob = core_.data_root() + "/managed/checkpoints/" + cp + "/blobs/00000000.bin";
    write_bytes(blob, "int b;\n");
    CoreError broken = fails("approval.challenge.create",
                             {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", cp}});
    EXPECT_EQ(broken.code, "CHECKPOINT_VERIFY_FAILED");
    EXPECT_EQ(read_bytes(workspace_ + "/src/a.c"), "edited\n");
    EXPECT_FALSE(fs::exists(tx_root()) && !fs::is_empty(tx_root()));
}

// A folder replaced by a link to its sibling after the capture: both
// recorded paths lead to one file, and the restore is refused at the
// preflight instead of giving one path the other's content.
TEST_F(CheckpointRestoreTest, TwoRecordedPathsThatAreOneFileAreRefused) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    write_bytes(workspace_ + "/src/x/f", "x's\n");
    write_bytes(workspace_ + "/src/y/f", "y's\n");
    const std::string cp = checkpoint({"src/x/f", "src/y/f"});
    fs::remove_all(workspace_ + "/src/x");
    fs::create_directory_symlink("y", workspace_ + "/src/x");
    CoreError refused = fails("approval.challenge.create",
                              {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", cp}});
    EXPECT_EQ(refused.code, "CHECKPOINT_RESTORE_TARGET_INVALID");
    EXPECT_EQ(refused.message, "restore targets src/x/f and src/y/f are the same file");
    EXPECT_EQ(read_bytes(workspace_ + "/src/y/f"), "y's\n");
}

TEST_F(CheckpointRestoreTest, RefusedForTaskThatDoesNotRequestWrite) {
    ASSERT_TRUE(core_.start());
    grant_and_task({"repository.read"});
    write_bytes(workspace_ + "/src/a.c", "int a;\n");
    const std::string cp = checkpoint({"src/a.c"});
    EXPECT_EQ(
        fails("approval.challenge.create", {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", cp}})
            .code,
        "TASK_CAPABILITY_NOT_GRANTED");
}

TEST_F(CheckpointRestoreTest, FileNameTooLongForTheTemporaryIsRefusedAtPreflight) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const std::string name = "src/" + std::string(250, 'n');
    write_bytes(workspace_ + "/" + name, "x");
    const std::string cp = checkpoint({name});
    CoreError refused = fails("approval.challenge.create",
                              {{"action", "CHECKPOINT_RESTORE"}, {"checkpointId", cp}});
    EXPECT_EQ(refused.code, "CHECKPOINT_RESTORE_TARGET_INVALID");
    EXPECT_EQ(refused.message, "restore target file name is too long for a temporary file");
    EXPECT_EQ(ok("approval.status")["pendingChallenges"], 0);
}

TEST_F(CheckpointRestoreTest, TheFiveHundredThirteenthTransactionIsRefused) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    write_bytes(workspace_ + "/src/a.c", "int a;\n");
    const std::string cp = checkpoint({"src/a.c"});
    write_bytes(workspace_ + "/src/a.c", "edited\n");
    ASSERT_TRUE(core_.stop());
    // 512 finished transactions: history that counts toward the ceiling.
    for (int i = 0; i < 512; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "restore-%032x", i);
        fs::create_directories(tx_root() / name);
        write_bytes(tx_root() / name / "rolled-back", "");
    }
    ASSERT_TRUE(core_.start());
    const uint64_t revision = task_revision();
    const auto checkpoints = [&] {
        return std::distance(fs::directory_iterator(core_.data_root() + "/managed/checkpoints"),
                             fs::directory_iterator());
    };
    const auto stored = checkpoints();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const json c = challenge(cp);
        CoreResponse r = confirm(c["challengeId"], mac_for(c["challengeId"]));
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error->code, "CHECKPOINT_RESTORE_FAILED");
        EXPECT_EQ(r.error->message,
                  "restore transaction store reached the 512-transaction safety limit");
        EXPECT_EQ(read_bytes(workspace_ + "/src/a.c"), "edited\n");
        EXPECT_EQ(audit_types().back(), "CHECKPOINT_RESTORE_DENIED");
        // Refused before a safety checkpoint spent a slot of the store.
        EXPECT_EQ(checkpoints(), stored);
        EXPECT_EQ(task_revision(), revision);
    }
}

// The owner (or an editor's autosave) saves a file the moment the restore
// reaches a marker; whatever the restore answers, the save is in the
// workspace afterwards, and still there after the next start.
TEST_F(CheckpointRestoreTest, ASaveDuringTheRestoreIsNeverLost) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    std::vector<std::string> paths;
    for (int i = 0; i < 8; ++i) paths.push_back("src/f" + std::to_string(i));
    for (const std::string& p : paths) write_bytes(workspace_ + "/" + p, "source of " + p);
    const std::string cp = checkpoint(paths);
    int round = 0;
    for (const char* marker : {"prepared", "committing", "prepared", "committing"}) {
        ++round;
        const std::string label = std::string(marker) + " round " + std::to_string(round);
        for (const std::string& p : paths) {
            write_bytes(workspace_ + "/" + p, "round " + std::to_string(round) + " of " + p);
        }
        const std::string saved = paths[static_cast<std::size_t>(round * 3 % 8)];
        const std::string save = "the owner's save in round " + std::to_string(round);
        const json c = challenge(cp);
        std::atomic<bool> answered{false};
        std::thread editor([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!answered && std::chrono::steady_clock::now() < give_up) {
                std::error_code ignored;
                for (const auto& e : fs::directory_iterator(tx_root(), ignored)) {
                    if (!fs::exists(e.path() / marker) || fs::exists(e.path() / "committed") ||
                        fs::exists(e.path() / "rolled-back")) {
                        continue;
                    }
                    // As an editor saves: a new file renamed over the old.
                    const std::string temp = workspace_ + "/src/.editor-save";
                    write_bytes(temp, save);
                    fs::rename(temp, workspace_ + "/" + saved);
                    return;
                }
            }
        });
        CoreResponse r = confirm(c["challengeId"], mac_for(c["challengeId"]));
        answered = true;
        editor.join();
        if (!r.ok) {
            EXPECT_EQ(r.error->code, "CHECKPOINT_RESTORE_FAILED_ROLLED_BACK")
                << label << ": " << r.error->message;
        }
        if (read_bytes(workspace_ + "/" + saved) != save) {
            // The restore finished before the marker could be seen: no save.
            EXPECT_TRUE(r.ok) << label;
            continue;
        }
        std::cout << label << ": saved during the restore, answer "
                  << (r.ok ? std::string("ok") : r.error->code) << "\n";
        core_.kill_hard();
        ASSERT_TRUE(core_.start()) << label;
        EXPECT_EQ(read_bytes(workspace_ + "/" + saved), save) << label;
        if (HasFailure()) return;
    }
}

// Every transaction is finished and the tree is one whole image.
void expect_no_half_restore(const fs::path& tx_root, const Tree& now, const Tree& source,
                            const Tree& before, const std::string& label) {
    EXPECT_TRUE(now == source || now == before) << label;
    if (!fs::exists(tx_root)) return;
    for (const auto& entry : fs::directory_iterator(tx_root)) {
        if (!fs::exists(entry.path() / "prepared")) continue;
        EXPECT_TRUE(fs::exists(entry.path() / "committed") ||
                    fs::exists(entry.path() / "rolled-back"))
            << label << ": " << entry.path();
    }
}

TEST_F(CheckpointRestoreTest, KilledAtRandomMomentsNoRestoreIsHalfDone) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    std::vector<std::string> paths;
    for (int i = 0; i < 32; ++i) {
        const std::string p = "src/d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        paths.push_back(p);
        write_bytes(workspace_ + "/" + p,
                    std::string(2048 + i * 97, static_cast<char>('a' + i % 26)));
    }
    const Tree source = tree(paths);
    const std::string cp = checkpoint(paths);
    const unsigned seed = kelvra::testing::test_seed();
    SCOPED_TRACE(kelvra::testing::seed_trace(seed));
    std::mt19937 random(seed);
    int kills = 0;
    int committed = 0;
    for (int round = 0; kills < 100; ++round) {
        ASSERT_LT(round, 400) << "the restores never got killed";
        const std::string label = "round " + std::to_string(round);
        // The workspace moves away from the source before each restore.
        for (int i = 0; i < 32; i += 1 + static_cast<int>(random() % 3)) {
            write_bytes(workspace_ + "/" + paths[static_cast<std::size_t>(i)],
                        "round " + std::to_string(round) + " file " + std::to_string(i));
        }
        const Tree before = tree(paths);
        const json c = challenge(cp);
        const std::string challenge_id = c["challengeId"];
        const std::string mac = mac_for(challenge_id);
        const pid_t pid = core_.pid();
        // The moment: on the first sight of a chosen marker, or after a
        // random number of microseconds; correctness never depends on it.
        const int mode = static_cast<int>(random() % 3);
        const auto delay = std::chrono::microseconds(random() % 30000);
        std::atomic<bool> answered{false};
        std::thread killer([&, pid, mode, delay] {
            if (mode == 0) {
                std::this_thread::sleep_for(delay);
            } else {
                const char* marker = mode == 1 ? "prepared" : "committing";
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                bool seen = false;
                while (!seen && !answered && std::chrono::steady_clock::now() < give_up) {
                    std::error_code ignored;
                    for (const auto& e : fs::directory_iterator(tx_root(), ignored)) {
                        if (fs::exists(e.path() / marker) && !fs::exists(e.path() / "committed") &&
                            !fs::exists(e.path() / "rolled-back")) {
                            seen = true;
                        }
                    }
                }
                std::this_thread::sleep_for(delay / 10);
            }
            ::kill(pid, SIGKILL);
        });
        CoreResponse r = confirm(challenge_id, mac);
        answered = true;
        killer.join();
        if (r.ok) {
            ++committed;
            EXPECT_EQ(tree(paths), source) << label;
        }
        core_.kill_hard();
        ++kills;
        ASSERT_TRUE(core_.start()) << label;
        expect_no_half_restore(tx_root(), tree(paths), source, before, label);
        const json status = ok("audit.status");
        EXPECT_EQ(status["verified"], true) << label;
        if (HasFailure()) return;
    }
    EXPECT_GE(kills, 100);
    std::cout << "kills=" << kills << " acknowledged restores=" << committed << "\n";
}

// Restores killed at random moments while an editor saves a file as the
// restore runs: after each restart the tree, the saved file aside, is one
// whole image, and the save is in the workspace.
TEST_F(CheckpointRestoreTest, KilledWhileAnEditorSavesNoSaveIsLost) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    std::vector<std::string> paths;
    for (int i = 0; i < 16; ++i) {
        const std::string p = "src/d" + std::to_string(i % 2) + "/f" + std::to_string(i);
        paths.push_back(p);
        write_bytes(workspace_ + "/" + p, std::string(4096 + i * 31, static_cast<char>('a' + i)));
    }
    const Tree source = tree(paths);
    const std::string cp = checkpoint(paths);
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 40; ++round) {
        const std::string label = "round " + std::to_string(round);
        for (const std::string& p : paths) {
            write_bytes(workspace_ + "/" + p, label + " of " + p);
        }
        const Tree before = tree(paths);
        const std::string saved = paths[random() % paths.size()];
        const std::string save = "saved in " + label;
        const json c = challenge(cp);
        const std::string challenge_id = c["challengeId"];
        const std::string mac = mac_for(challenge_id);
        const pid_t pid = core_.pid();
        const char* marker = random() % 2 == 0 ? "prepared" : "committing";
        const auto delay = std::chrono::microseconds(random() % 20000);
        std::atomic<bool> answered{false};
        std::atomic<bool> wrote{false};
        std::thread editor_and_killer([&, pid, marker, delay] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!answered && std::chrono::steady_clock::now() < give_up) {
                std::error_code ignored;
                bool seen = false;
                for (const auto& e : fs::directory_iterator(tx_root(), ignored)) {
                    seen = seen ||
                           (fs::exists(e.path() / marker) && !fs::exists(e.path() / "committed") &&
                            !fs::exists(e.path() / "rolled-back"));
                }
                if (!seen) continue;
                const std::string temp = workspace_ + "/src/.editor-save";
                write_bytes(temp, save);
                fs::rename(temp, workspace_ + "/" + saved);
                wrote = true;
                break;
            }
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        });
        (void)confirm(challenge_id, mac);
        answered = true;
        editor_and_killer.join();
        core_.kill_hard();
        ASSERT_TRUE(core_.start()) << label;
        Tree now = tree(paths);
        if (wrote) {
            EXPECT_EQ(now[saved], save) << label;
            now.erase(saved);
            Tree whole_source = source;
            Tree whole_before = before;
            whole_source.erase(saved);
            whole_before.erase(saved);
            expect_no_half_restore(tx_root(), now, whole_source, whole_before, label);
        } else {
            expect_no_half_restore(tx_root(), now, source, before, label);
        }
        if (HasFailure()) return;
    }
}

// A stop asked for ("core.shutdown") while a restore runs waits for the
// restore; a signal after it waits too, as the first signal always does,
// and only a second one ends the Core at once.
TEST_F(CheckpointRestoreTest, ASignalAfterTheShutdownRequestWaitsForTheRestore) {
    core_.set_io_timeout(std::chrono::minutes(5));
    ASSERT_TRUE(core_.start());
    grant_and_task();
    std::vector<std::string> paths;
    for (int i = 0; i < 48; ++i) {
        paths.push_back("src/f" + std::to_string(i));
        write_bytes(workspace_ + "/" + paths.back(), std::string(256 * 1024, 'a' + i % 26));
    }
    const Tree source = tree(paths);
    const std::string cp = checkpoint(paths);

    // The transaction of the restore under way, frozen with the Core
    // (SIGSTOP) so that what the test does next lands while it runs.
    auto unfinished_transaction = [&]() -> std::optional<fs::path> {
        std::error_code ignored;
        for (const auto& e : fs::directory_iterator(tx_root(), ignored)) {
            if (fs::exists(e.path() / "prepared") && !fs::exists(e.path() / "committed") &&
                !fs::exists(e.path() / "rolled-back")) {
                return e.path();
            }
        }
        return std::nullopt;
    };
    enum class Then { kOneSignal, kTwoSignals };
    for (const Then then : {Then::kOneSignal, Then::kTwoSignals}) {
        const std::string label = then == Then::kOneSignal ? "one signal" : "two signals";
        bool tried = false;
        for (int round = 0; round < 20 && !tried && !HasFailure(); ++round) {
            SCOPED_TRACE(label + ", round " + std::to_string(round));
            if (!core_.running()) {
                ASSERT_TRUE(core_.start());
            }
            for (const std::string& p : paths) write_bytes(workspace_ + "/" + p, "changed " + p);
            const Tree before = tree(paths);
            const json c = challenge(cp);
            std::optional<CoreResponse> restored;
            std::atomic<bool> answered{false};
            std::thread restorer([&] {
                restored = confirm(c["challengeId"], mac_for(c["challengeId"]));
                answered = true;
            });
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            std::optional<fs::path> tx;
            while (!tx && !answered && std::chrono::steady_clock::now() < give_up) {
                tx = unfinished_transaction();
            }
            const pid_t pid = core_.pid();
            ::kill(pid, SIGSTOP);
            // The shutdown request goes in while the restore is frozen and
            // is answered (it takes no state lock) once the Core runs again.
            std::optional<CoreResponse> shutdown;
            std::thread stopper([&] { shutdown = core_.call("core.shutdown"); });
            ::kill(pid, SIGCONT);
            stopper.join();
            ::kill(pid, SIGSTOP);
            // Tried only when the restore is still under way now.
            tried = tx && !fs::exists(*tx / "committed") && !fs::exists(*tx / "rolled-back");
            if (tried) {
                ::kill(pid, SIGTERM);
                if (then == Then::kTwoSignals) ::kill(pid, SIGINT);
            }
            ::kill(pid, SIGCONT);
            const int code = core_.wait_exit();
            restorer.join();
            ASSERT_TRUE(shutdown && shutdown->ok);
            if (!tried || then == Then::kOneSignal) {
                // The restore and the stop were both finished.
                EXPECT_EQ(code, 0);
                ASSERT_TRUE(restored);
                EXPECT_TRUE(restored->ok) << (restored->error ? restored->error->code : "");
                EXPECT_TRUE(tree(paths) == source);
                EXPECT_FALSE(core_.read_file("runtime/core.lock"));
            } else {
                // The owner asked twice: ended at once, and the next start
                // finishes what the restore left.
                EXPECT_TRUE(code == 128 + SIGTERM || code == 128 + SIGINT) << code;
            }
            if (!tried) continue;
            ASSERT_TRUE(core_.start());
            EXPECT_EQ(core_.call("core.status").result->at("recoveryCount"),
                      then == Then::kOneSignal ? 0 : 1);
            expect_no_half_restore(tx_root(), tree(paths), source, before, label);
            ASSERT_TRUE(core_.stop());
        }
        EXPECT_TRUE(tried) << label << ": every restore ended before the shutdown was answered";
    }
}

}  // namespace
}  // namespace kelvra::test
