// The managed storage figures that decide disk admission, through a real
// kelvra-ai-core: measured in the folder the checkpoint store is really in
// (an empty `managedRoot`, a managed folder replaced while the Core runs, a
// store kept on another file system through a link).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/needs_root.h"
#include "core_fixture_support.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kOneGiB = uint64_t{1} << 30;

// `files` files of `size` bytes in the workspace's "src", which grant g1
// lets task t1 read.
void grant_and_task(CoreFixture& core, const std::string& workspace, int files, std::size_t size) {
    fs::create_directories(workspace + "/src");
    for (int i = 0; i < files; ++i) {
        std::ofstream(workspace + "/src/f" + std::to_string(i)) << std::string(size, 'w');
    }
    grant_with_read_task(core, workspace);
}

CoreResponse create_checkpoint(CoreFixture& core, int file) {
    const uint64_t revision = core.ok("task.get", {{"taskId", "t1"}})["revision"];
    return core.call("checkpoint.create", {{"taskId", "t1"},
                                           {"expectedTaskRevision", revision},
                                           {"paths", {"src/f" + std::to_string(file)}}});
}

json resources(CoreFixture& core) {
    return core.ok("core.status")["resources"];
}

class ManagedStorageTest : public CoreMethodTest {
  protected:
    void grant_and_task(int files, std::size_t size) {
        workspace_ = core_.localappdata() + "/workspace";
        testing::grant_and_task(core_, workspace_, files, size);
    }
    CoreResponse create_checkpoint(int file) { return testing::create_checkpoint(core_, file); }
    json resources() { return testing::resources(core_); }
    std::string managed() const { return core_.data_root() + "/managed"; }
};

// An empty `managedRoot` keeps the stores in the data folder's "managed";
// that folder is measured, on the disk it is on.
TEST_F(ManagedStorageTest, AnEmptyManagedRootIsMeasuredWhereTheStoresAre) {
    CoreConfig config = core_.config();
    config.managedRoot = "";
    core_.write_config(config);
    ASSERT_TRUE(core_.start());
    grant_and_task(2, 3000);
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(managed().c_str(), &volume), 0);
    ASSERT_GT(uint64_t{volume.f_bavail} * volume.f_frsize, 2 * kOneGiB)
        << "this test needs 2 GiB free beside its data folder";

    const CoreResponse created = create_checkpoint(0);
    ASSERT_TRUE(created.ok) << created.error->code << ": " << created.error->message;
    ASSERT_TRUE(create_checkpoint(1).ok);
    const json measured = resources();
    EXPECT_EQ(measured["managedBytes"], bytes_below(managed()));
    EXPECT_GT(measured["managedBytes"].get<uint64_t>(), 6000u);
    EXPECT_GT(measured["managedFreeBytes"].get<uint64_t>(), kOneGiB);
    EXPECT_EQ(measured["diskState"], "OK");
    const json admission = ok("resource.admitDisk", {{"projectedBytes", 1000}});
    EXPECT_EQ(admission["admitted"], true);
    EXPECT_EQ(admission["currentBytes"], measured["managedBytes"]);
    EXPECT_TRUE(core_.stop());
}

// The managed folder, or the whole data folder, moved aside and a copy put
// in its place, changed in the store: the next call measures the copy, and
// the one after the original put back measures that again.
TEST_F(ManagedStorageTest, AReplacedFolderIsMeasuredAtTheNextCall) {
    ASSERT_TRUE(core_.start());
    grant_and_task(3, 2000);
    std::string checkpoint;
    for (int i = 0; i < 3; ++i) {
        const CoreResponse created = create_checkpoint(i);
        ASSERT_TRUE(created.ok);
        checkpoint = (*created.result)["checkpoint"]["checkpointId"];
    }
    for (const std::string& replaced : {managed(), core_.data_root()}) {
        SCOPED_TRACE(replaced);
        // Measured twice, so the second call takes over what the first kept.
        ASSERT_EQ(resources()["managedBytes"], bytes_below(managed()));
        ASSERT_EQ(resources()["managedBytes"], bytes_below(managed()));

        const std::string copy = replaced + "-copy";
        fs::copy(replaced, copy, fs::copy_options::recursive);
        const std::string store = copy + managed().substr(replaced.size()) + "/checkpoints";
        std::ofstream(store + "/" + checkpoint + "/blobs/00000000.bin", std::ios::app)
            << std::string(70000, 'c');
        fs::create_directories(store + "/cp-foreign");
        std::ofstream(store + "/cp-foreign/payload") << std::string(5000, 'f');
        fs::rename(replaced, replaced + "-old");
        fs::rename(copy, replaced);
        EXPECT_EQ(resources()["managedBytes"], bytes_below(managed()));

        fs::rename(replaced, copy);
        fs::rename(replaced + "-old", replaced);
        EXPECT_EQ(resources()["managedBytes"], bytes_below(managed()));
        fs::remove_all(copy);
    }
    EXPECT_TRUE(core_.stop());
}

// Runs `body` in a child process with a private mount namespace, so a mount
// made there is seen by the child and the Cores it starts, and ends with
// it; -2 when no namespace can be made.
int in_private_mounts(const std::function<int()>& body) {
    return in_child_process(
        [] {
            return ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        },
        body);
}

// In the child of `in_private_mounts`, where gtest's checks do not reach
// the parent: each failure is printed and answers a code of its own.
int linked_store_case() {
    auto fail = [](int code, const std::string& what) {
        std::fprintf(stderr, "linked store: %s\n", what.c_str());
        return code;
    };
    CoreFixture core;
    const std::string managed = core.data_root() + "/managed";
    if (!core.start()) return fail(10, "the Core did not start");
    grant_and_task(core, core.localappdata() + "/workspace", 2, 40000);
    std::string first;
    for (int i = 0; i < 2; ++i) {
        const CoreResponse created = create_checkpoint(core, i);
        if (!created.ok) return fail(11, "checkpoint.create refused");
        if (i == 0) first = (*created.result)["checkpoint"]["checkpointId"];
    }
    if (!core.stop()) return fail(12, "the Core did not stop");

    // The store moved to a 4 MiB file system and linked back.
    const std::string disk = core.localappdata() + "/small-disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
        return fail(13, "no tmpfs could be mounted");
    }
    struct Unmount {
        std::string point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{disk};
    const std::string store = managed + "/checkpoints";
    fs::copy(store, disk + "/store", fs::copy_options::recursive);
    fs::remove_all(store);
    fs::create_directory_symlink(disk + "/store", store);
    const uint64_t stored = bytes_below(disk + "/store");
    if (stored < 80000) return fail(14, "the store holds too little");

    if (!core.start()) return fail(15, "the Core did not start again");
    const json measured = resources(core);
    struct statvfs volume {};
    if (::statvfs(disk.c_str(), &volume) != 0) return fail(16, "statvfs");
    const uint64_t free_bytes = uint64_t{volume.f_bavail} * volume.f_frsize;
    if (measured["managedBytes"] != bytes_below(managed) + stored) {
        return fail(17, "managedBytes " + measured["managedBytes"].dump() + ", stored " +
                            std::to_string(stored));
    }
    if (measured["managedFreeBytes"] != free_bytes) {
        return fail(18, "managedFreeBytes " + measured["managedFreeBytes"].dump() +
                            ", the small disk has " + std::to_string(free_bytes));
    }
    if (measured["diskState"] != "LOW_FREE_SPACE") {
        return fail(19, "diskState " + measured["diskState"].dump());
    }
    // The store's disk cannot keep 1 GiB free: refused, nothing written.
    const CoreResponse refused = create_checkpoint(core, 0);
    if (refused.ok || refused.error->code != "CHECKPOINT_DISK_DENIED" ||
        refused.error->message != "managed volume free-space reserve would be violated") {
        return fail(20, "checkpoint.create was not refused by the reserve");
    }
    if (bytes_below(disk + "/store") != stored) return fail(21, "the store changed");
    // The store still serves through the link.
    if (!core.call("checkpoint.verify", {{"checkpointId", first}}).ok) {
        return fail(22, "checkpoint.verify through the link failed");
    }
    if (!core.stop()) return fail(23, "the Core did not stop at the end");
    return 0;
}

// `managed/checkpoints` a link to a small file system of its own: the store
// counts where it is, and the free space is that file system's.
TEST(ManagedStorageOnAnotherDisk, TheLinkedStoreIsMeasuredWhereItIs) {
    KELVRA_SKIP_UNLESS_ROOT("mount a small file system in a private mount namespace");
    const int code = in_private_mounts(linked_store_case);
    if (code == -2) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(code, 0) << "see the child's message above";
}

}  // namespace
}  // namespace kelvra::testing
