// The grant store and the task store of a running Core, with something other
// than a regular file planted at their backup names: the change still goes
// through, the thing is moved aside whole and logged with its new name, and
// nothing outside the data folder is opened, followed or changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core_fixture_support.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;

// The names in a folder and the content of each file in it, links and
// folders included as kinds, so any change shows.
std::vector<std::string> snapshot(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string line = entry.path().string();
        if (entry.is_symlink()) {
            line += " -> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            line += " = " + read_bytes(entry.path());
        }
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StoreBackups, AnythingButARegularFileAtTheBackupNameIsMovedAsideAndTheChangeGoesOn) {
    CoreFixture core;
    const std::string workspace = core.localappdata() + "/work";
    fs::create_directories(workspace + "/src");
    const std::string outside = core.localappdata() + "/outside";
    fs::create_directories(outside + "/folder");
    write_bytes(outside + "/file", "outside file");
    write_bytes(outside + "/folder/inner", "outside folder");
    const std::vector<std::string> outside_before = snapshot(outside);

    ASSERT_TRUE(core.start());
    ASSERT_TRUE(core.call("guard.grant.stage", {{"grant", read_only_grant("g0", workspace)}}).ok);
    ASSERT_TRUE(core.call("task.create", {{"task", read_only_draft("t0", "g0")}}).ok);

    struct Kind {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    const std::vector<Kind> kinds = {
        {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"folder", [](const std::string& at) { write_bytes(at + "/kept", "kept"); }},
        {"link to a file outside",
         [&](const std::string& at) { fs::create_symlink(outside + "/file", at); }},
        {"link to a folder outside",
         [&](const std::string& at) { fs::create_directory_symlink(outside + "/folder", at); }},
    };
    struct Store {
        const char* backup;                       // relative to the data root
        const char* log_text;                     // the log line's opening
        std::function<CoreResponse(int)> change;  // a change that needs the backup
    };
    const std::vector<Store> stores = {
        {"guard/workspace-grants.json.bak", "grant store backup was not a regular file: ",
         [&](int n) {
             return core.call("guard.grant.stage",
                              {{"grant", read_only_grant("g" + std::to_string(n), workspace)}});
         }},
        {"tasks/tasks.json.bak", "task store backup was not a regular file: ",
         [&](int n) {
             return core.call("task.create",
                              {{"task", read_only_draft("t" + std::to_string(n), "g0")}});
         }},
    };
    int n = 0;
    for (const Store& store : stores) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(store.backup) + ": " + kind.name);
            ++n;
            const std::string planted = core.path(store.backup);
            fs::remove(planted);
            kind.plant(planted);
            struct stat before {};
            ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
            const std::size_t lines_before = core.log_lines().size();

            CoreResponse changed = store.change(n);
            ASSERT_TRUE(changed.ok) << changed.error->code << ": " << changed.error->message;
            struct stat backup {};
            ASSERT_EQ(::lstat(planted.c_str(), &backup), 0);
            EXPECT_TRUE(S_ISREG(backup.st_mode));

            // One RECOVERY line names the thing and where it went.
            const std::string prefix =
                std::string("\tRECOVERY\t") + store.log_text + planted + " moved to ";
            std::vector<std::string> found;
            const std::vector<std::string> lines = core.log_lines();
            for (std::size_t i = lines_before; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                const auto at = line.find(prefix);
                if (at != std::string::npos) found.push_back(line.substr(at + prefix.size()));
            }
            ASSERT_EQ(found.size(), 1u);
            const std::string aside = found[0];
            EXPECT_EQ(aside.rfind(planted + ".aside-", 0), 0u) << aside;
            struct stat moved {};
            ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
            EXPECT_EQ(moved.st_ino, before.st_ino);
            EXPECT_EQ(moved.st_mode & S_IFMT, before.st_mode & S_IFMT);
        }
    }
    // Every change went through, and the next start reads what was answered.
    ASSERT_TRUE(core.stop());
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.ok("task.list")["records"].size(), 1u + kinds.size());
    EXPECT_EQ(
        core.ok("guard.grant.get", {{"grantId", "g" + std::to_string(kinds.size())}})["state"],
        "PENDING");
    EXPECT_TRUE(core.stop());
    EXPECT_EQ(snapshot(outside), outside_before);
}

}  // namespace
}  // namespace kelvra::testing
