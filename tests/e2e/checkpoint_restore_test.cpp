// Owner-approved restore through a real kelvra-ai-core and real files: the
// challenge with its preflight, the confirmation with the owner's MAC, the
// files put back, the audit trail; the refusals; the transaction ceiling;
// and restores of a 32-file tree cut short by SIGKILL, after which no
// restore is ever half done.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "approval/confirmation_mac.h"
#include "e2e/core_fixture_support.h"
#include "protocol/text.h"
#include "support/test_seed.h"

namespace kelvra::testing {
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
    fs::path checkpoint_dir(const std::string& id) const {
        return core_.data_root() + "/managed/checkpoints/" + id;
    }

    void write_tree(const Tree& files) const {
        for (const auto& [path, bytes] : files) write_bytes(workspace_ + "/" + path, bytes);
    }

    // Two files checkpointed as they stand ("source"), and what the owner
    // writes over them before a restore ("before").
    struct TwoFiles {
        std::vector<std::string> paths;
        Tree source;
        Tree before;
        std::string checkpoint;
    };
    TwoFiles two_files_checkpointed() {
        TwoFiles two{{"src/f0", "src/f1"},
                     {{"src/f0", "source 0\n"}, {"src/f1", "source 1\n"}},
                     {{"src/f0", "before 0\n"}, {"src/f1", "before 1\n"}},
                     ""};
        write_tree(two.source);
        two.checkpoint = checkpoint(two.paths);
        return two;
    }

    // Restores `cp` in a Core that dies at the crash point `step`.
    void restore_killed_at(const char* step, const std::string& cp) {
        EXPECT_TRUE(core_.stop());
        ::setenv("KELVRA_CRASH_AT", step, 1);
        const auto started = core_.start();
        ::unsetenv("KELVRA_CRASH_AT");
        EXPECT_TRUE(started);
        const json c = challenge(cp);
        EXPECT_FALSE(confirm(c["challengeId"], mac_for(c["challengeId"])).ok);
        EXPECT_EQ(core_.wait_exit(), 137);  // ended by the crash point
        core_.kill_hard();
    }

    // Restores `cp` in a Core that dies the moment every file was put back,
    // before "committed": the transaction stays open. Answers its folder.
    fs::path restore_killed_after_apply(const std::string& cp) {
        restore_killed_at("restore.applied", cp);
        fs::path open;
        for (const auto& entry : fs::directory_iterator(tx_root())) {
            if (fs::exists(entry.path() / "committing") &&
                !fs::exists(entry.path() / "committed") &&
                !fs::exists(entry.path() / "rolled-back")) {
                open = entry.path();
            }
        }
        EXPECT_FALSE(open.empty());
        return open;
    }

    std::string safety_of(const fs::path& transaction) const {
        return json::parse(read_bytes(transaction / "transaction.json"))["safetyCheckpointId"];
    }

    // The RECOVERY lines of the Core log that mention `text`.
    std::vector<std::string> recovery_lines(const std::string& text) const {
        std::vector<std::string> out;
        for (const std::string& line : core_.log_lines()) {
            if (line.find("\tRECOVERY\t") != std::string::npos &&
                line.find(text) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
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

// A restore killed after its files were applied; before the next start the
// owner (a branch checkout, say) reshapes one restored file or its folder.
// The start goes on: the reshaped entry is left alone and named, every
// other file is put back, and nothing outside the workspace is touched.
TEST_F(CheckpointRestoreTest, ReshapedFilesAreLeftAloneAndTheStartGoesOn) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const std::vector<std::string> paths = {"src/a/f0", "src/a/f1", "src/b/f2", "src/b/f3"};
    Tree source;
    Tree before;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        source[paths[i]] = "source " + std::to_string(i) + "\n";
        before[paths[i]] = "before " + std::to_string(i) + "\n";
    }
    write_tree(source);
    const std::string cp = checkpoint(paths);
    const fs::path outside = core_.localappdata() + "/outside";
    fs::create_directories(outside);
    write_bytes(outside / "secret", "outside the workspace\n");
    const fs::path src = workspace_ + "/src";

    struct Case {
        const char* name;
        std::function<void()> reshape;
        std::vector<std::string> left;  // paths left alone
        const char* why;
        bool readable = false;  // the left paths still lead to restored files
    };
    const std::vector<Case> cases = {
        {"file into folder",
         [&] {
             fs::remove(src / "a/f0");
             fs::create_directory(src / "a/f0");
         },
         {"src/a/f0"},
         "it is no longer a regular file"},
        {"file into link out of the root",
         [&] {
             fs::remove(src / "a/f0");
             fs::create_symlink(outside / "secret", src / "a/f0");
         },
         {"src/a/f0"},
         "it is no longer a regular file"},
        {"file into FIFO",
         [&] {
             fs::remove(src / "a/f0");
             ASSERT_EQ(::mkfifo((src / "a/f0").c_str(), 0600), 0);
         },
         {"src/a/f0"},
         "it is no longer a regular file"},
        {"folder into file",
         [&] {
             fs::remove_all(src / "a");
             write_bytes(src / "a", "a file now\n");
         },
         {"src/a/f0", "src/a/f1"},
         "its folder is no longer a folder"},
        {"folder into link out of the root",
         [&] {
             fs::rename(src / "a", outside / "a");
             fs::create_directory_symlink(outside / "a", src / "a");
         },
         {"src/a/f0", "src/a/f1"},
         "its folder is no longer a folder",
         true},
        // Last: the granted root itself now leads elsewhere.
        {"workspace root into link elsewhere",
         [&] {
             fs::rename(workspace_, outside / "moved");
             fs::create_directory_symlink(outside / "moved", workspace_);
         },
         paths, "the workspace root is no longer the same folder", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(outside / "a");
        write_tree(before);
        const fs::path tx = restore_killed_after_apply(cp);
        ASSERT_EQ(tree(paths), source);  // applied, not committed
        c.reshape();
        const fs::file_type folder_shape = fs::symlink_status(src / "a").type();
        const fs::file_type file_shape = fs::symlink_status(src / "a/f0").type();
        ASSERT_TRUE(core_.start());
        EXPECT_TRUE(fs::exists(tx / "rolled-back"));
        for (const std::string& path : paths) {
            const bool left = std::find(c.left.begin(), c.left.end(), path) != c.left.end();
            if (!left) {
                EXPECT_EQ(read_bytes(workspace_ + "/" + path), before.at(path)) << path;
                continue;
            }
            EXPECT_EQ(
                recovery_lines(tx.filename().string() + " left " + path + " as it is: " + c.why)
                    .size(),
                1u)
                << path;
            if (c.readable) {
                EXPECT_EQ(read_bytes(workspace_ + "/" + path), source.at(path)) << path;
            }
        }
        // The reshaped entry is as the owner made it; what lies outside is
        // untouched.
        EXPECT_EQ(fs::symlink_status(src / "a").type(), folder_shape);
        EXPECT_EQ(fs::symlink_status(src / "a/f0").type(), file_shape);
        EXPECT_EQ(read_bytes(outside / "secret"), "outside the workspace\n");
        EXPECT_TRUE(recovery_lines("cannot finish").empty());
        if (HasFailure()) return;
    }
}

// A folder that became a link to a sibling inside the root leads to files
// no restore wrote: the rollback leaves them alone and names the recorded
// paths, whether or not the source checkpoint still tells its bytes apart.
TEST_F(CheckpointRestoreTest, TheRollbackNeverWritesThroughAFolderLinkInsideTheRoot) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const std::vector<std::string> paths = {"src/a/conf.txt", "src/c/f1"};
    const Tree source = {{"src/a/conf.txt", "source a\n"}, {"src/c/f1", "source c\n"}};
    const Tree before = {{"src/a/conf.txt", "before a\n"}, {"src/c/f1", "before c\n"}};
    const fs::path src = workspace_ + "/src";
    const fs::path moved = core_.localappdata() + "/moved-a";
    struct Case {
        const char* name;
        const char* sibling;  // what the owner keeps in src/b/conf.txt
        bool drop_source;
    };
    const std::vector<Case> cases = {
        {"source kept, the sibling holds the restored bytes", "source a\n", false},
        {"source removed, the sibling holds the owner's own", "the owner's b\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(src);
        fs::remove_all(moved);
        write_tree(source);
        const std::string cp = checkpoint(paths);
        write_tree(before);
        const fs::path tx = restore_killed_after_apply(cp);
        ASSERT_EQ(tree(paths), source);
        fs::rename(src / "a", moved);
        write_bytes(src / "b/conf.txt", c.sibling);
        fs::create_directory_symlink("b", src / "a");
        if (c.drop_source) fs::remove_all(checkpoint_dir(cp));
        ASSERT_TRUE(core_.start());
        EXPECT_TRUE(fs::exists(tx / "rolled-back"));
        EXPECT_EQ(read_bytes(src / "b/conf.txt"), c.sibling);
        EXPECT_EQ(fs::symlink_status(src / "a").type(), fs::file_type::symlink);
        EXPECT_EQ(read_bytes(moved / "conf.txt"), "source a\n");
        EXPECT_EQ(read_bytes(src / "c/f1"), "before c\n");
        const std::string id = tx.filename().string();
        EXPECT_EQ(recovery_lines(id + " left src/a/conf.txt as it is: its folder is no longer a "
                                      "folder")
                      .size(),
                  1u);
        EXPECT_TRUE(recovery_lines(id + " rewrote src/a/conf.txt").empty());
        EXPECT_TRUE(recovery_lines("cannot finish").empty());
        if (HasFailure()) return;
    }
}

// What an owner keeps among the transactions (an archive of a folder moved
// out, a link to one) records nothing the Core wrote: every start skips it
// and names it, and a restore still runs beside it.
TEST_F(CheckpointRestoreTest, EntriesThatAreNoFoldersAmongTheTransactionsAreSkipped) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const Tree source = {{"src/f0", "source 0\n"}};
    write_tree(source);
    const std::string cp = checkpoint({"src/f0"});
    write_bytes(workspace_ + "/src/f0", "before 0\n");
    ASSERT_TRUE(core_.stop());
    fs::create_directories(tx_root());
    const fs::path moved = core_.localappdata() + "/restore-moved-out";
    fs::create_directories(moved);
    write_bytes(tx_root() / "restore-archive.tar", "the owner's archive\n");
    fs::create_directory_symlink(moved, tx_root() / "restore-link");
    ASSERT_EQ(::mkfifo((tx_root() / "restore-fifo").c_str(), 0600), 0);
    for (int start = 1; start <= 2; ++start) {
        ASSERT_TRUE(core_.start());
        for (const char* name : {"restore-archive.tar", "restore-link", "restore-fifo"}) {
            EXPECT_EQ(recovery_lines("restore transaction entry " + std::string(name) +
                                     " is not a regular directory; skipped")
                          .size(),
                      static_cast<std::size_t>(start))
                << name;
        }
        ASSERT_TRUE(core_.stop());
    }
    ASSERT_TRUE(core_.start());
    const json c = challenge(cp);
    ASSERT_TRUE(confirm(c["challengeId"], mac_for(c["challengeId"])).ok);
    EXPECT_EQ(tree({"src/f0"}), source);
    EXPECT_EQ(read_bytes(tx_root() / "restore-archive.tar"), "the owner's archive\n");
    EXPECT_EQ(fs::symlink_status(tx_root() / "restore-link").type(), fs::file_type::symlink);
    EXPECT_EQ(fs::symlink_status(tx_root() / "restore-fifo").type(), fs::file_type::fifo);
}

// A restore killed after its files were applied, and its source checkpoint
// removed or damaged before the next start: nothing tells the restore's
// bytes from the owner's, so every file not at its safety content is put
// back from the safety checkpoint, each one named, and the start goes on.
TEST_F(CheckpointRestoreTest, WithoutAUsableSourceCheckpointEveryChangedFileIsPutBack) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const std::vector<std::string> paths = {"src/f0", "src/f1", "src/f2", "src/f3"};
    const Tree source = {{"src/f0", "source 0\n"},
                         {"src/f1", "source 1\n"},
                         {"src/f2", "same\n"},
                         {"src/f3", "source 3\n"}};
    const Tree before = {{"src/f0", "before 0\n"},
                         {"src/f1", "before 1\n"},
                         {"src/f2", "same\n"},
                         {"src/f3", "before 3\n"}};
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;  // given the checkpoint's folder
    };
    const std::vector<Case> cases = {
        {"checkpoint removed", [](const fs::path& dir) { fs::remove_all(dir); }},
        {"manifest damaged",
         [](const fs::path& dir) {
             // Still well formed, but no longer sealed by its evidence hash.
             std::string text = read_bytes(dir / "manifest.json");
             const std::size_t at = text.find_first_of("0123456789", text.find("\"totalBytes\""));
             ASSERT_NE(at, std::string::npos);
             text.insert(at, "1");
             write_bytes(dir / "manifest.json", text);
         }},
        {"manifest not JSON", [](const fs::path& dir) { write_bytes(dir / "manifest.json", "{"); }},
        {"blob damaged",
         [](const fs::path& dir) {
             for (const auto& blob : fs::directory_iterator(dir / "blobs")) {
                 write_bytes(blob.path(), "damaged\n");
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_tree(source);
        const std::string cp = checkpoint(paths);
        write_tree(before);
        const fs::path tx = restore_killed_after_apply(cp);
        ASSERT_EQ(tree(paths), source);
        // The owner's edit and removal after the crash are
        // indistinguishable from the restore's own once the source is gone.
        write_bytes(workspace_ + "/src/f1", "the owner's edit\n");
        fs::remove(workspace_ + "/src/f3");
        c.damage(checkpoint_dir(cp));
        ASSERT_TRUE(core_.start());
        EXPECT_TRUE(fs::exists(tx / "rolled-back"));
        EXPECT_EQ(tree(paths), before);
        const std::string id = tx.filename().string();
        EXPECT_EQ(recovery_lines(id + " cannot tell restored content from other edits").size(), 1u);
        EXPECT_EQ(recovery_lines(id + " rewrote src/f0 from the safety checkpoint").size(), 1u);
        EXPECT_EQ(recovery_lines(id + " rewrote src/f1 from the safety checkpoint").size(), 1u);
        EXPECT_EQ(recovery_lines(id + " rewrote src/f3 from the safety checkpoint").size(), 1u);
        EXPECT_TRUE(recovery_lines(id + " rewrote src/f2").empty());
        EXPECT_TRUE(recovery_lines("cannot finish").empty());
        if (HasFailure()) return;
    }
}

// A restore killed before its "prepared" marker touched no workspace file:
// the next start removes its folder and says so once; later starts and
// restores say nothing more of it, and the next restore goes through.
TEST_F(CheckpointRestoreTest, ARestoreKilledBeforeItWasPreparedIsRemovedAndNamedOnce) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const auto [paths, source, before, cp] = two_files_checkpointed();
    for (const char* step : {"restore.transaction_created", "restore.document_written"}) {
        SCOPED_TRACE(step);
        write_tree(before);
        std::set<fs::path> earlier;
        for (const auto& entry : fs::directory_iterator(tx_root())) earlier.insert(entry.path());
        restore_killed_at(step, cp);
        fs::path tx;
        for (const auto& entry : fs::directory_iterator(tx_root())) {
            if (!earlier.contains(entry.path())) tx = entry.path();
        }
        ASSERT_FALSE(tx.empty());
        ASSERT_FALSE(fs::exists(tx / "prepared"));
        EXPECT_EQ(tree(paths), before);

        const std::string named = "removed restore transaction " + tx.filename().string() +
                                  ": it stopped before it was prepared";
        for (int start = 0; start < 2; ++start) {
            if (start > 0) core_.kill_hard();
            ASSERT_TRUE(core_.start());
            EXPECT_EQ(recovery_lines(named).size(), 1u);
            EXPECT_EQ(recovery_lines(tx.filename().string()).size(), 1u);
            EXPECT_FALSE(fs::exists(tx));
            EXPECT_EQ(tree(paths), before);
        }
        const json again = challenge(cp);
        CoreResponse r = confirm(again["challengeId"], mac_for(again["challengeId"]));
        ASSERT_TRUE(r.ok) << r.error->code << ": " << r.error->message;
        EXPECT_EQ(tree(paths), source);
        EXPECT_EQ(recovery_lines(tx.filename().string()).size(), 1u);
    }
}

// A transaction that cannot be finished (its safety checkpoint damaged)
// does not stop the start; while it stays open every new restore is refused
// with its folder named, and the files stay as they are. Once it can be
// finished, the next restore finishes it first, and the restore then
// acknowledged is never undone by a later start.
TEST_F(CheckpointRestoreTest, AnOpenTransactionBlocksNewRestoresAndNeverUndoesALaterOne) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const auto [paths, source, before, cp] = two_files_checkpointed();
    write_tree(before);
    const fs::path tx = restore_killed_after_apply(cp);
    const fs::path blobs = checkpoint_dir(safety_of(tx)) / "blobs";
    std::map<fs::path, std::string> kept;
    for (const auto& blob : fs::directory_iterator(blobs)) {
        kept[blob.path()] = read_bytes(blob.path());
        write_bytes(blob.path(), "damaged\n");
    }

    for (int start = 0; start < 2; ++start) {
        if (start > 0) core_.kill_hard();
        ASSERT_TRUE(core_.start());
        EXPECT_EQ(recovery_lines("cannot finish restore transaction " + tx.string() + ": ").size(),
                  static_cast<std::size_t>(start + 1));
        EXPECT_FALSE(fs::exists(tx / "rolled-back"));
        const uint64_t revision = task_revision();
        const json c = challenge(cp);
        CoreResponse r = confirm(c["challengeId"], mac_for(c["challengeId"]));
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error->code, "CHECKPOINT_RESTORE_FAILED");
        EXPECT_TRUE(r.error->message.starts_with("cannot restore while restore transaction " +
                                                 tx.string() + " is unfinished: "))
            << r.error->message;
        EXPECT_EQ(audit_types().back(), "CHECKPOINT_RESTORE_DENIED");
        EXPECT_EQ(task_revision(), revision);
        EXPECT_EQ(tree(paths), source);
    }

    // Mended while the Core runs: the next restore finishes the open one
    // first, leaving alone what the owner saved meanwhile.
    for (const auto& [path, bytes] : kept) write_bytes(path, bytes);
    write_bytes(workspace_ + "/src/f1", "the owner's edit\n");
    const json c = challenge(cp);
    CoreResponse r = confirm(c["challengeId"], mac_for(c["challengeId"]));
    ASSERT_TRUE(r.ok) << r.error->code << ": " << r.error->message;
    EXPECT_TRUE(fs::exists(tx / "rolled-back"));
    EXPECT_EQ(recovery_lines(tx.filename().string() +
                             " left src/f1 as it is: it holds an edit the restore did not make")
                  .size(),
              1u);
    EXPECT_EQ(tree(paths), source);
    // The acknowledged restore's safety checkpoint holds what the finished
    // transaction put back beside the owner's edit.
    const Tree between = {{"src/f0", "before 0\n"}, {"src/f1", "the owner's edit\n"}};
    const std::string safety = (*r.result)["safetyCheckpoint"]["checkpointId"];
    const json again = challenge(safety);
    ASSERT_TRUE(confirm(again["challengeId"], mac_for(again["challengeId"])).ok);
    EXPECT_EQ(tree(paths), between);
    core_.kill_hard();
    ASSERT_TRUE(core_.start());
    EXPECT_EQ(tree(paths), between);
}

// A data folder that holds an open transaction beside a later acknowledged
// restore of the same files (the owner moved the open one aside and back):
// the start finishes the open one without undoing the later restore.
TEST_F(CheckpointRestoreTest, ALaterAcknowledgedRestoreIsNeverUndone) {
    ASSERT_TRUE(core_.start());
    grant_and_task();
    const std::vector<std::string> paths = {"src/f0", "src/f1", "src/f2"};
    const Tree source = {
        {"src/f0", "source 0\n"}, {"src/f1", "source 1\n"}, {"src/f2", "source 2\n"}};
    write_tree(source);
    const std::string cp = checkpoint(paths);
    write_tree({{"src/f0", "before 0\n"}, {"src/f1", "before 1\n"}, {"src/f2", "source 2\n"}});
    const fs::path tx = restore_killed_after_apply(cp);
    const fs::path aside = core_.localappdata() + "/aside";
    fs::rename(tx, aside);
    ASSERT_TRUE(core_.start());
    write_bytes(workspace_ + "/src/f2", "edited after the first restore\n");
    const json c = challenge(cp);
    CoreResponse r = confirm(c["challengeId"], mac_for(c["challengeId"]));
    ASSERT_TRUE(r.ok) << r.error->code << ": " << r.error->message;
    const std::string later = (*r.result)["restore"]["transactionId"];
    EXPECT_EQ(tree(paths), source);
    core_.kill_hard();
    fs::rename(aside, tx);
    ASSERT_TRUE(core_.start());
    EXPECT_TRUE(fs::exists(tx / "rolled-back"));
    EXPECT_EQ(tree(paths), source);
    for (const std::string& path : paths) {
        EXPECT_EQ(recovery_lines(tx.filename().string() + " left " + path +
                                 " as it is: the later restore " + later + " changed it")
                      .size(),
                  1u)
            << path;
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
    const unsigned seed = kelvra::testing::test_seed();
    SCOPED_TRACE(kelvra::testing::seed_trace(seed));
    std::cout << kelvra::testing::seed_trace(seed) << "\n";
    std::mt19937 random(seed);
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
}  // namespace kelvra::testing
