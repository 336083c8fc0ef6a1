// Restore apply, rollback and recovery: the workspace ends holding exactly
// the source content or exactly the safety content, file by file with its
// mode, whatever fails and wherever the power goes off, and a recovery
// interrupted by a second power cut ends the same way.

#include "checkpoint/restore_apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "checkpoint_fixture.h"
#include "protocol/crypto.h"
#include "protocol/fault_env.h"

namespace kelvra::testing {
namespace {

struct FileImage {
    std::string bytes;
    unsigned mode = 0;
    bool operator==(const FileImage&) const = default;
};
using TreeImage = std::map<std::string, FileImage>;

constexpr uint64_t kApproved = 5;
constexpr uint64_t kNow = 1700000000;

class RestoreTree : public CheckpointDirs {
  protected:
    // Source: three files as they were; then the workspace moves on (one
    // file changed, one changed and made executable, one unchanged) and
    // the safety checkpoint is taken of that.
    void SetUp() override {
        CheckpointDirs::SetUp();
        paths_.clear();
        files_.clear();
        for (const auto& [path, seed] : std::vector<std::pair<std::string, unsigned>>{
                 {"notes.txt", 1}, {"src/main.c", 2}, {"src/deep/big.bin", 3}}) {
            paths_.push_back(path);
            files_.push_back(
                add_file(path, pattern_bytes(path == "src/deep/big.bin" ? 150000 : 900, seed)));
        }
        fs::permissions(workspace_ / "notes.txt", fs::perms(0640));
        auto src = create_checkpoint(default_env(), root_, request(files_), kNow);
        ASSERT_TRUE(src) << src.error();
        source_id_ = src->checkpointId;
        source_ = image();
        write_bytes(workspace_ / "notes.txt", "edited after the source");
        write_bytes(workspace_ / "src/main.c", pattern_bytes(4000, 9));
        fs::permissions(workspace_ / "src/main.c", fs::perms(0755));
        auto safety_request = request(files_);
        safety_request.taskRevision = kApproved;
        auto safety = create_checkpoint(default_env(), root_, safety_request, kNow);
        ASSERT_TRUE(safety) << safety.error();
        safety_id_ = safety->checkpointId;
        safety_ = image();
        // Modes are kept from the file replaced: the source image carries
        // the safety modes.
        for (auto& [path, file] : source_) file.mode = safety_.at(path).mode;
    }

    TreeImage image() const {
        TreeImage out;
        for (const std::string& path : paths_) {
            const fs::path p = workspace_ / path;
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0) continue;
            out[path] = {read_bytes(p), static_cast<unsigned>(st.st_mode & 07777)};
        }
        return out;
    }

    // Hidden temporary or backup files this library leaves behind.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(workspace_)) {
            if (entry.path().filename().string().find(".kelvra-ai-restore-") != std::string::npos) {
                out.push_back(entry.path().string());
            }
        }
        return out;
    }

    fs::path tx_root() const { return base_ / "managed" / "restore-transactions"; }

    std::vector<fs::path> transactions() const {
        std::vector<fs::path> out;
        if (!fs::exists(tx_root())) return out;
        for (const auto& entry : fs::directory_iterator(tx_root())) out.push_back(entry.path());
        return out;
    }

    // This restore's transaction, prepared and left as a crash right after
    // its preparation leaves it.
    TextResult<PreparedRestoreTransaction> prepare() {
        auto source = load_verified_checkpoint(default_env(), root_, source_id_);
        if (!source) return std::unexpected(source.error().text);
        return prepare_restore_transaction(default_env(), root_, *source, safety_id_,
                                           workspace_.string(), kApproved, kApproved + 1, kNow);
    }

    KindedResult<RestoreResult, RestoreErrorKind> restore(
        Env& env, const RestoreProofConsumer& consume = {}) {
        return restore_checkpoint(env, root_, source_id_, safety_id_, workspace_.string(),
                                  kApproved, kApproved + 1, consume, kNow);
    }

    // The workspace holds one whole image, no leftovers, and every
    // transaction has a final marker that agrees with it.
    void expect_whole(const std::string& label) {
        const TreeImage now = image();
        const bool is_source = now == source_;
        EXPECT_TRUE(is_source || now == safety_) << label;
        EXPECT_TRUE(leftovers().empty()) << label << ": " << leftovers().front();
        for (const fs::path& tx : transactions()) {
            const bool committed = fs::exists(tx / "committed");
            const bool rolled_back = fs::exists(tx / "rolled-back");
            if (!fs::exists(tx / "prepared")) continue;  // never touched a file
            EXPECT_TRUE(committed || rolled_back) << label;
            if (rolled_back) {
                EXPECT_EQ(now, safety_) << label;
            } else if (committed) {
                EXPECT_TRUE(is_source) << label;
            }
        }
    }

    std::vector<CheckpointSourceFile> files_;
    std::vector<std::string> paths_;
    std::string source_id_;
    std::string safety_id_;
    TreeImage source_;
    TreeImage safety_;
};

TEST_F(RestoreTree, RestoresChangedAndUnchangedFilesKeepingModes) {
    auto result = restore(default_env());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(image(), source_);
    EXPECT_FALSE(result->rolledBack);
    EXPECT_EQ(result->restoredFiles, 3u);
    EXPECT_EQ(result->restoredBytes, 900u + 900u + 150000u);
    const fs::path tx = tx_root() / result->transactionId;
    for (const char* marker : {"prepared", "committing", "committed"}) {
        EXPECT_TRUE(fs::exists(tx / marker)) << marker;
    }
    EXPECT_FALSE(fs::exists(tx / "rolling-back"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(fs::status(workspace_ / "src/main.c").permissions(), fs::perms(0755));
}

TEST_F(RestoreTree, RefusalsBeforeAnyTransaction) {
    EXPECT_EQ(restore_checkpoint(default_env(), root_, source_id_, safety_id_, workspace_.string(),
                                 kApproved, kApproved + 2, {}, kNow)
                  .error(),
              "restore requires exactly one task revision increment for the safety checkpoint");
    EXPECT_EQ(restore_checkpoint(default_env(), root_, safety_id_, safety_id_, workspace_.string(),
                                 kApproved, kApproved + 1, {}, kNow)
                  .error(),
              "source and safety checkpoints must be different");
    write_bytes(workspace_ / "src/main.c", "edited after the safety capture");
    EXPECT_EQ(restore(default_env()).error(), "workspace changed after safety capture: src/main.c");
    fs::remove(workspace_ / "src/main.c");
    EXPECT_EQ(restore(default_env()).error(), "Step 3C2 restores existing files only");
    EXPECT_TRUE(transactions().empty());
}

TEST_F(RestoreTree, RefusedProofClosesTheTransactionWithoutTouchingFiles) {
    auto result = restore(default_env(), [] { return text_error("owner approval proof expired"); });
    EXPECT_EQ(result.error(), "owner approval proof expired");
    EXPECT_EQ(image(), safety_);
    ASSERT_EQ(transactions().size(), 1u);
    const fs::path tx = transactions().front();
    EXPECT_TRUE(fs::exists(tx / "rolled-back"));
    EXPECT_FALSE(fs::exists(tx / "committing"));
    // An edit made afterwards survives the next start.
    write_bytes(workspace_ / "notes.txt", "owner's newer edit");
    ASSERT_TRUE(recover_restore_transactions(default_env(), root_));
    EXPECT_EQ(read_bytes(workspace_ / "notes.txt"), "owner's newer edit");
}

TEST_F(RestoreTree, PreparedWithoutCommittingIsClosedAtStartWithoutRewriting) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    write_bytes(workspace_ / "notes.txt", "owner's newer edit");
    ASSERT_TRUE(recover_restore_transactions(default_env(), root_));
    EXPECT_EQ(read_bytes(workspace_ / "notes.txt"), "owner's newer edit");
    EXPECT_TRUE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
}

TEST_F(RestoreTree, CommittingWithoutFinalMarkerIsRolledBackFromSafety) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(write_restore_marker(default_env(), prepared->directory, "committing"));
    ASSERT_TRUE(apply_restore_transaction(default_env(), root_, prepared->document));
    EXPECT_EQ(image(), source_);
    // What the owner did before the next start is theirs: a removed file
    // stays removed, an edit stays, and the log names both.
    fs::remove(workspace_ / "notes.txt");
    write_bytes(workspace_ / "src/main.c", "owner's edit after the crash");
    std::vector<std::string> notes;
    ASSERT_TRUE(recover_restore_transactions(
        default_env(), root_, [&](std::string_view line) { notes.emplace_back(line); }));
    TreeImage expected = safety_;
    expected.erase("notes.txt");
    expected["src/main.c"].bytes = "owner's edit after the crash";
    EXPECT_EQ(image(), expected);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("notes.txt as it is"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("src/main.c as it is"), std::string::npos) << notes[1];
    EXPECT_TRUE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
}

// A rollback that cannot open the source checkpoint for lack of descriptors
// cannot tell the restore's content from the owner's edits, yet the source
// is not damaged: the transaction stays open, rewriting nothing, until a
// later rollback can read the source.
TEST_F(RestoreTree, RollbackWithoutADescriptorForTheSourceWaitsForIt) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(write_restore_marker(default_env(), prepared->directory, "committing"));
    ASSERT_TRUE(apply_restore_transaction(default_env(), root_, prepared->document));
    write_bytes(workspace_ / "src/main.c", "owner's edit after the crash");
    TreeImage edited = source_;
    edited["src/main.c"].bytes = "owner's edit after the crash";

    for (const int error : {EMFILE, ENFILE}) {
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kOpen, 1, error, FaultAction::kFail, source_id_ + "/manifest.json");
        std::vector<std::string> notes;
        ASSERT_TRUE(recover_restore_transactions(
            env, root_, [&](std::string_view line) { notes.emplace_back(line); }));
        EXPECT_EQ(image(), edited) << error;
        EXPECT_FALSE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes[0].find("cannot read the source checkpoint"), std::string::npos)
            << notes[0];
    }

    ASSERT_TRUE(recover_restore_transactions(default_env(), root_));
    TreeImage expected = safety_;
    expected["src/main.c"].bytes = "owner's edit after the crash";
    EXPECT_EQ(image(), expected);
    EXPECT_TRUE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
}

// A restore that stopped before "prepared" touched no workspace file: its
// folder (empty, or holding the document it was writing) goes, and is named
// once. A folder holding anything else is kept, and named at each recovery.
TEST_F(RestoreTree, RecoveryEntriesWithoutPreparedOrNotFolders) {
    const std::string empty = "restore-0123456789abcdef0123456789abcdef";
    const std::string documented = "restore-fedcba9876543210fedcba9876543210";
    const std::string other = "restore-00000000000000000000000000000000";
    fs::create_directories(tx_root() / empty);
    write_bytes(tx_root() / documented / "transaction.json", "{\"schemaVersion\": 1");
    write_bytes(tx_root() / other / "notes.txt", "the owner's\n");
    std::vector<std::string> notes;
    ASSERT_TRUE(recover_restore_transactions(
        default_env(), root_, [&](std::string_view line) { notes.emplace_back(line); }));
    std::sort(notes.begin(), notes.end());
    const std::string removed =
        ": it stopped before it was prepared, and nothing of it was applied";
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "removed restore transaction " + empty + removed,
                         "removed restore transaction " + documented + removed,
                         "restore transaction " + other +
                             " lacks the prepared marker and was kept: it holds notes.txt, which "
                             "an unprepared restore does not write"}));
    EXPECT_FALSE(fs::exists(tx_root() / empty));
    EXPECT_FALSE(fs::exists(tx_root() / documented));
    EXPECT_EQ(read_bytes(tx_root() / other / "notes.txt"), "the owner's\n");
    notes.clear();
    ASSERT_TRUE(recover_restore_transactions(
        default_env(), root_, [&](std::string_view line) { notes.emplace_back(line); }));
    EXPECT_EQ(notes.size(), 1u);
    fs::remove_all(tx_root() / other);
    fs::create_directories(tx_root() / "restore-both");
    write_bytes(tx_root() / "restore-both" / "committed", "");
    write_bytes(tx_root() / "restore-both" / "rolled-back", "");
    write_bytes(tx_root() / "unrelated", "");
    EXPECT_TRUE(recover_restore_transactions(default_env(), root_));
    // Not a folder: skipped and named, never a reason to stop.
    write_bytes(tx_root() / "restore-file", "");
    notes.clear();
    ASSERT_TRUE(recover_restore_transactions(
        default_env(), root_, [&](std::string_view line) { notes.emplace_back(line); }));
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         "restore transaction entry restore-file is not a regular directory; "
                         "skipped"),
              1);
    EXPECT_TRUE(prepare_checkpoint_root(default_env(), root_));
    EXPECT_EQ(read_bytes(tx_root() / "restore-file"), "");
}

TEST_F(RestoreTree, CommittedMarkerThatCannotBeWrittenRollsBackAtOnce) {
    FaultEnv env(default_env());
    env.fail_nth(EnvOp::kOpen, 1, ENOSPC, FaultAction::kFail, "/committed");
    auto result = restore(env);
    ASSERT_FALSE(result);
    EXPECT_TRUE(
        result.error().text.starts_with("RESTORE_FAILED_ROLLED_BACK: cannot create restore "
                                        "marker committed: "))
        << result.error();
    EXPECT_EQ(result.error().kind, RestoreErrorKind::kRolledBack);
    EXPECT_EQ(image(), safety_);
    ASSERT_TRUE(recover_restore_transactions(default_env(), root_));
    EXPECT_EQ(image(), safety_);
}

TEST_F(RestoreTree, TargetSwappedForALinkIsNotFollowed) {
    fs::path outside = base_ / "outside";
    write_bytes(outside, "outside");
    // The third file (in manifest order) turns into a link after the checks.
    // Changed in the source too, so that the file is replaced.
    write_bytes(workspace_ / "src/deep/big.bin", pattern_bytes(150000, 7));
    auto safety_request = request(files_);
    safety_request.taskRevision = kApproved;
    auto safety = create_checkpoint(default_env(), root_, safety_request, kNow);
    ASSERT_TRUE(safety) << safety.error();
    safety_id_ = safety->checkpointId;
    HookEnv env([&](std::string_view call, const std::string& path, int) {
        if (call == "openat" && path.starts_with(".big.bin.kelvra-ai-") && path.ends_with(".new") &&
            !fs::is_symlink(workspace_ / "src/deep/big.bin")) {
            fs::remove(workspace_ / "src/deep/big.bin");
            fs::create_symlink(outside, workspace_ / "src/deep/big.bin");
        }
    });
    auto result = restore(env);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("restore target changed to a non-regular file"),
              std::string::npos)
        << result.error();
    EXPECT_EQ(read_bytes(outside), "outside");
    EXPECT_TRUE(leftovers().empty());
}

// An owner's save during the restore is never overwritten, wherever it
// lands: before the apply's re-check (nothing is rewritten at all), or just
// before a file's rename after another file was already replaced (that file
// goes back, the saved one keeps the save).
TEST_F(RestoreTree, SavesMadeDuringTheRestoreAreKept) {
    struct Case {
        const char* name;
        std::string hook_path;  // the save happens as this name is opened
        std::string saved;      // the file saved
        std::string error;      // the failure the answer carries
    };
    const Case cases[] = {
        {"at committing", "/committing", "notes.txt",
         "workspace changed after safety capture: notes.txt"},
        {"before the second file's rename", ".main.c.kelvra-ai-", "src/main.c",
         std::string(kRestoreTargetChanged) + ": src/main.c"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        SCOPED_TRACE(c.name);
        bool saved = false;
        HookEnv env([&](std::string_view call, const std::string& path, int) {
            if ((call == "open" || call == "openat") && !saved &&
                path.find(c.hook_path) != std::string::npos) {
                saved = true;
                write_bytes(workspace_ / c.saved, "the owner's save");
            }
        });
        auto result = restore(env);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), std::string(kRestoreFailedRolledBack) + ": " + c.error);
        // The kind, not the words, tells the Core which code to answer.
        EXPECT_EQ(result.error().kind, RestoreErrorKind::kRolledBack);
        TreeImage expected = safety_;
        expected[c.saved].bytes = "the owner's save";
        EXPECT_EQ(image(), expected);
        EXPECT_TRUE(leftovers().empty());
        ASSERT_EQ(transactions().size(), 1u);
        EXPECT_TRUE(fs::exists(transactions().front() / "rolled-back"));
        ASSERT_TRUE(recover_restore_transactions(default_env(), root_));
        EXPECT_EQ(image(), expected);
    }
}

// A start after a crash past "committing" that finds every file at its
// safety content writes nothing to the workspace, so a full disk does not
// stop it.
TEST_F(RestoreTree, RecoveryWithEverythingAtSafetyWritesNothing) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(write_restore_marker(default_env(), prepared->directory, "committing"));
    const auto inode = [&](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat((workspace_ / path).c_str(), &st), 0);
        return st.st_ino;
    };
    std::map<std::string, ino_t> before;
    for (const std::string& path : paths_) before[path] = inode(path);
    FaultEnv env(default_env());
    env.fail_from(EnvOp::kWrite, 1, ENOSPC);
    env.fail_from(EnvOp::kRename, 1, ENOSPC);
    ASSERT_TRUE(recover_restore_transactions(env, root_));
    EXPECT_EQ(image(), safety_);
    for (const std::string& path : paths_) EXPECT_EQ(inode(path), before[path]) << path;
    EXPECT_TRUE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
}

// A file system that refuses RENAME_NOREPLACE (FUSE answers EINVAL, NFS
// EOPNOTSUPP, old kernels ENOSYS), for the workspace and the checkpoint
// store alike.
class FlagRefusingEnv : public ForwardingEnv {
  public:
    explicit FlagRefusingEnv(int refusal) : ForwardingEnv(default_env()), refusal_(refusal) {}
    SysResult<void> rename_noreplace(const std::string&, const std::string&) override {
        return std::unexpected(refusal_);
    }
    SysResult<void> renameat_noreplace(int, const std::string&, int, const std::string&) override {
        return std::unexpected(refusal_);
    }

  private:
    int refusal_;
};

TEST_F(RestoreTree, WorksWhereTheFileSystemRefusesTheNoReplaceFlag) {
    for (int refusal : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        TearDown();
        SetUp();
        SCOPED_TRACE(refusal);
        FlagRefusingEnv env(refusal);
        auto again = request(files_);
        again.taskRevision = kApproved;
        ASSERT_TRUE(create_checkpoint(env, root_, again, kNow));
        auto result = restore(env);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(image(), source_);
        EXPECT_TRUE(leftovers().empty());
        // And the rollback after a later failure, at the next start, in a
        // store where no acknowledged restore came after it.
        TearDown();
        SetUp();
        auto source = load_verified_checkpoint(env, root_, source_id_);
        auto prepared = prepare_restore_transaction(
            env, root_, *source, safety_id_, workspace_.string(), kApproved, kApproved + 1, kNow);
        ASSERT_TRUE(prepared) << prepared.error();
        ASSERT_TRUE(write_restore_marker(env, prepared->directory, "committing"));
        ASSERT_TRUE(recover_restore_transactions(env, root_));
        EXPECT_EQ(image(), safety_);
        EXPECT_TRUE(leftovers().empty());
    }
}

// Two recorded paths that lead to one file (a folder replaced by a link to
// its sibling after the capture) are refused before anything is written.
TEST_F(RestoreTree, TwoPathsThatAreOneFileAreRefused) {
    fs::create_directories(workspace_ / "a");
    fs::create_directories(workspace_ / "b");
    std::vector<CheckpointSourceFile> pair{add_file("a/x", "a's"), add_file("b/x", "b's")};
    auto source = create_checkpoint(default_env(), root_, request(pair), kNow);
    ASSERT_TRUE(source) << source.error();
    auto safety_request = request(pair);
    safety_request.taskRevision = kApproved;
    auto safety = create_checkpoint(default_env(), root_, safety_request, kNow);
    ASSERT_TRUE(safety) << safety.error();
    fs::remove_all(workspace_ / "a");
    fs::create_directory_symlink("b", workspace_ / "a");
    auto result =
        restore_checkpoint(default_env(), root_, source->checkpointId, safety->checkpointId,
                           workspace_.string(), kApproved, kApproved + 1, {}, kNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "restore targets a/x and b/x are the same file");
    EXPECT_EQ(read_bytes(workspace_ / "b/x"), "b's");
    EXPECT_TRUE(transactions().empty());
}

// A transaction the start cannot finish does not stop the start: it is
// named in a note and stays open, and every new restore is refused with its
// folder named (the owner's way out is to move that folder aside, or to
// mend what keeps it from finishing).
TEST_F(RestoreTree, ATransactionThatCannotFinishStaysOpenAndNamed) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_TRUE(write_restore_marker(default_env(), prepared->directory, "committing"));
    const fs::path manifest = checkpoint_dir(safety_id_) / "manifest.json";
    fs::rename(manifest, base_ / "manifest.json");
    std::vector<std::string> notes;
    const RestoreNote note = [&](std::string_view line) { notes.emplace_back(line); };
    ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_, note));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("cannot finish restore transaction " + prepared->directory +
                                     ": cannot stat checkpoint manifest: "))
        << notes[0];
    EXPECT_FALSE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
    auto refused = finish_before_restore(default_env(), root_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("cannot restore while restore transaction " +
                                            prepared->directory + " is unfinished: "))
        << refused.error();
    // Mended: the next attempt finishes it.
    fs::rename(base_ / "manifest.json", manifest);
    EXPECT_TRUE(finish_before_restore(default_env(), root_));
    EXPECT_TRUE(fs::exists(fs::path(prepared->directory) / "rolled-back"));
    EXPECT_EQ(image(), safety_);
}

TEST(RestoreNames, TemporaryNameAndItsLengthLimit) {
    EXPECT_EQ(
        restore_temp_path("/w/notes.txt", "restore-0123456789abcdef0123456789abcdef", 0, ".new"),
        "/w/.notes.txt.kelvra-ai-restore-0123456789abcdef0123456789abcdef-0000.new");
    EXPECT_TRUE(restore_temp_name_fits(std::string(255 - 61, 'a')));
    EXPECT_FALSE(restore_temp_name_fits(std::string(255 - 60, 'a')));
    bool touched = false;
    EXPECT_EQ(apply_restore_replacement(default_env(), AT_FDCWD, std::string(200, 'a'),
                                        {.blob = "/nonexistent",
                                         .sha256 = std::string(64, '0'),
                                         .bytes = 0,
                                         .currentSha256 = std::string(64, '0'),
                                         .currentBytes = 0},
                                        "restore-0123456789abcdef0123456789abcdef", 0, touched)
                  .error(),
              "restore target file name is too long for a temporary file");
}

// Callers keep a save made meanwhile by the error's kind, never its words: a
// target that no longer holds the expected content is kTargetChanged and
// stays as saved; any other failure is kOther.
TEST_F(CheckpointDirs, AReplacementTellsASaveMadeMeanwhileApartByItsKind) {
    write_bytes(base_ / "blob", "restored");
    write_bytes(workspace_ / "a.txt", "the owner's save");
    const int folder = ::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const RestoreReplacement replacement{.blob = (base_ / "blob").string(),
                                         .sha256 = sha256_hex("restored"),
                                         .bytes = 8,
                                         .currentSha256 = sha256_hex("expected"),
                                         .currentBytes = 8};
    const std::string transaction = "restore-0123456789abcdef0123456789abcdef";
    bool touched = false;
    auto changed = apply_restore_replacement(default_env(), folder, "a.txt", replacement,
                                             transaction, 0, touched);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ReplacementErrorKind::kTargetChanged);
    EXPECT_EQ(changed.error().text, kRestoreTargetChanged);
    EXPECT_FALSE(touched);
    EXPECT_EQ(read_bytes(workspace_ / "a.txt"), "the owner's save");

    RestoreReplacement short_blob = replacement;
    short_blob.bytes = 9;
    auto other = apply_restore_replacement(default_env(), folder, "a.txt", short_blob, transaction,
                                           0, touched);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ReplacementErrorKind::kOther);
    EXPECT_EQ(other.error().text, "restore source blob size does not match the manifest");
    ::close(folder);
    EXPECT_EQ(std::distance(fs::directory_iterator(workspace_), fs::directory_iterator()), 1)
        << "no temporary or backup left";
}

// A failure of any one call, then a restart: one whole image either way.
TEST_F(RestoreTree, FailureOfEachCallThenRecoveryLeavesOneWholeImage) {
    FaultEnv probe(default_env());
    ASSERT_TRUE(restore(probe));
    const uint64_t total = probe.calls(EnvOp::kAny);
    for (uint64_t n = 1; n <= total; ++n) {
        TearDown();
        SetUp();
        const std::string label = "call " + std::to_string(n);
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kAny, n, EIO);
        auto result = restore(env);
        if (result) {
            EXPECT_EQ(image(), source_) << label;
        }
        ASSERT_TRUE(recover_restore_transactions(default_env(), root_)) << label;
        expect_whole(label);
        if (HasFailure()) return;
    }
}

// The power goes off before each call of a restore; at the next start the
// recovery is itself cut at each of its calls and run again.
TEST_F(RestoreTree, PowerCutAtEachStepAndDuringRecovery) {
    FaultEnv probe(default_env());
    ASSERT_TRUE(restore(probe));
    const std::vector<EnvOp> kinds = probe.call_kinds();
    for (uint64_t n = 1; n <= kinds.size(); ++n) {
        // A cut before a call that changes nothing on disk leaves what the
        // cut just after the last changing call left.
        if (n > 1 && !FaultEnv::can_change_disk(kinds[n - 2])) continue;
        TearDown();
        SetUp();
        const std::string label = "cut before call " + std::to_string(n);
        {
            FaultEnv env(default_env());
            env.fail_nth(EnvOp::kAny, n, 0, FaultAction::kPowerCut);
            (void)restore(env);
            env.cut_power();
        }
        // How many calls a clean recovery makes from this state.
        const fs::path saved = base_.string() + ".saved";
        fs::remove_all(saved);
        fs::copy(base_, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        uint64_t recovery_calls = 0;
        {
            FaultEnv env(default_env());
            ASSERT_TRUE(recover_restore_transactions(env, root_)) << label;
            recovery_calls = env.calls(EnvOp::kAny);
        }
        expect_whole(label);
        const TreeImage expected = image();
        // Cut the recovery itself at a spread of its calls, for every
        // fourth cut of the restore (each setup takes two captures).
        const uint64_t stride = n % 4 == 0 ? 1 + recovery_calls / 8 : recovery_calls + 1;
        for (uint64_t m = 1; m <= recovery_calls; m += stride) {
            fs::remove_all(base_);
            fs::copy(saved, base_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            {
                FaultEnv env(default_env());
                env.fail_nth(EnvOp::kAny, m, 0, FaultAction::kPowerCut);
                (void)recover_restore_transactions(env, root_);
                env.cut_power();
            }
            ASSERT_TRUE(recover_restore_transactions(default_env(), root_)) << label << " m=" << m;
            EXPECT_EQ(image(), expected) << label << " m=" << m;
            expect_whole(label + " m=" + std::to_string(m));
        }
        fs::remove_all(saved);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace kelvra::testing
