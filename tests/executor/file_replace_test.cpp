// The single-file replacement under injected faults: after every failure the
// target holds exactly its old bytes with its mode and no hidden temporary or
// backup file is left; after a power cut at any call it is whole.

#include "executor/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_root.h"
#include "executor/replacement_record.h"
#include "executor_fixture_support.h"
#include "protocol/crypto.h"
#include "protocol/fault_env.h"

namespace kelvra {
namespace {

using testing::Workspace;

constexpr const char* kOld = "old line\n";
constexpr const char* kNew = "new content, longer than the old\n";
constexpr const char* kId = "0123456789abcdef0123456789abcdef";
// The temporary file's name ends so; the replacement's record, staged as
// "<id>.json.new", does not.
constexpr const char* kTempEnd = "0123456789abcdef0123456789abcdef.new";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> hidden_entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".")) out.push_back(name);
    }
    return out;
}

ReplacementIdSource fixed_id() {
    return [] { return TextResult<std::string>(kId); };
}

// Where the replacements record their hidden files: outside the workspace,
// as the data folder is.
std::string records_of(const Workspace& ws) {
    return ws.outside() + "/records";
}

// The records left in the folder: none once every replacement is settled.
std::vector<std::string> records_left(const Workspace& ws) {
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(records_of(ws), ignored)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

// The replacement as the Core makes it: the target's folder opened beneath
// the root first, every step after that relative to it; it is to replace
// what the file holds now.
TextResult<ReplacementDigests> replace_in(Env& env, const Workspace& ws, const std::string& path,
                                          std::string_view content,
                                          const ReplacementIdSource& id = {}) {
    auto target = open_replacement_target(env, ws.root(), path);
    if (!target)
        return std::unexpected("cannot open target folder: " + std::to_string(target.error()));
    std::error_code ignored;
    const std::string now =
        std::filesystem::is_regular_file(path, ignored) ? sha256_hex(slurp(path)) : "";
    return replace_file_once(env, *target, now, content, records_of(ws), id);
}

class FileReplaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ws_.write("src/file.txt", kOld);
        ASSERT_EQ(::chmod(target().c_str(), 0640), 0);
    }
    std::string target() const { return ws_.path("src/file.txt"); }
    void expect_old_and_clean() {
        EXPECT_EQ(slurp(target()), kOld);
        EXPECT_EQ(mode_of(target()), 0640u);
        EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
    }
    Workspace ws_;
};

TEST_F(FileReplaceTest, ReplacesKeepingModeAndLeavesNoHiddenFiles) {
    FaultEnv env(default_env());
    auto done = replace_in(env, ws_, target(), kNew, fixed_id());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->oldSha256, sha256_hex(kOld));
    EXPECT_EQ(done->newSha256, sha256_hex(kNew));
    EXPECT_EQ(slurp(target()), kNew);
    EXPECT_EQ(mode_of(target()), 0640u);
    EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
    EXPECT_EQ(env.calls(EnvOp::kLink), 1u);
}

TEST_F(FileReplaceTest, EmptyContentAndEmptyFileAreReplaced) {
    auto emptied = replace_in(default_env(), ws_, target(), "");
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(slurp(target()), "");
    auto filled = replace_in(default_env(), ws_, target(), kNew);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(slurp(target()), kNew);
}

TEST_F(FileReplaceTest, RefusesOversizedContentLinksFoldersAndMissingTargets) {
    EXPECT_EQ(replace_in(default_env(), ws_, target(), std::string(262145, 'a')).error(),
              "replacement exceeds 262144 byte limit");
    ws_.link("src/link.txt", "file.txt");
    EXPECT_EQ(replace_in(default_env(), ws_, ws_.path("src/link.txt"), kNew).error(),
              "mutation target must be an existing regular file");
    EXPECT_EQ(replace_in(default_env(), ws_, ws_.path("src"), kNew).error(),
              "mutation target must be an existing regular file");
    EXPECT_TRUE(replace_in(default_env(), ws_, ws_.path("src/none.txt"), kNew)
                    .error()
                    .starts_with("cannot stat mutation target: "));
    ASSERT_TRUE(replace_in(default_env(), ws_, target(), std::string(262144, 'a')));
}

TEST_F(FileReplaceTest, RefusesWhenTheHiddenNamesAreTaken) {
    ws_.write(std::string("src/.file.txt.kelvra-ai-") + kId + ".bak", "someone else's");
    EXPECT_EQ(replace_in(default_env(), ws_, target(), kNew, fixed_id()).error(),
              "mutation temp/backup path already exists");
    EXPECT_EQ(slurp(target()), kOld);
}

struct FaultCase {
    const char* name;
    EnvOp op;
    uint64_t nth;
    const char* suffix;
    const char* message_start;
};

TEST_F(FileReplaceTest, EveryFailedStepLeavesTheOldBytesAndNoHiddenFile) {
    const FaultCase cases[] = {
        {"stat", EnvOp::kLstat, 1, "/file.txt", "cannot stat mutation target: "},
        {"read old", EnvOp::kOpen, 1, "/file.txt", "cannot read mutation target before replace: "},
        {"create temp", EnvOp::kOpen, 1, kTempEnd, "cannot create mutation temp file: "},
        {"write temp", EnvOp::kWrite, 1, kTempEnd, "cannot write mutation temp file: "},
        {"flush temp", EnvOp::kFsync, 1, kTempEnd, "cannot flush mutation temp file: "},
        {"close temp", EnvOp::kClose, 1, kTempEnd, "cannot flush mutation temp file: "},
        {"mode", EnvOp::kFchmod, 1, kTempEnd, "cannot preserve mutation target permissions: "},
        {"verify temp", EnvOp::kRead, 1, kTempEnd, "cannot verify mutation temp file: "},
        {"backup", EnvOp::kLink, 1, ".bak", "cannot stage mutation target backup: "},
        {"commit", EnvOp::kRename, 1, "/file.txt", "cannot commit mutation target: "},
        {"flush folder", EnvOp::kFsync, 1, "/src", "cannot commit mutation target: "},
        {"verify target", EnvOp::kOpen, 2, "/file.txt",
         "mutation verification failed and original was restored"},
        {"remove backup", EnvOp::kUnlink, 1, ".bak", "cannot remove committed mutation backup: "},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        FaultEnv env(default_env());
        env.fail_nth(c.op, c.nth, EIO, FaultAction::kFail, c.suffix);
        auto done = replace_in(env, ws_, target(), kNew, fixed_id());
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.message_start)) << done.error();
        expect_old_and_clean();
    }
}

TEST_F(FileReplaceTest, WithoutHardLinksTheTargetIsMovedAsideAndBack) {
    for (const bool fail_commit : {false, true}) {
        SCOPED_TRACE(fail_commit);
        FaultEnv env(default_env());
        env.fail_nth(EnvOp::kLink, 1, EPERM);
        // The target is moved aside to the backup's name; the commit is the
        // first rename to the target's name.
        if (fail_commit) env.fail_nth(EnvOp::kRename, 1, EIO, FaultAction::kFail, "/file.txt");
        auto done = replace_in(env, ws_, target(), kNew, fixed_id());
        EXPECT_EQ(done.has_value(), !fail_commit);
        EXPECT_EQ(slurp(target()), fail_commit ? kOld : kNew);
        EXPECT_EQ(mode_of(target()), 0640u);
        EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
        if (!fail_commit) {
            ASSERT_TRUE(replace_in(default_env(), ws_, target(), kOld));
        }
    }
}

TEST_F(FileReplaceTest, BackupThatCannotBeRemovedOrPutBackKeepsTheOldBytes) {
    FaultEnv env(default_env());
    env.fail_nth(EnvOp::kUnlink, 1, EIO, FaultAction::kFail, ".bak");
    // The commit is the first rename to the target's name, putting it back
    // the second.
    env.fail_nth(EnvOp::kRename, 2, EIO, FaultAction::kFail, "/file.txt");
    auto done = replace_in(env, ws_, target(), kNew, fixed_id());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(),
              "cannot remove committed mutation backup: Input/output error (os error 5); backup "
              "restore failed: Input/output error (os error 5)");
    const std::string backup = ws_.path("src/" + replacement_backup_name("file.txt", kId));
    EXPECT_EQ(slurp(backup), kOld);
    EXPECT_EQ(slurp(target()), kNew);
}

// Changes the target's bytes behind the routine's back right after the commit.
class TamperingEnv : public FaultEnv {
  public:
    explicit TamperingEnv(std::string target)
        : FaultEnv(default_env()), target_path_(std::move(target)) {}
    SysResult<void> renameat(int from_dir, const std::string& from, int to_dir,
                             const std::string& to) override {
        auto done = FaultEnv::renameat(from_dir, from, to_dir, to);
        if (done && to == "file.txt" && from.ends_with(".new")) {
            std::ofstream(target_path_, std::ios::binary | std::ios::trunc) << "tampered";
        }
        return done;
    }

  private:
    std::string target_path_;
};

TEST_F(FileReplaceTest, VerificationMismatchPutsTheOriginalBack) {
    TamperingEnv env(target());
    auto done = replace_in(env, ws_, target(), kNew, fixed_id());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "mutation verification failed and original was restored");
    expect_old_and_clean();
}

// The owner saves the target at a chosen moment of the routine: at a named
// step, or ("link") just before the backup is staged.
class SavingEnv : public FaultEnv {
  public:
    SavingEnv(std::string moment, std::function<void()> save)
        : FaultEnv(default_env()), moment_(std::move(moment)), save_(std::move(save)) {}
    void crash_point(std::string_view step) override {
        if (step == moment_) save_();
        FaultEnv::crash_point(step);
    }
    SysResult<void> linkat(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) override {
        if (moment_ == "link") save_();
        return FaultEnv::linkat(from_dir, from, to_dir, to);
    }

  private:
    std::string moment_;
    std::function<void()> save_;
};

// Whatever moment the owner's save lands at before the commit, in place or
// as a file renamed over the target, the routine answers that the target
// changed and the save is what the target holds afterwards.
TEST_F(FileReplaceTest, AnOwnersSaveIsNeverReplaced) {
    constexpr const char* kSaved = "the owner's save\n";
    const auto save_in_place = [&] {
        std::ofstream(target(), std::ios::binary | std::ios::trunc) << kSaved;
    };
    const auto save_by_rename = [&] {
        ws_.write("src/editor.tmp", kSaved);
        std::filesystem::rename(ws_.path("src/editor.tmp"), target());
    };
    const struct {
        const char* moment;
        bool in_place;
    } cases[] = {{"link", true},
                 {"link", false},
                 {"replace.backup_staged", true},
                 {"replace.backup_staged", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + (c.in_place ? " in place" : " by rename"));
        ws_.write("src/file.txt", kOld);
        SavingEnv env(c.moment, c.in_place ? std::function<void()>(save_in_place)
                                           : std::function<void()>(save_by_rename));
        auto done = replace_in(env, ws_, target(), kNew, fixed_id());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), replacement_target_changed_text());
        EXPECT_EQ(slurp(target()), kSaved);
        EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
    }
}

// What the replacement reads back must be exactly what it wrote: a file
// changed behind its back (shorter, longer, or one byte other, also past the
// first 64 KiB it reads) is caught before the commit in the temporary file,
// and after it in the target, which then gets its old bytes back.
TEST_F(FileReplaceTest, BytesChangedBehindTheReplacementAreCaught) {
    const std::string large = std::string(100000, 'x') + "\n" + std::string(50000, 'y');
    const std::string temp = ws_.path("src/" + replacement_temp_name("file.txt", kId));
    const struct {
        const char* moment;
        bool in_temp;
        const char* message;
    } moments[] = {{"replace.record_flushed", true, "mutation temp verification mismatch"},
                   {"replace.folder_flushed", false,
                    "mutation verification failed and original was restored"}};
    for (const auto& m : moments) {
        for (const std::string& content : {std::string(kNew), large}) {
            std::string other_byte = content;
            other_byte[content.size() - 2] ^= 1;
            for (const std::string& changed :
                 {content.substr(0, content.size() - 1), content + "z", other_byte}) {
                SCOPED_TRACE(std::string(m.moment) + ", " + std::to_string(content.size()) +
                             " bytes changed to " + std::to_string(changed.size()));
                const std::string path = m.in_temp ? temp : target();
                SavingEnv env(m.moment, [&] {
                    std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
                });
                auto done = replace_in(env, ws_, target(), content, fixed_id());
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error(), m.message);
                expect_old_and_clean();
            }
        }
    }
}

// Bytes other than the expected ones are refused before anything is written.
TEST_F(FileReplaceTest, ATargetThatDiffersFromTheExpectedBytesIsLeftAlone) {
    FaultEnv env(default_env());
    auto target = open_replacement_target(env, ws_.root(), this->target());
    ASSERT_TRUE(target);
    auto done = replace_file_once(env, *target, sha256_hex("checkpointed\n"), kNew, records_of(ws_),
                                  fixed_id());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), replacement_target_changed_text());
    EXPECT_EQ(env.calls(EnvOp::kWrite), 0u);
    expect_old_and_clean();
}

// The commit is durable exactly when the folder the target was opened in is
// flushed through its descriptor: cut before that flush, the rename is lost
// and the old bytes come back; cut after it, the new bytes stay.
TEST_F(FileReplaceTest, TheCommitLastsOnceTheTargetFolderDescriptorIsFlushed) {
    const struct {
        const char* step;
        const char* after_cut;
    } cases[] = {{"replace.backup_staged", kOld},
                 {"replace.committed", kOld},
                 {"replace.folder_flushed", kNew},
                 {"replace.backup_removed", kNew}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        FaultEnv env(default_env());
        env.cut_power_at(c.step);
        auto done = replace_in(env, ws_, target(), kNew, fixed_id());
        EXPECT_TRUE(env.power_is_off());
        env.cut_power();
        EXPECT_EQ(slurp(target()), c.after_cut);
        if (done) {
            EXPECT_EQ(std::string(c.after_cut), kNew);
        }
        EXPECT_EQ(mode_of(target()), 0640u);
        // The next start takes away what the replacement left, and only that.
        ASSERT_TRUE(settle_replacement_records(default_env(), records_of(ws_), {}));
        EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
        EXPECT_TRUE(records_left(ws_).empty());
        EXPECT_EQ(slurp(target()), c.after_cut);
        if (slurp(target()) == kNew) {
            ASSERT_TRUE(replace_in(default_env(), ws_, target(), kOld));
        }
    }
}

// A power cut at any call, on a file system with hard links and on one
// without (where the target is moved to the backup name first): the next
// start finds the target whole under its name, old or new, and leaves no
// hidden file and no record; the owner's own file of the same shape stays.
// The replacement records itself, or (as the Core makes it) its record is
// written ahead of the checkpoint it takes of the target, in the checkpoint
// store's folder, with only the record's bytes flushed: the flush that
// publishes the checkpoint makes its entry durable.
TEST_F(FileReplaceTest, PowerCutAtAnyCallLeavesTheTargetWholeAndTheStartCleansUp) {
    const std::string owners =
        ws_.path("src/.file.txt.kelvra-ai-ffffffffffffffffffffffffffffffff.bak");
    // The Core's order: the record, the checkpoint, the replacement.
    const auto recorded_ahead = [&](Env& env, const std::string& store) {
        auto target = open_replacement_target(env, ws_.root(), this->target());
        if (!target) return TextResult<ReplacementDigests>(text_error("cannot open the folder"));
        const std::string old = slurp(this->target());
        auto record = record_replacement(env, *target, sha256_hex(old), old.size(), kNew, store);
        if (!record) return TextResult<ReplacementDigests>(std::unexpected(record.error()));
        const CheckpointRequest request{.taskId = "t1",
                                        .taskRevision = 3,
                                        .grantId = "g1",
                                        .grantRevision = 2,
                                        .files = {{"src/file.txt", this->target()}},
                                        .workspaceRoot = ws_.root()};
        if (auto taken = create_checkpoint(env, store, request, 1'800'000'000); !taken) {
            drop_replacement_record(env, store, record->id);
            return TextResult<ReplacementDigests>(std::unexpected(taken.error()));
        }
        return replace_recorded(env, *target, *record, kNew, store);
    };
    for (const bool ahead : {false, true}) {
        for (const bool hard_links : {true, false}) {
            for (uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(ahead ? "recorded ahead, " : "") +
                             (hard_links ? "hard links, " : "no hard links, ") +
                             std::to_string(nth));
                // A store of its own each time, far from its ceiling.
                const std::string records = ahead ? ws_.outside() + "/checkpoints-" +
                                                        std::to_string(nth) +
                                                        (hard_links ? "" : "-aside")
                                                  : records_of(ws_);
                if (ahead) {
                    ASSERT_TRUE(prepare_checkpoint_root(default_env(), records));
                }
                FaultEnv env(default_env());
                if (!hard_links) env.fail_from(EnvOp::kLink, 1, EPERM);
                env.fail_nth(EnvOp::kAny, nth, 0, FaultAction::kPowerCut);
                auto done =
                    ahead ? recorded_ahead(env, records) : replace_in(env, ws_, target(), kNew);
                const bool cut = env.power_is_off();
                env.cut_power();
                std::ofstream(owners) << kOld;
                ASSERT_TRUE(ahead ? settle_replacement_records_in(default_env(), records, {})
                                  : settle_replacement_records(default_env(), records, {}));
                const std::string now = slurp(target());
                EXPECT_TRUE(now == kOld || now == kNew) << now;
                EXPECT_EQ(mode_of(target()), 0640u);
                if (done) {
                    EXPECT_EQ(now, kNew);
                }
                EXPECT_EQ(slurp(owners), kOld);
                std::filesystem::remove(owners);
                EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
                std::error_code ignored;
                for (const auto& entry : std::filesystem::directory_iterator(records, ignored)) {
                    const std::string name = entry.path().filename().string();
                    EXPECT_TRUE(ahead && name.starts_with("cp-")) << "left: " << name;
                }
                if (now == kNew) {
                    ASSERT_TRUE(replace_in(default_env(), ws_, target(), kOld));
                }
                if (HasFailure() || !cut) break;
                ASSERT_LT(nth, 1000u);
            }
        }
    }
}

// The record keeps the identity of the folder it was made in; one stored
// before that reads without it, and half an identity is no record.
TEST(ReplacementRecordText, KeepsTheIdentityOfItsFolder) {
    const ReplacementRecord made{
        .id = kId,
        .root = "/w",
        .folder = "/w/src",
        .name = "file.txt",
        .oldSha256 = sha256_hex(kOld),
        .oldBytes = 9,
        .newSha256 = sha256_hex(kNew),
        .newBytes = 33,
        .movedAside = false,
        .folderIdentity = {{.device = 2049, .inode = std::uint64_t{1} << 40}}};
    auto again = parse_replacement_record(replacement_record_text(made));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, made);
    std::string text = replacement_record_text(made);
    const auto inode = text.find(",\n  \"folderInode\"");
    ASSERT_NE(inode, std::string::npos) << text;
    text.erase(inode, text.find('\n', inode + 2) - inode);
    EXPECT_FALSE(parse_replacement_record(text)) << text;
}

// A power cut at any call, and the owner removing or saving the target
// before the next start: what the owner did stays. Where the target was
// moved aside (no hard links), a removed target and one the Core left only
// in the backup look alike: the backup comes back, never anything else.
TEST_F(FileReplaceTest, AfterAPowerCutTheOwnersRemovalAndSaveStand) {
    constexpr const char* kSaved = "the owner's save\n";
    for (const bool hard_links : {true, false}) {
        for (const bool remove : {true, false}) {
            for (uint64_t nth = 1;; ++nth) {
                SCOPED_TRACE(std::string(hard_links ? "hard links, " : "no hard links, ") +
                             (remove ? "removed, " : "saved, ") + std::to_string(nth));
                ws_.write("src/file.txt", kOld);
                FaultEnv env(default_env());
                if (!hard_links) env.fail_from(EnvOp::kLink, 1, EPERM);
                env.fail_nth(EnvOp::kAny, nth, 0, FaultAction::kPowerCut);
                (void)replace_in(env, ws_, target(), kNew);
                const bool cut = env.power_is_off();
                env.cut_power();
                ASSERT_TRUE(std::filesystem::exists(target()));
                if (remove) {
                    std::filesystem::remove(target());
                } else {
                    std::ofstream(target(), std::ios::binary | std::ios::trunc) << kSaved;
                }
                ASSERT_TRUE(settle_replacement_records(default_env(), records_of(ws_), {}));
                if (!remove) {
                    EXPECT_EQ(slurp(target()), kSaved);
                } else if (hard_links || !std::filesystem::exists(target())) {
                    EXPECT_FALSE(std::filesystem::exists(target()));
                } else {
                    EXPECT_EQ(slurp(target()), kOld);
                    ASSERT_TRUE(std::filesystem::remove(target()));
                }
                EXPECT_TRUE(hidden_entries(ws_.path("src")).empty());
                EXPECT_TRUE(records_left(ws_).empty());
                if (HasFailure() || !cut) break;
                ASSERT_LT(nth, 1000u);
            }
        }
    }
}

}  // namespace
}  // namespace kelvra
