/*
 * Runs file operations through a FaultEnv wrapped around the default Env and checks two things:
 * that injected errors strike exactly the chosen calls, and that a simulated power cut keeps only
 * what was flushed. The tests are table driven: a case arms a fault or performs some operations on
 * a fresh TempRoot, and the result is then compared with the real files on disk. Files and their
 * folders are flushed separately, so the tables vary the two flushes independently. The last test
 * uses the same fault injection to make a rename flag look unsupported.
 */
#include "protocol/fault_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// Writes a whole file through the Env, flushing it when asked.
SysResult<void> put(Env& env, const std::string& path, const std::string& content, bool flush) {
    // O_TRUNC lets the same name be written repeatedly, which the tests use both for counting
    // calls and for overwriting durable content.
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return std::unexpected(fd.error());
    auto done = write_all(env, *fd, content);
    // A failed write skips the flush, so an injected write error also changes how many fsync calls
    // are counted.
    if (done && flush) done = env.fsync(*fd);
    // The close runs even after a failed write or flush, so the descriptor is not leaked. Its own
    // error is returned only when nothing failed earlier; the first failure wins.
    auto closed = env.close(*fd);
    if (!done) return done;
    return closed;
}

// Creates `name` in the opened folder `dir` through the Env, the file flushed.
SysResult<void> put_at(Env& env, int dir, const std::string& name, const std::string& content) {
    // O_EXCL makes this fail if the name is already there, so unlike put it cannot rewrite a file.
    auto fd = env.openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::unexpected(fd.error());
    auto done = write_all(env, *fd, content);
    // The data is flushed unconditionally here, which leaves the folder flush as the only thing
    // that decides whether the new name survives a cut.
    if (done) done = env.fsync(*fd);
    auto closed = env.close(*fd);
    if (!done) return done;
    return closed;
}

// What a case expects after the power cut: each name below `folder` with its
// content, or absent (nullopt).
void expect_after_cut(const TempRoot& root, const std::string& folder, const char* case_name,
                      const std::map<std::string, std::optional<std::string>>& after) {
    for (const auto& [name, content] : after) {
        // Plain concatenation, so a non-empty `folder` has to end in a slash: "dir/" and "n" give
        // "dir/n".
        const std::string path = root.path(folder + name);
        if (!content) {
            EXPECT_FALSE(exists(path)) << case_name << ": " << name;
        } else {
            EXPECT_TRUE(exists(path)) << case_name << ": " << name;
            EXPECT_EQ(read_file(path), *content) << case_name << ": " << name;
        }
    }
}

// Each flushed put makes an open, a write, an fsync and a close. That is why the third call of any
// kind is the fsync of the first put, and why the second write to b.txt falls in the fourth put.
// Exactly one put fails per case, which shows that a fault fires once and is then spent.
TEST(FaultEnvFaults, FailsOnlyTheNthMatchingCall) {
    struct Case {
        const char* name;
        EnvOp op;
        uint64_t nth;
        std::string suffix;
        std::vector<bool> expect_ok;  // for the writes of a.txt, b.txt, a.txt, b.txt
    };
    const Case cases[] = {
        {"second open", EnvOp::kOpen, 2, "", {true, false, true, true}},
        {"first fsync", EnvOp::kFsync, 1, "", {false, true, true, true}},
        {"second write to b", EnvOp::kWrite, 2, "b.txt", {true, true, true, false}},
        {"third call of any kind", EnvOp::kAny, 3, "", {false, true, true, true}},
        {"close of b", EnvOp::kClose, 1, "/b.txt", {true, false, true, true}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        // O_CREAT makes the file but not its parent folder, so the folder has to exist before the
        // first put.
        std::filesystem::create_directories(root.data_root());
        FaultEnv env(default_env());
        env.fail_nth(c.op, c.nth, ENOSPC, FaultAction::kFail, c.suffix);
        // Both names come up twice, so counting all calls and counting only those matching a
        // suffix pick different puts.
        const char* names[] = {"a.txt", "b.txt", "a.txt", "b.txt"};
        for (size_t i = 0; i < 4; ++i) {
            auto done = put(env, root.path(names[i]), "x", true);
            EXPECT_EQ(done.has_value(), c.expect_ok[i]) << c.name << " write " << i;
            if (!done) {
                EXPECT_EQ(done.error(), ENOSPC) << c.name;
            }
        }
    }
}

// A fault set with fail_from stays active from its starting call onwards, unlike one set with
// fail_nth, until clear_faults removes it.
TEST(FaultEnvFaults, FailFromKeepsFailingAndCountsEveryCall) {
    TempRoot root;
    std::filesystem::create_directories(root.data_root());
    FaultEnv env(default_env());
    env.fail_from(EnvOp::kRename, 2, EXDEV);
    write_file(root.path("a"), "1");
    EXPECT_TRUE(env.rename(root.path("a"), root.path("b")).has_value());
    // These are renames 2, 3 and 4, all at or past the threshold of 2.
    for (int i = 0; i < 3; ++i) {
        auto renamed = env.rename(root.path("b"), root.path("c"));
        ASSERT_FALSE(renamed.has_value());
        EXPECT_EQ(renamed.error(), EXDEV);
    }
    // The failed renames never touched the disk, so the file still has the name that the first
    // rename gave it.
    EXPECT_TRUE(exists(root.path("b")));
    // One successful rename plus three injected failures: failed calls are counted too.
    EXPECT_EQ(env.calls(EnvOp::kRename), 4u);
    env.clear_faults();
    EXPECT_TRUE(env.rename(root.path("b"), root.path("c")).has_value());
}

// The rules checked here: a file's content survives up to its last fsync, and a created, renamed
// or removed name survives only once the folder holding it is flushed. An ASSERT inside `act`
// leaves only that lambda, so the cut and the checks after it still run.
TEST(FaultEnvPowerCut, DropsWhatWasNotFlushed) {
    struct Case {
        const char* name;
        std::function<void(FaultEnv&, const TempRoot&)> act;
        std::map<std::string, std::optional<std::string>> after;  // nullopt: absent
    };
    // "old" holds "durable" before each case; "dir" is a folder that exists.
    const Case cases[] = {
        {"appended data without a file flush",
         [](FaultEnv& env, const TempRoot& root) {
             auto fd = env.open(root.path("old"), O_WRONLY | O_APPEND);
             ASSERT_TRUE(fd.has_value());
             ASSERT_TRUE(write_all(env, *fd, "+more").has_value());
             ASSERT_TRUE(env.close(*fd).has_value());
         },
         {{"old", "durable"}}},
        {"data after the last file flush",
         [](FaultEnv& env, const TempRoot& root) {
             auto fd = env.open(root.path("old"), O_WRONLY | O_APPEND);
             ASSERT_TRUE(fd.has_value());
             ASSERT_TRUE(write_all(env, *fd, "+one").has_value());
             ASSERT_TRUE(env.fsync(*fd).has_value());
             // Written after the fsync, so the file reads "durable+one+two" before the cut and
             // falls back to "durable+one".
             ASSERT_TRUE(write_all(env, *fd, "+two").has_value());
             ASSERT_TRUE(env.close(*fd).has_value());
         },
         {{"old", "durable+one"}}},
        {"truncation without a flush",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("old"), "new", false).has_value());
         },
         {{"old", "durable"}}},
        {"new file without a folder flush",
         [](FaultEnv& env, const TempRoot& root) {
             // Flushing the file does not flush its entry in the folder, so the whole file
             // disappears.
             ASSERT_TRUE(put(env, root.path("dir/n"), "data", true).has_value());
         },
         {{"dir/n", std::nullopt}}},
        {"new file with a folder flush but no file flush",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("dir/n"), "data", false).has_value());
             // The folder flush keeps the name but not the bytes: the file comes back empty, not
             // missing.
             ASSERT_TRUE(fsync_dir(env, root.path("dir")).has_value());
         },
         {{"dir/n", ""}}},
        {"new file flushed in both",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("dir/n"), "data", true).has_value());
             // The trailing "/." spells the same folder differently; the flush must still count
             // for files recorded under "dir".
             ASSERT_TRUE(fsync_dir(env, root.path("dir/.")).has_value());
         },
         {{"dir/n", "data"}}},
        {"flush of another folder does not count",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("dir/n"), "data", true).has_value());
             // This flushes the parent of "dir", which says nothing about the entries inside
             // "dir".
             ASSERT_TRUE(fsync_dir(env, root.data_root()).has_value());
         },
         {{"dir/n", std::nullopt}}},
        {"rename over a file without a folder flush",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("staged"), "replacement", true).has_value());
             // Both names roll back: "old" regains its former content, and "staged" is gone
             // because its own creation never reached a folder flush either.
             ASSERT_TRUE(env.rename(root.path("staged"), root.path("old")).has_value());
         },
         {{"old", "durable"}, {"staged", std::nullopt}}},
        {"rename over a file with a folder flush",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("staged"), "replacement", true).has_value());
             ASSERT_TRUE(env.rename(root.path("staged"), root.path("old")).has_value());
             ASSERT_TRUE(fsync_dir(env, root.data_root()).has_value());
         },
         {{"old", "replacement"}, {"staged", std::nullopt}}},
        {"rename across folders flushed only at the target",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(env.rename(root.path("old"), root.path("dir/moved")).has_value());
             // The source folder is not flushed, so the move as a whole is undone: the file is
             // back under its old name and absent under the new one.
             ASSERT_TRUE(fsync_dir(env, root.path("dir")).has_value());
         },
         {{"old", "durable"}, {"dir/moved", std::nullopt}}},
        {"unlink without a folder flush",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(env.unlink(root.path("old")).has_value());
         },
         {{"old", "durable"}}},
        {"unlink with a folder flush",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(env.unlink(root.path("old")).has_value());
             ASSERT_TRUE(fsync_dir(env, root.data_root()).has_value());
         },
         {{"old", std::nullopt}}},
        {"unflushed rewrite then unlink and re-create",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(put(env, root.path("old"), "unflushed", false).has_value());
             ASSERT_TRUE(env.unlink(root.path("old")).has_value());
             // The new file's data is flushed but its name is not. The cut must go back past the
             // re-creation, the unlink and the unflushed rewrite to "durable", not stop at
             // "unflushed" or "again".
             ASSERT_TRUE(put(env, root.path("old"), "again", true).has_value());
         },
         {{"old", "durable"}}},
        {"new folder without a flush of its parent",
         [](FaultEnv& env, const TempRoot& root) {
             ASSERT_TRUE(create_dirs(env, root.path("made/deeper")).has_value());
             ASSERT_TRUE(put(env, root.path("made/deeper/f"), "x", true).has_value());
             // This secures the entry of "f" in "deeper", but the entry of "made" lives in the
             // root folder, which is never flushed, so the whole tree goes.
             ASSERT_TRUE(fsync_dir(env, root.path("made/deeper")).has_value());
         },
         {{"made", std::nullopt}}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        std::filesystem::create_directories(root.path("dir"));
        // Written outside the Env and before it is built, so this content counts as already
        // durable.
        write_file(root.path("old"), "durable");
        FaultEnv env(default_env());
        c.act(env, root);
        env.cut_power();
        expect_after_cut(root, "", c.name, c.after);
    }
}

// Power can go off in the middle of the code under test, at a named crash point or at a matching
// call. From then on calls fail with EIO until cut_power applies the loss and switches the power
// back on.
TEST(FaultEnvPowerCut, PowerOffFailsEveryLaterCallAndChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(FaultEnv&)> arm;
    };
    const Case cases[] = {
        {"at a crash point", [](FaultEnv& env) { env.cut_power_at("test.before_rename"); }},
        {"before the first rename",
         [](FaultEnv& env) { env.fail_nth(EnvOp::kRename, 1, 0, FaultAction::kPowerCut); }},
    };
    for (const auto& c : cases) {
        TempRoot root;
        write_file(root.path("old"), "durable");
        FaultEnv env(default_env());
        c.arm(env);
        ASSERT_TRUE(put(env, root.path("staged"), "replacement", true).has_value()) << c.name;
        // With file and folder both flushed before the power goes, "staged" has to survive the
        // cut.
        ASSERT_TRUE(fsync_dir(env, root.data_root()).has_value()) << c.name;
        // Only the first case arms this point. In the second it has no effect, and the power goes
        // at the rename below.
        env.crash_point("test.before_rename");
        auto renamed = env.rename(root.path("staged"), root.path("old"));
        ASSERT_FALSE(renamed.has_value()) << c.name;
        EXPECT_EQ(renamed.error(), EIO) << c.name;
        EXPECT_TRUE(env.power_is_off()) << c.name;
        EXPECT_FALSE(env.open(root.path("other"), O_WRONLY | O_CREAT).has_value()) << c.name;
        EXPECT_EQ(read_file(root.path("old")), "durable") << c.name;

        // Called with the power already off, this rolls back unflushed state and ends the outage.
        env.cut_power();
        EXPECT_FALSE(env.power_is_off()) << c.name;
        EXPECT_EQ(read_file(root.path("staged")), "replacement") << c.name;
        EXPECT_FALSE(exists(root.path("other"))) << c.name;
        // Power is back: calls work again.
        EXPECT_TRUE(env.rename(root.path("staged"), root.path("old")).has_value()) << c.name;
    }
}

// A folder opened outside the Env, as a workspace root is: the folder-relative
// calls on it must be tracked like their path forms.
class OpenedFolder {
  public:
    explicit OpenedFolder(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~OpenedFolder() {
        // A failed open leaves -1 here, which must not be closed; callers check fd() before using
        // it.
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

TEST(FaultEnvPowerCut, FolderRelativeCallsAreUndoneLikeTheirPathForms) {
    struct Case {
        const char* name;
        std::function<void(FaultEnv&, int dir)> act;
        std::map<std::string, std::optional<std::string>> after;  // below "dir"
    };
    // "dir/old" holds "durable" before each case.
    const Case cases[] = {
        {"created by openat, folder not flushed",
         [](FaultEnv& env, int dir) { ASSERT_TRUE(put_at(env, dir, "n", "data").has_value()); },
         {{"n", std::nullopt}}},
        {"created by openat, folder flushed through its descriptor",
         [](FaultEnv& env, int dir) {
             ASSERT_TRUE(put_at(env, dir, "n", "data").has_value());
             // The Env did not open this descriptor, yet a flush through it must count as a flush
             // of "dir".
             ASSERT_TRUE(env.fsync(dir).has_value());
         },
         {{"n", "data"}}},
        {"rewritten through openat without a file flush",
         [](FaultEnv& env, int dir) {
             auto fd = env.openat(dir, "old", O_WRONLY | O_TRUNC);
             ASSERT_TRUE(fd.has_value());
             ASSERT_TRUE(write_all(env, *fd, "new").has_value());
             ASSERT_TRUE(env.close(*fd).has_value());
         },
         {{"old", "durable"}}},
        {"renameat over a file, folder not flushed",
         [](FaultEnv& env, int dir) {
             ASSERT_TRUE(put_at(env, dir, "staged", "replacement").has_value());
             ASSERT_TRUE(env.renameat(dir, "staged", dir, "old").has_value());
         },
         {{"old", "durable"}, {"staged", std::nullopt}}},
        {"renameat over a file, folder flushed",
         [](FaultEnv& env, int dir) {
             ASSERT_TRUE(put_at(env, dir, "staged", "replacement").has_value());
             ASSERT_TRUE(env.renameat(dir, "staged", dir, "old").has_value());
             ASSERT_TRUE(env.fsync(dir).has_value());
         },
         {{"old", "replacement"}, {"staged", std::nullopt}}},
        {"linkat then unlinkat, folder not flushed",
         [](FaultEnv& env, int dir) {
             ASSERT_TRUE(env.linkat(dir, "old", dir, "second").has_value());
             // The link and the removal both lack a folder flush, so the original name returns and
             // the second one vanishes.
             ASSERT_TRUE(env.unlinkat(dir, "old", 0).has_value());
         },
         {{"old", "durable"}, {"second", std::nullopt}}},
        {"mkdirat, parent not flushed",
         [](FaultEnv& env, int dir) { ASSERT_TRUE(env.mkdirat(dir, "sub", 0700).has_value()); },
         {{"sub", std::nullopt}}},
    };
    for (const auto& c : cases) {
        TempRoot root;
        std::filesystem::create_directories(root.path("dir"));
        write_file(root.path("dir/old"), "durable");
        OpenedFolder dir(root.path("dir"));
        ASSERT_GE(dir.fd(), 0);
        FaultEnv env(default_env());
        c.act(env, dir.fd());
        env.cut_power();
        expect_after_cut(root, "dir/", c.name, c.after);
    }
}

// The move must fail with EEXIST on a taken name and succeed on a free one, whether or not the
// no-replace flag is supported. Each case runs in both the folder-relative and the path form, on a
// fresh root.
TEST(RenameWithoutReplace, KeepsItsGuaranteeWhereTheFileSystemRefusesTheFlag) {
    struct Case {
        const char* name;
        int refusal;         // errno of the refused flag; 0: the flag works
        bool folder;         // move a folder rather than a file
        bool target_exists;  // something already holds the new name
    };
    const Case cases[] = {
        {"flag works, free name", 0, false, false},
        {"flag works, taken name", 0, false, true},
        {"EINVAL (FUSE), file, free name", EINVAL, false, false},
        {"EINVAL (FUSE), file, taken name", EINVAL, false, true},
        {"ENOSYS, folder, free name", ENOSYS, true, false},
        {"EOPNOTSUPP (NFS), folder, taken name", EOPNOTSUPP, true, true},
    };
    for (const auto& c : cases) {
        for (bool by_folder : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (by_folder ? ", by folder" : ", by path"));
            TempRoot root;
            std::filesystem::create_directories(root.path("dir"));
            if (c.folder) {
                std::filesystem::create_directories(root.path("dir/from"));
                write_file(root.path("dir/from/inside"), "moved");
            } else {
                write_file(root.path("dir/from"), "moved");
            }
            if (c.target_exists) write_file(root.path("dir/to"), "kept");
            FaultEnv env(default_env());
            // Only the first matching rename is refused, so a fallback that renames again gets
            // through.
            if (c.refusal != 0) env.fail_nth(EnvOp::kRename, 1, c.refusal);
            OpenedFolder dir(root.path("dir"));
            auto moved =
                by_folder ? rename_without_replace_at(env, dir.fd(), "from", dir.fd(), "to")
                          : rename_without_replace(env, root.path("dir/from"), root.path("dir/to"));
            if (c.target_exists) {
                ASSERT_FALSE(moved.has_value());
                EXPECT_EQ(moved.error(), EEXIST);
                // The target's content and the source's presence are both checked, since a refused
                // move must leave both sides as they were.
                EXPECT_EQ(read_file(root.path("dir/to")), "kept");
                EXPECT_TRUE(exists(root.path("dir/from")));
            } else {
                ASSERT_TRUE(moved.has_value()) << moved.error();
                EXPECT_FALSE(exists(root.path("dir/from")));
                EXPECT_EQ(read_file(root.path(c.folder ? "dir/to/inside" : "dir/to")), "moved");
            }
        }
    }
}

}  // namespace
}  // namespace kelvra
