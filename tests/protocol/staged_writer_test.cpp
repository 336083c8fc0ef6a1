/*
 * Exercises write_staged_document on real files, then the saving and loading of the Core config.
 * The fixture supplies a doc folder and the live path, options_with supplies recognisable message
 * prefixes, and the tests read back the live name and its .bak and .new neighbours. Conditions
 * that an ordinary file system would not produce come from ForwardingEnv subclasses, which
 * override one system call and forward the rest to default_env(). The config tests declare a
 * TempRoot before anything else, because the load and save calls take no path and are expected to
 * work below that root.
 */
#include "protocol/staged_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/core_config.h"
#include "protocol/data_paths.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// Each step has its own prefix, so an assertion on the start of a message also shows which step
// produced it. The callback keeps the notes pointer, so the vector must outlive every write made
// with these options; null leaves options.note unset.
StagedWriteOptions options_with(BackupFailure backup_failure, std::vector<std::string>* notes) {
    StagedWriteOptions options;
    options.texts.stage_create = "cannot stage doc: ";
    options.texts.stage_write = "cannot write doc: ";
    options.texts.stage_flush = "cannot flush doc: ";
    options.texts.backup = "cannot back up doc: ";
    options.texts.commit = "cannot commit doc: ";
    options.texts.flush = "doc folder not flushed: ";
    options.backup_failure = backup_failure;
    if (notes != nullptr) options.note = [notes](const std::string& t) { notes->push_back(t); };
    return options;
}

class StagedWriter : public ::testing::Test {
  protected:
    // Only the folder is made here. The live file does not exist until a test writes it, so each
    // test chooses its own old content.
    void SetUp() override {
        std::filesystem::create_directories(root_.path("doc"));
        live_ = root_.path("doc/d.json");
    }
    TempRoot root_;
    std::string live_;
};

TEST_F(StagedWriter, TheBackupIsASecondNameOfTheOldDocument) {
    write_file(live_, "old");
    ASSERT_TRUE(write_staged_document(default_env(), live_, "new",
                                      options_with(BackupFailure::kStop, nullptr))
                    .has_value());
    EXPECT_EQ(read_file(live_), "new");
    EXPECT_EQ(read_file(live_ + ".bak"), "old");
    EXPECT_FALSE(exists(live_ + ".new"));
    // An older backup is replaced, never written into.
    ASSERT_TRUE(write_staged_document(default_env(), live_, "newer",
                                      options_with(BackupFailure::kStop, nullptr))
                    .has_value());
    // The second save moves the chain on by one: the live file went from "old" to "new" to
    // "newer", the backup from "old" to "new", and "old" is now kept under neither name.
    EXPECT_EQ(read_file(live_ + ".bak"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(live_.c_str(), &st), 0);
    // A count of 2 would mean that the live name and .bak still lead to one inode, so that a
    // change made in place through either name would show up under both.
    EXPECT_EQ(st.st_nlink, 1u);  // the live file is not shared with the backup
}

// Each case plants a FIFO or a folder under a name the writer needs and expects that path in the
// message: in the error when the write is refused, in the first note when it goes through. Opening
// a FIFO with no partner normally waits, so a writer that did so would show up as a test that
// hangs, not as a failed expectation.
TEST_F(StagedWriter, SpecialFilesNeverBlockAndAreNamedInTheError) {
    struct Case {
        const char* name;
        const char* at;  // suffix of the planted path
        bool fifo;       // else a folder
        BackupFailure policy;
        bool written;  // whether the write goes through
    };
    const Case cases[] = {
        {"FIFO as the staged file", ".new", true, BackupFailure::kStop, false},
        {"folder as the staged file", ".new", false, BackupFailure::kStop, false},
        // Not allowed to move it aside: a backup that cannot be made.
        {"FIFO as the backup, backup required", ".bak", true, BackupFailure::kStop, false},
        {"folder as the backup, backup required", ".bak", false, BackupFailure::kStop, false},
        {"FIFO as the backup, backup optional", ".bak", true, BackupFailure::kReport, true},
        {"folder as the backup, backup optional", ".bak", false, BackupFailure::kReport, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a clean folder the special file of the case before would still be there, and
        // mkfifo or mkdir would fail with EEXIST.
        std::filesystem::remove_all(root_.path("doc"));
        std::filesystem::create_directories(root_.path("doc"));
        write_file(live_, "old");
        const std::string planted = live_ + c.at;
        ASSERT_EQ(c.fifo ? ::mkfifo(planted.c_str(), 0600) : ::mkdir(planted.c_str(), 0700), 0);
        std::vector<std::string> notes;
        auto written =
            write_staged_document(default_env(), live_, "new", options_with(c.policy, &notes));
        EXPECT_EQ(written.has_value(), c.written);
        // An accepted write without a note gives an empty text, which makes the search below fail
        // instead of indexing an empty vector.
        const std::string text = written ? (notes.empty() ? "" : notes[0]) : written.error();
        EXPECT_NE(text.find(planted), std::string::npos) << text;
        // A refusal has to come before the commit, so the old document must still be in place,
        // whichever name was blocked.
        EXPECT_EQ(read_file(live_), c.written ? "new" : "old");
    }
}

// What holds the backup name when it is not a regular file is renamed
// aside, neither opened (a FIFO cannot block) nor followed (a link's target
// is never touched), and the write goes on with a proper backup. Where the
// file system refuses a no-replace rename, a folder made for the purpose
// receives it instead.
TEST_F(StagedWriter, ANonRegularBackupIsMovedAsideAndTheWriteGoesOn) {
    // EINVAL is how a file system without support for the no-replace flag answers, so this
    // override forces the writer onto its fallback while other calls still reach the real file
    // system.
    class NoRenameFlags : public ForwardingEnv {
      public:
        NoRenameFlags() : ForwardingEnv(default_env()) {}
        SysResult<void> rename_noreplace(const std::string&, const std::string&) override {
            return std::unexpected(EINVAL);
        }
    } no_flags;
    // This tree lies outside the doc folder and is made once before the loops, so the checks after
    // them cover what any of the ten runs (two modes, five kinds) may have done to it.
    const std::string outside = root_.dir() + "/outside";
    std::filesystem::create_directories(outside + "/folder");
    write_file(outside + "/file", "outside file");
    write_file(outside + "/folder/inner", "outside folder");
    enum class Kind { kFifo, kFolder, kLinkToFile, kLinkToFolder, kDanglingLink };
    const std::pair<const char*, Kind> kinds[] = {
        {"FIFO", Kind::kFifo},
        {"folder with content", Kind::kFolder},
        {"link to a file outside", Kind::kLinkToFile},
        {"link to a folder outside", Kind::kLinkToFolder},
        {"dangling link", Kind::kDanglingLink},
    };
    for (const bool rename_flags : {true, false}) {
        for (const auto& [name, kind] : kinds) {
            SCOPED_TRACE(std::string(name) + (rename_flags ? "" : ", no rename flags"));
            // remove_all does not follow symbolic links, so this takes away a link planted by the
            // previous run and leaves its target alone.
            std::filesystem::remove_all(root_.path("doc"));
            std::filesystem::create_directories(root_.path("doc"));
            write_file(live_, "old");
            const std::string planted = live_ + ".bak";
            switch (kind) {
                case Kind::kFifo:
                    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
                    break;
                case Kind::kFolder:
                    // This relies on write_file to make the missing .bak folder. The file inside
                    // shows later that the folder was moved with its content.
                    write_file(planted + "/kept", "kept");
                    break;
                case Kind::kLinkToFile:
                    std::filesystem::create_symlink(outside + "/file", planted);
                    break;
                case Kind::kLinkToFolder:
                    std::filesystem::create_directory_symlink(outside + "/folder", planted);
                    break;
                case Kind::kDanglingLink:
                    std::filesystem::create_symlink(outside + "/none", planted);
                    break;
            }
            // lstat describes the planted entry itself; stat would describe a link's target and
            // would fail on the dangling link. The inode number serves to recognise the entry
            // after the move.
            struct stat before {};
            ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

            // With kStop a backup that cannot be made ends the write, so success below already
            // means that the name was freed and a new backup took it.
            auto options = options_with(BackupFailure::kStop, nullptr);
            options.texts.moved_aside = "doc backup was not a regular file: ";
            options.move_aside_irregular_backup = true;
            // Declared inside the loop, so the count of one checked below belongs to this write
            // alone.
            std::vector<std::string> repairs;
            options.repaired = [&repairs](const std::string& t) { repairs.push_back(t); };
            Env& env = rename_flags ? default_env() : no_flags;
            auto written = write_staged_document(env, live_, "new", options);
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(read_file(live_), "new");
            EXPECT_EQ(read_file(planted), "old");
            struct stat backup {};
            // read_file alone could be satisfied through a link, so the entry's own type is
            // checked as well.
            ASSERT_EQ(::lstat(planted.c_str(), &backup), 0);
            EXPECT_TRUE(S_ISREG(backup.st_mode));

            ASSERT_EQ(repairs.size(), 1u);
            const std::string prefix =
                "doc backup was not a regular file: " + planted + " moved to ";
            // Searching backwards from position 0 can match only at the start, which makes this a
            // test for a prefix. What follows the prefix is then taken as the new path.
            ASSERT_EQ(repairs[0].rfind(prefix, 0), 0u) << repairs[0];
            const std::string aside = repairs[0].substr(prefix.size());
            EXPECT_EQ(aside.rfind(planted + ".aside-", 0), 0u) << aside;
            // In the fallback the .aside- name belongs to the new folder, and the entry keeps its
            // own file name inside it, hence the ending /d.json.bak.
            if (!rename_flags) {
                EXPECT_TRUE(aside.ends_with("/d.json.bak")) << aside;
            }
            struct stat moved {};
            ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
            EXPECT_EQ(moved.st_ino, before.st_ino);  // the very thing, not a copy
            EXPECT_EQ(moved.st_mode & S_IFMT, before.st_mode & S_IFMT);
            if (kind == Kind::kFolder) {
                EXPECT_EQ(read_file(aside + "/kept"), "kept");
            }
        }
    }
    EXPECT_EQ(read_file(outside + "/file"), "outside file");
    EXPECT_EQ(read_file(outside + "/folder/inner"), "outside folder");
    // The two entries are file and folder. A third would be something written or moved here
    // through one of the links.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(outside)) ++entries;
    EXPECT_EQ(entries, 2u);
    // Opening the dangling link for writing with creation allowed would have made this file.
    EXPECT_FALSE(exists(outside + "/none"));
}

// When the folder is flushed, the rename has already put the new document under the live name, so
// an error would report a failed save that readers can already see. The kStop policy concerns the
// backup and does not change this.
TEST_F(StagedWriter, AFailedFolderFlushAfterTheRenameIsANoteNotAFailure) {
    class FailingFolderFlush : public ForwardingEnv {
      public:
        FailingFolderFlush() : ForwardingEnv(default_env()) {}
        SysResult<void> fsync(int fd) override {
            auto st = ForwardingEnv::fstat(fd);
            // Only directories fail, so the flush of the staged file still succeeds and the write
            // gets as far as the folder. If fstat itself fails, the real fsync decides.
            if (st && S_ISDIR(st->st_mode)) return std::unexpected(EIO);
            return ForwardingEnv::fsync(fd);
        }
    } env;
    write_file(live_, "old");
    std::vector<std::string> notes;
    auto written =
        write_staged_document(env, live_, "new", options_with(BackupFailure::kStop, &notes));
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read_file(live_), "new");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("doc folder not flushed: " + root_.path("doc") + ": ", 0), 0u)
        << notes[0];
}

// link answers EPERM here, as it does on file systems without hard links, so the writer has to
// copy the content to keep the old document.
TEST_F(StagedWriter, WithoutHardLinksTheBackupIsABoundedCopy) {
    class NoLinks : public ForwardingEnv {
      public:
        NoLinks() : ForwardingEnv(default_env()) {}
        SysResult<void> link(const std::string&, const std::string&) override {
            return std::unexpected(EPERM);
        }
    } env;
    write_file(live_, "old");
    auto options = options_with(BackupFailure::kStop, nullptr);
    ASSERT_TRUE(write_staged_document(env, live_, "new", options).has_value());
    EXPECT_EQ(read_file(live_ + ".bak"), "old");

    // A live file beyond the document's own limit is not read for a copy.
    write_file(live_, std::string(64, 'x'));
    // The live file has 64 bytes against a limit of 16, so no copy is made, and with kStop the
    // save ends there, before the live file is replaced.
    options.backup_read_limit = 16;
    auto refused = write_staged_document(env, live_, "new", options);
    ASSERT_FALSE(refused.has_value());
    // The path in the error is the live file, the source of the copy, not the .bak name.
    EXPECT_EQ(refused.error().rfind("cannot back up doc: " + live_ + ": ", 0), 0u)
        << refused.error();
    EXPECT_EQ(read_file(live_), std::string(64, 'x'));
}

// Readers of the live name never find it missing while saves go on, so no
// reader ever promotes a staged file over a newer document.
TEST(CoreConfigSaves, TheLiveDocumentIsNeverMissing) {
    TempRoot root;
    // The readers start before the first save, so this load has to leave a live document behind;
    // otherwise their earliest lstat calls would count as misses.
    ASSERT_TRUE(load_core_config(default_env()).has_value());
    const std::string live = root.path("config/core.json");
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                struct stat st {};
                // Only the presence of the name is sampled. A save that unlinked or moved the live
                // file before renaming the new one into place would leave a gap for one of the
                // three readers to hit.
                if (::lstat(live.c_str(), &st) != 0) missing.fetch_add(1);
            }
        });
    }
    CoreConfig config = default_core_config(root.data_root());
    for (int i = 0; i < 300; ++i) {
        // Each round saves a different value, from 512 to 811, so the load at the end can tell the
        // last save from every earlier one.
        config.safetyReserveMiB = 512 + static_cast<uint64_t>(i);
        ASSERT_TRUE(save_core_config(config, default_env()).has_value());
    }
    // The flag must be set before the joins, since the readers loop until they see it. After the
    // joins the count can no longer change.
    done.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(missing.load(), 0);
    auto loaded = load_core_config(default_env());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->safetyReserveMiB, 512u + 299u);
}

// The two loaders treat the same .new file differently, so the order matters: the load that must
// keep it runs first, because load_owned_core_config takes away the file that both checks are
// about.
TEST(CoreConfigLoad, TheOwnerRemovesALeftoverStagedFileAClientKeepsIt) {
    TempRoot root;
    ASSERT_TRUE(load_core_config(default_env()).has_value());
    const std::string staged = root.path("config/core.json.new");
    write_file(staged, "{ half a save");
    ASSERT_TRUE(load_core_config(default_env()).has_value());
    EXPECT_TRUE(exists(staged));  // may be a save of the running Core in flight
    ASSERT_TRUE(load_owned_core_config(default_env(), {}).has_value());
    EXPECT_FALSE(exists(staged));
}

TEST(CoreConfigLoad, AFifoAsTheLiveDocumentIsRefusedByName) {
    TempRoot root;
    // This makes the config folder without loading a config, so the name core.json is still free
    // for mkfifo.
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    const std::string live = root.path("config/core.json");
    ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
    auto loaded = load_core_config(default_env());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "cannot read Core config: " + live + ": not a regular file");
}

// Stores an empty managedRoot, then changes an unrelated setting, to show that the empty path
// neither blocks the update nor makes an entry appear in the data root.
TEST(CoreConfigUpdate, AnEmptyManagedRootCreatesNothingAndKeepsSettingsChangeable) {
    TempRoot root;
    auto current = load_core_config(default_env());
    ASSERT_TRUE(current.has_value());
    CoreConfig config = *current;
    config.managedRoot = "";
    ASSERT_TRUE(save_core_config(config, default_env()).has_value());
    // Counted after the save, so whatever the save itself made is part of the baseline. Copies of
    // a directory_iterator share their position, so one iterator is good for one count and the
    // second count needs a new one. Only direct children are counted.
    const auto before = std::filesystem::directory_iterator(root.data_root());
    const std::size_t entries_before =
        static_cast<std::size_t>(std::distance(before, std::filesystem::directory_iterator()));
    auto updated = apply_config_update(config, {{"preferredProfile", "base"}}, default_env());
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(updated->preferredProfile, "base");
    EXPECT_EQ(updated->managedRoot, "");
    const auto after = std::filesystem::directory_iterator(root.data_root());
    EXPECT_EQ(static_cast<std::size_t>(std::distance(after, std::filesystem::directory_iterator())),
              entries_before);
}

}  // namespace
}  // namespace kelvra
