/*
 * Puts the name runtime/core.lock into a chosen state, calls acquire_owner_lock, and checks the
 * file's text, its kernel lock, the log and the error. Ownership is decided by the flock on the
 * file, while the pid in it is just a marker. A rival owner is a forked child, and pipes tell the
 * parent when that child has locked or answered. Apart from the last test, prepare_data_dirs runs
 * before the acquire, because the lock file needs its folder.
 */
#include "core/owner_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "protocol/data_paths.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

constexpr const char* kStaleLine = "\tRECOVERY\tstale owner lock removed\n";

// A child process that holds the kernel lock of `path` until it is killed.
class LockHolder {
  public:
    // The parent blocks on the pipe until the child has tried the lock, so locked() is final once
    // the constructor returns.
    explicit LockHolder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const char answer = locked ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            // The lock lives as long as the child's open descriptor, so the child must not exit.
            // pause() returns after a handled signal, hence the loop.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 'n';
        // If the child dies before it answers, read returns 0 because the parent has closed its
        // own write end, and that counts as not locked.
        locked_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    // The child's death closes its descriptor and drops the lock; waitpid makes sure this has
    // happened before the test goes on.
    ~LockHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Whether any process holds the kernel lock of `path` now.
bool kernel_lock_held(const std::string& path) {
    // A separate open gets its own flock owner, so this probe also conflicts with a lock that the
    // calling process holds through another descriptor. The first test depends on that.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // If the probe gets the lock, closing the descriptor gives it back. A failure of flock for
    // another reason also counts as held.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !free;
}

TEST(OwnerLock, FreshLockHoldsThePidAndTheKernelLock) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    auto lock = acquire_owner_lock(default_env());
    ASSERT_TRUE(lock.has_value()) << lock.error();
    const std::string path = root.path("runtime/core.lock");
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    EXPECT_TRUE(kernel_lock_held(path));
    EXPECT_FALSE(exists(root.path("logs/core.log")));  // nothing stale, nothing logged
    // No private name is left behind.
    EXPECT_FALSE(exists(path + "." + std::to_string(::getpid()) + ".new"));

    lock->remove_and_release();
    EXPECT_FALSE(exists(path));
}

// Each text is written without a flock, so the acquire must take over, replace the text with this
// pid and log the removal. 4294967296 is 2^32, which would become 0 if it were cut to 32 bits.
TEST(OwnerLock, AFileWithoutItsKernelLockIsStaleWhateverItNames) {
    struct Case {
        const char* name;
        std::string content;
    };
    // Live processes included: the marker names a pid, but only a process
    // that holds the kernel lock owns the folder (a Core of another data
    // folder or user, or a recycled pid, never does).
    const Case cases[] = {
        {"this very process", std::to_string(::getpid())},
        {"the parent process (alive)", std::to_string(::getppid())},
        {"padded", "  +" + std::to_string(::getppid()) + "\n"},
        {"empty", ""},
        {"negative", "-1"},
        {"above 32 bits", "4294967296"},
        {"not valid UTF-8", "12\xff"},
        {"process gone", "4194304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        const std::string path = root.path("runtime/core.lock");
        write_file(path, c.content);
        auto lock = acquire_owner_lock(default_env());
        ASSERT_TRUE(lock.has_value()) << lock.error();
        EXPECT_EQ(read_file(path), std::to_string(::getpid()));
        EXPECT_NE(read_file(root.path("logs/core.log")).find(kStaleLine), std::string::npos);
    }
}

TEST(OwnerLock, AKernelLockHeldByAnotherProcessMeansAlreadyRunning) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    const std::string path = root.path("runtime/core.lock");
    write_file(path, "4194304");  // whatever it names
    // The same text was taken over as stale in the test above; here it is refused, since the child
    // holds the lock. The holder must outlive the acquire.
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    auto lock = acquire_owner_lock(default_env());
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), kCoreAlreadyRunning);
    EXPECT_EQ(lock.error().kind, OwnerLockErrorKind::kHeldByAnotherCore);
    EXPECT_EQ(read_file(path), "4194304");             // untouched
    EXPECT_FALSE(exists(root.path("logs/core.log")));  // nothing logged
}

TEST(OwnerLock, SpecialFilesAtTheLockName) {
    {
        SCOPED_TRACE("FIFO: removed as stale, never opened for a blocking wait");
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        const std::string path = root.path("runtime/core.lock");
        // Opening a FIFO for reading alone or writing alone waits for the other end, and nobody
        // opens it here, so such an open would hang the test.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        auto lock = acquire_owner_lock(default_env());
        ASSERT_TRUE(lock.has_value()) << lock.error();
        EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    }
    {
        SCOPED_TRACE("symbolic link: removed, its target untouched");
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        const std::string path = root.path("runtime/core.lock");
        const std::string target = root.path("elsewhere");
        write_file(target, "keep");
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        auto lock = acquire_owner_lock(default_env());
        ASSERT_TRUE(lock.has_value()) << lock.error();
        EXPECT_EQ(read_file(target), "keep");
        struct stat st {};
        // lstat looks at the name itself. stat would follow a link left in place and report its
        // regular target.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    {
        SCOPED_TRACE("folder: refused with a text naming the file");
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        const std::string path = root.path("runtime/core.lock");
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        auto lock = acquire_owner_lock(default_env());
        ASSERT_FALSE(lock.has_value());
        EXPECT_NE(lock.error().text.find(path), std::string::npos) << lock.error();
    }
}

TEST(OwnerLock, RemovalLeavesAnotherCoresLockAlone) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    const std::string path = root.path("runtime/core.lock");
    auto lock = acquire_owner_lock(default_env());
    ASSERT_TRUE(lock.has_value()) << lock.error();
    // Someone deleted our file by hand and another Core made its own.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The lock object still holds its flock, but on the unlinked file. This is a different file
    // under the same name, so removal must not go by the name alone.
    write_file(path, "4242");
    lock->remove_and_release();
    EXPECT_EQ(read_file(path), "4242");
}

TEST(OwnerLock, RacingStartsOverAStaleLockLeaveExactlyOneOwner) {
    constexpr int kRounds = 40;
    constexpr int kRacers = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        const std::string path = root.path("runtime/core.lock");
        if (round % 2 == 0) write_file(path, "4194304");  // stale; odd rounds start with none
        // report carries one byte from each racer to the parent. Nothing is written to release:
        // closing its write end is the signal.
        int release[2];
        int report[2];
        ASSERT_EQ(::pipe(release), 0);
        ASSERT_EQ(::pipe(report), 0);
        std::vector<pid_t> racers;
        for (int i = 0; i < kRacers; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            // Each racer must close its copy of release[1], or the read on release[0] would never
            // see end of file and waitpid would hang. _exit skips the destructors of root and lock
            // in the child.
            if (pid == 0) {
                ::close(release[1]);
                ::close(report[0]);
                auto lock = acquire_owner_lock(default_env());
                // 'e' raises neither counter, so an unexpected error leaves one of the two counts
                // short.
                const char answer = lock ? 'w' : (lock.error() == kCoreAlreadyRunning ? 'l' : 'e');
                (void)!::write(report[1], &answer, 1);
                // A winner that left early would free the lock, and a slower racer could then win
                // rightly, giving two winners.
                char ignored;
                (void)!::read(release[0], &ignored, 1);  // hold until every racer answered
                ::_exit(0);
            }
            racers.push_back(pid);
        }
        ::close(release[0]);
        ::close(report[1]);
        int winners = 0, losers = 0;
        for (int i = 0; i < kRacers; ++i) {
            char answer = 'e';
            ASSERT_EQ(::read(report[0], &answer, 1), 1);
            if (answer == 'w') ++winners;
            if (answer == 'l') ++losers;
        }
        ::close(release[1]);  // lets every racer end
        ::close(report[0]);
        for (pid_t pid : racers) ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(losers, kRacers - 1);
    }
}

TEST(OwnerLock, CreationFailureNamesTheStep) {
    TempRoot root;  // no runtime folder
    auto acquired = acquire_owner_lock(default_env());
    ASSERT_FALSE(acquired.has_value());
    EXPECT_EQ(acquired.error().text.rfind("cannot create Core owner lock: ", 0), 0u)
        << acquired.error();
}

}  // namespace
}  // namespace kelvra
