/*
 * Checks the decisions about memory profiles and disk space, and the readers that supply their
 * figures. The decision and parsing tests pass numbers or text in directly, so their results do
 * not depend on the host. evaluate_resources_from joins the two sides: it takes figures, stored
 * bytes and a callback for free space, and returns the hardware and resource snapshots. The tests
 * that use default_env() work on real files and the running system, and check that kept readings
 * still follow changes.
 */
#include "core/resource_governor.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

namespace kelvra {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// These defaults give the thresholds in the decision table. Base needs B + R = 6144 + 2048 = 8192
// MiB available, and Boost starts at 12288, which is both M and X + R = 10240 + 2048.
CoreConfig test_config() {
    CoreConfig config;  // B 6144, X 10240, R 2048, M 12288, autoBoost true
    config.managedRoot = "/data/managed";
    return config;
}

TEST(ProfileAdmission, DecisionTable) {
    struct Case {
        const char* name;
        bool auto_boost;
        uint64_t available;
        // No value means no request, and preferredProfile decides. Matching is case-sensitive:
        // "Base" is handled as automatic, though the echo keeps the caller's spelling.
        std::optional<std::string> requested;
        bool active;
        const char* requested_echo;
        const char* selected;
        bool admitted;
        uint64_t ram;
        const char* reason;
    };
    // At 12287 Auto is one short of Boost but has the 8192 for Base; at 8191 it pauses. A boost
    // request falls back to Base when autoBoost is off, even with 1048576 MiB available, and
    // pauses when neither profile fits. With no active workload the result is IDLE and admitted,
    // even at 0 MiB.
    const Case cases[] = {
        {"auto just below boost", true, 12287, std::nullopt, true, "auto", "BASE", true, 6144,
         "Auto selected Base; Boost headroom is not currently safe."},
        {"auto at boost minimum", true, 12288, std::nullopt, true, "auto", "BOOST", true, 10240,
         "Auto selected Boost because safe measured headroom is available."},
        {"auto below base", true, 8191, std::nullopt, true, "auto", "PAUSED", false, 6144,
         "Active inference is paused until the PC regains safe memory headroom."},
        {"auto at base", true, 8192, std::nullopt, true, "auto", "BASE", true, 6144,
         "Auto selected Base; Boost headroom is not currently safe."},
        {"base never boosts", true, 1u << 20, "base", true, "base", "BASE", true, 6144,
         "Base admitted with the configured OS safety reserve."},
        {"base unsafe", true, 8191, "base", true, "base", "PAUSED", false, 6144,
         "Base denied: current free memory would violate the safety reserve."},
        {"boost safe", true, 12288, "boost", true, "boost", "BOOST", true, 10240,
         "Boost admitted from measured free memory and automatic-Boost policy."},
        {"boost off downgrades", false, 1u << 20, "boost", true, "boost", "BASE", true, 6144,
         "Boost is unsafe now; Resource Governor downgraded the task to Base."},
        {"boost nothing fits", true, 100, "boost", true, "boost", "PAUSED", false, 10240,
         "Neither Boost nor Base can preserve the configured safety reserve."},
        {"capitalised is automatic", true, 12288, "Base", true, "Base", "BOOST", true, 10240,
         "Auto selected Boost because safe measured headroom is available."},
        {"idle ignores preference", true, 0, std::nullopt, false, "auto", "IDLE", true, 614,
         "No active model workload; Core remains inside the idle budget."},
        {"idle echoes request", true, 0, "boost", false, "boost", "IDLE", true, 614,
         "No active model workload; Core remains inside the idle budget."},
    };
    for (const auto& c : cases) {
        CoreConfig config = test_config();
        config.autoBoost = c.auto_boost;
        config.preferredProfile = "auto";
        const ProfileAdmission a = admit_profile(config, c.available, c.requested, c.active);
        EXPECT_EQ(a.requestedProfile, c.requested_echo) << c.name;
        EXPECT_EQ(a.selectedProfile, c.selected) << c.name;
        EXPECT_EQ(a.admitted, c.admitted) << c.name;
        EXPECT_EQ(a.estimatedRamMiB, c.ram) << c.name;
        EXPECT_EQ(a.reason, c.reason) << c.name;
        EXPECT_EQ(a.safetyReserveMiB, 2048u) << c.name;
    }
}

TEST(ProfileAdmission, ActiveWorkloadWithoutRequestUsesPreferredProfile) {
    CoreConfig config = test_config();
    config.preferredProfile = "base";
    // With this much memory available Auto would pick Boost, so BASE shows that the preference was
    // used.
    const ProfileAdmission a = admit_profile(config, 1u << 20, std::nullopt, true);
    EXPECT_EQ(a.requestedProfile, "base");
    EXPECT_EQ(a.selectedProfile, "BASE");
}

TEST(ProfileAdmission, HugeFiguresSaturateInsteadOfWrapping) {
    CoreConfig config = test_config();
    config.safetyReserveMiB = kMax;  // not a valid configuration, but the sum must not wrap
    // A wrapping 6144 + kMax gives 6143, which kMax - 1 would easily satisfy. The saturated sum is
    // kMax, one more than is available, so nothing fits.
    const ProfileAdmission a = admit_profile(config, kMax - 1, std::nullopt, true);
    EXPECT_EQ(a.selectedProfile, "PAUSED");
}

// Two limits, both inclusive: managed + projected may reach the cap, and free must cover projected
// plus one GiB. The cap is tested first, so it names the reason when both fail.
TEST(DiskAdmission, SaturationEdgeTable) {
    struct Case {
        const char* name;
        uint64_t managed, cap, free, projected;
        bool admitted;
        const char* reason;
    };
    // In the cap row that saturates, 1 + kMax would wrap to 0 and pass under kMax - 1; held at
    // kMax it exceeds the cap. In the reserve row, kMax - 5 plus one GiB would wrap to kOneGiB -
    // 6. A limit that is itself kMax is met by a saturated sum, so that row passes.
    const Case cases[] = {
        {"fits", 0, 50 * kOneGiB, 10 * kOneGiB, 1, true, "OK"},
        {"cap exactly reached", 10, 20, 2 * kOneGiB, 10, true, "OK"},
        {"cap one over", 10, 20, 2 * kOneGiB, 11, false, "MANAGED_CAP"},
        {"reserve exactly kept", 0, kMax, kOneGiB + 5, 5, true, "OK"},
        {"reserve one short", 0, kMax, kOneGiB + 5, 6, false, "FREE_SPACE_RESERVE"},
        {"both violated names the cap", 10, 10, 0, 1, false, "MANAGED_CAP"},
        // A wrapping sum would come out small and admit these two.
        {"cap sum saturates", 1, kMax - 1, kMax, kMax, false, "MANAGED_CAP"},
        {"reserve sum saturates", 0, kMax, kMax - 1, kMax - 5, false, "FREE_SPACE_RESERVE"},
        {"saturated sums equal to the largest figures pass", 1, kMax, kMax, kMax, true, "OK"},
        {"largest projection that keeps the reserve", 0, kMax, kMax, kMax - kOneGiB, true, "OK"},
        {"no volume", 0, 50 * kOneGiB, 0, 0, false, "FREE_SPACE_RESERVE"},
    };
    for (const auto& c : cases) {
        ResourceSnapshot r;
        r.managedBytes = c.managed;
        r.managedCapBytes = c.cap;
        r.managedFreeBytes = c.free;
        const DiskAdmission d = admit_disk(r, c.projected);
        EXPECT_EQ(d.admitted, c.admitted) << c.name;
        EXPECT_EQ(d.reason, c.reason) << c.name;
        EXPECT_EQ(d.projectedBytes, c.projected) << c.name;
        EXPECT_EQ(d.currentBytes, c.managed) << c.name;
    }
}

// A mount holds a path when its components lead the path, not just its characters: /a/b holds
// /a/b/c but not /a/bc. A trailing slash on the mount makes no difference, and an empty mount or a
// relative path does not match.
TEST(MountMatching, ComponentTable) {
    struct Case {
        const char* mount;
        const char* path;
        bool holds;
    };
    const Case cases[] = {
        {"/", "/anything/at/all", true}, {"/a/b", "/a/b", true},      {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/bc", false},        {"/a/b/", "/a/b/c", true},   {"/a/bc", "/a/b", false},
        {"/a b", "/a b/x", true},        {"/a", "relative/a", false}, {"", "/a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount_holds_path(c.mount, c.path), c.holds) << c.mount << " " << c.path;
    }
}

TEST(MountMatching, LongestWinsAndLaterWinsTies) {
    const std::vector<std::string> mounts = {"/", "/data", "/dat", "/data/managed/x", "/data"};
    // Both "/data" entries hold the path; index 4 wins over 1 because a later mount on the same
    // point covers the earlier one. "/data/managed/x" is longer but lies below the path.
    EXPECT_EQ(select_volume(mounts, "/data/managed"), 4u);  // the later "/data"
    EXPECT_EQ(select_volume(mounts, "/datax"), 0u);
    EXPECT_EQ(select_volume({"/srv"}, "/data"), std::nullopt);
}

TEST(MountInfo, DecodesOctalEscapes) {
    // The mount point is the fifth field. The kernel writes space, tab, newline and backslash in
    // it as octal escapes, so splitting at spaces must come before decoding.
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 8:2 / /media/my\\040disk rw shared:2 - ext4 /dev/sdb1 rw\n"
        "41 22 8:3 / /odd\\011tab\\012nl\\134back rw - tmpfs tmpfs rw\n";
    const auto mounts = parse_mountinfo(text);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0], "/");
    EXPECT_EQ(mounts[1], "/media/my disk");
    EXPECT_EQ(mounts[2], "/odd\ttab\nnl\\back");
    EXPECT_EQ(select_volume(mounts, "/media/my disk/managed"), 1u);
    EXPECT_EQ(select_volume(mounts, "/media/my"), 0u);
}

TEST(SystemFigures, ParsesLinuxFiles) {
    const auto [total, available] = parse_meminfo(
        "MemTotal:       16318412 kB\nMemFree:  100 kB\nMemAvailable:    8388608 kB\n");
    EXPECT_EQ(total, 16318412ull * 1024);
    // 8388608 kB times 1024 is 2^33 bytes, and 2^33 >> 20 is 8192 MiB.
    EXPECT_EQ(available >> 20, 8192u);

    const auto brands = parse_cpuinfo(
        "processor\t: 0\nvendor_id\t: x\nmodel name\t: Brand One\n\n"
        "processor\t: 1\nmodel name\t: Brand One\n\n");
    ASSERT_EQ(brands.size(), 2u);
    EXPECT_EQ(brands[0], "Brand One");
    // A processor block without a model name still yields an entry, an empty one; front() needs at
    // least one entry to exist.
    EXPECT_TRUE(parse_cpuinfo("processor\t: 0\nBogoMIPS\t: 1\n").front().empty());

    // PRETTY_NAME is preferred to NAME even when it comes later, and the quotes are dropped. ID is
    // no substitute for either.
    EXPECT_EQ(parse_os_release(
                  "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(parse_os_release("NAME=Plain\n"), "Plain");
    EXPECT_EQ(parse_os_release("ID=x\n"), std::nullopt);
}

TEST(Evaluation, FallbacksAndDerivedStates) {
    SystemFigures figures;  // nothing could be read
    CoreConfig config = test_config();
    // With no mount listed there is no volume to ask about, so the callback's 123 does not show up
    // and free space is 0. That is LOW_FREE_SPACE even though nothing is stored.
    auto [hardware, resources] = evaluate_resources_from(
        config, figures, 0, config.managedRoot, [](const std::string&) { return uint64_t{123}; });
    EXPECT_EQ(hardware.osName, "Linux");
    EXPECT_EQ(hardware.hostName, "Unknown host");
    EXPECT_EQ(hardware.cpuBrand, "Unknown CPU");
    EXPECT_EQ(hardware.logicalCores, 0u);
    EXPECT_EQ(resources.managedFreeBytes, 0u);  // no volume listed
    EXPECT_EQ(resources.diskState, "LOW_FREE_SPACE");
    EXPECT_EQ(resources.memoryPressure, "HIGH");
    EXPECT_EQ(resources.managedCapBytes, 50 * kOneGiB);

    figures.mountPaths =
        std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"/", "/data"});
    figures.availableMemoryBytes = uint64_t{2048} << 20;  // exactly R: elevated
    std::string asked;
    // 51 GiB stored is over the 50 GiB cap. Two GiB free is above the one-GiB reserve, so
    // CAP_EXCEEDED comes from the cap alone.
    std::tie(hardware, resources) = evaluate_resources_from(
        config, figures, 51 * kOneGiB, config.managedRoot, [&](const std::string& mount) {
            asked = mount;
            return 2 * kOneGiB;
        });
    EXPECT_EQ(asked, "/data");
    EXPECT_EQ(resources.managedFreeBytes, 2 * kOneGiB);
    EXPECT_EQ(resources.diskState, "CAP_EXCEEDED");
    EXPECT_EQ(resources.memoryPressure, "ELEVATED");
    // One MiB below R turns ELEVATED into HIGH. Free space of exactly one GiB is still OK, the
    // same inclusive limit as in admit_disk.
    figures.availableMemoryBytes = uint64_t{2047} << 20;
    std::tie(hardware, resources) = evaluate_resources_from(
        config, figures, 0, config.managedRoot, [](const std::string&) { return kOneGiB; });
    EXPECT_EQ(resources.memoryPressure, "HIGH");
    EXPECT_EQ(resources.diskState, "OK");
}

class ManagedStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it must be a writable array.
        char pattern[] = "/tmp/kelvra-managed-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& relative, std::size_t bytes) {
        std::filesystem::create_directories(
            std::filesystem::path(root_ + "/" + relative).parent_path());
        // Opening cuts an existing file to zero but keeps it the same file. The temporary stream
        // closes at the end of the statement, so the bytes are there for the next read.
        std::ofstream(root_ + "/" + relative) << std::string(bytes, 'x');
    }
    std::string root_;
};

TEST_F(ManagedStorage, CountsRegularFilesAndNeverFollowsLinks) {
    write("a.bin", 10);
    write("sub/deeper/b.bin", 32);
    write("outside/big.bin", 1000);
    std::filesystem::create_directories(root_ + "/managed");
    std::filesystem::rename(root_ + "/sub", root_ + "/managed/sub");
    std::filesystem::rename(root_ + "/a.bin", root_ + "/managed/a.bin");
    std::filesystem::create_directory_symlink(root_ + "/outside", root_ + "/managed/link");
    std::filesystem::create_symlink(root_ + "/outside/big.bin", root_ + "/managed/file-link");
    // 10 + 32 = 42. Following either link would add the 1000 bytes in outside.
    EXPECT_EQ(managed_storage_bytes(root_ + "/managed", default_env()), 42u);
    EXPECT_EQ(managed_storage_bytes(root_ + "/managed/link", default_env()),
              0u);  // the root itself a link
    EXPECT_EQ(managed_storage_bytes(root_ + "/missing", default_env()), 0u);
    EXPECT_EQ(managed_storage_bytes(root_ + "/managed/a.bin", default_env()),
              10u);  // the root itself a file
    EXPECT_EQ(managed_storage_bytes("", default_env()), 0u);
}

TEST_F(ManagedStorage, AKeptFileReadsAsFreshAsANewOpen) {
    const std::string name = root_ + "/release";
    // One KeptFile object lives through the changes below, so a stale descriptor or stale text
    // would show up in the next read.
    KeptFile kept(name, 64);
    EXPECT_EQ(kept.read(default_env()), std::nullopt);  // not there yet
    write("release", 3);
    EXPECT_EQ(kept.read(default_env()), "xxx");
    std::ofstream(name, std::ios::app) << "y";  // changed in place
    EXPECT_EQ(kept.read(default_env()), "xxxy");
    write("other", 2);
    // The name now leads to a different file. A descriptor kept from before would still read
    // "xxxy".
    std::filesystem::rename(root_ + "/other", name);  // replaced
    EXPECT_EQ(kept.read(default_env()), "xx");
    write("target", 5);
    std::filesystem::remove(name);
    std::filesystem::create_symlink(root_ + "/target", name);  // a link, followed
    EXPECT_EQ(kept.read(default_env()), "xxxxx");
    // One byte over the limit of 64 gives no value rather than a shortened text. The write goes
    // through the link to its target.
    write("target", 65);
    EXPECT_EQ(kept.read(default_env()), std::nullopt);  // over the limit
    std::filesystem::remove(name);
    std::filesystem::create_directory(name);
    EXPECT_EQ(kept.read(default_env()), std::nullopt);  // not a regular file
}

TEST(Evaluation, ManagedRootIsTakenAsANormalAbsolutePath) {
    const std::string here = std::filesystem::current_path().string();
    // An empty root stays empty and does not become the current folder. ".." at "/" stays at "/",
    // and names that merely start with dots, such as "..x", are ordinary names.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"/", "/"},
        {"/data/managed", "/data/managed"},
        {"/data//managed", "/data/managed"},
        {"/data/./managed/", "/data/managed"},
        {"/data/x/../managed", "/data/managed"},
        {"/..", "/"},
        {"/data/.hidden/..x", "/data/.hidden/..x"},
        {"rel/managed", here + "/rel/managed"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(absolute_managed_root(default_env(), given), expected) << given;
    }
}

TEST(Evaluation, MeasuresThisMachine) {
    CoreConfig config = test_config();
    auto [hardware, resources] = evaluate_resources(config, "/tmp/checkpoints", default_env());
    EXPECT_GT(hardware.totalMemoryMiB, 0u);
    EXPECT_GE(hardware.totalMemoryMiB, hardware.availableMemoryMiB);
    EXPECT_GT(hardware.logicalCores, 0u);
    EXPECT_FALSE(hardware.hostName.empty());
    EXPECT_GT(resources.coreWorkingSetMiB + 1, 0u);
    EXPECT_GT(resources.managedFreeBytes, 0u);  // "/" or a mount under it holds /tmp
}

TEST(Evaluation, KeptProcReadingsStayFreshAndWholeUnderConcurrentCallers) {
    const SystemFigures before = read_system_figures(default_env());
    ASSERT_TRUE(before.ownWorkingSetBytes.has_value());
    // 64 MiB touched now must show in the next reading of the working set.
    constexpr std::size_t kTouched = std::size_t{64} << 20;
    std::unique_ptr<char[]> block(new char[kTouched]);
    // Fresh pages count in the working set once they are written, so allocating alone would not
    // raise it.
    std::memset(block.get(), 1, kTouched);
    const SystemFigures after = read_system_figures(default_env());
    ASSERT_TRUE(after.ownWorkingSetBytes.has_value());
    // Asks for 48 of the 64 MiB, which leaves room for other pages of the process to be dropped
    // between the readings.
    EXPECT_GE(*after.ownWorkingSetBytes, *before.ownWorkingSetBytes + (kTouched / 4) * 3);
    // Uses the block after the second reading, so the memset cannot be dropped as a dead store.
    EXPECT_EQ(block[kTouched - 1], 1);

    // Threads sharing the kept descriptors each get a whole, parsable text.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const SystemFigures figures = read_system_figures(default_env());
                // Total memory and the OS name must equal the first reading, while available
                // memory moves and gets a range check. A missing working set counts as bad, just
                // as a zero does.
                if (figures.totalMemoryBytes != before.totalMemoryBytes ||
                    figures.availableMemoryBytes == 0 ||
                    figures.availableMemoryBytes > figures.totalMemoryBytes ||
                    figures.ownWorkingSetBytes.value_or(0) == 0 ||
                    figures.osLongName != before.osLongName) {
                    bad.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Evaluation, TheKeptMountTableFollowsMountsAndUnmounts) {
    // In a private user and mount namespace of a child process, so nothing
    // outside sees the mount.
    char pattern[] = "/tmp/kelvra-mount-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string point = pattern;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new user namespace gives the child the right to mount without root. unshare refuses
        // this to a multi-threaded process, and a forked child starts with one thread. Exit 77
        // means the host does not allow the setup; 1 to 4 name the step that failed.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        auto has = [&](const std::shared_ptr<const std::vector<std::string>>& paths) {
            return std::find(paths->begin(), paths->end(), point) != paths->end();
        };
        if (has(mount_paths(default_env())) || has(mount_paths(default_env())))
            ::_exit(1);  // read, then kept
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
        // The two reads above have already filled the kept table, so finding the mount needs a
        // renewed one.
        if (!has(mount_paths(default_env()))) ::_exit(2);
        if (::umount(point.c_str()) != 0) ::_exit(3);
        if (has(mount_paths(default_env()))) ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::rmdir(point.c_str());
    // rmdir has already run, so the folder is gone also when the test is skipped or fails here. A
    // child killed by a signal fails this check.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvra
