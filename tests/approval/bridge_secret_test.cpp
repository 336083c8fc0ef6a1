/*
 * Runs the loading and reading of the approval bridge secret against real files in a temporary
 * directory. The fixture gives each test its own directory; a test puts a file, a link, a FIFO or
 * nothing at path_, calls the loader, and checks the result and often what is left on disk.
 * Failures that a real file system does not give on demand come from ForwardingEnv subclasses,
 * which override chosen calls and pass the rest to default_env().
 */
#include "approval/bridge_secret.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "approval/confirmation_mac.h"
#include "protocol/text.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// 64 lower-case hex digits. The first 16 run from 0 to f, which lets the bad-content table swap
// them for upper case and append substr(16).
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class BridgeSecretTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer; the
        // finished name is then read back from pattern.
        std::string pattern = (fs::temp_directory_path() / "kelvra-bridge-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The secrets folder is not created here, because the first-load test expects the loader
        // to make it. Tests that place something at path_ themselves must create it first.
        path_ = root_ + "/secrets/approval-bridge.key";
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void write_secret_file(const std::string& content) {
        fs::create_directories(root_ + "/secrets");
        // Binary mode keeps line ends as given, and opening truncates, so loops can reuse the
        // path. The temporary stream closes at the end of this statement, which puts the bytes in
        // the file before the loader runs.
        std::ofstream(path_, std::ios::binary) << content;
    }
    std::string read_file() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root_;
    std::string path_;
};

TEST_F(BridgeSecretTest, FirstLoadCreatesTheFolderAndAPrivateSecretFile) {
    auto broker = load_approval_secret(path_, default_env());
    ASSERT_TRUE(broker) << broker.error();
    EXPECT_TRUE(validate_bridge_secret(broker->bridge_secret));
    EXPECT_EQ(broker->secret_path, path_);
    EXPECT_TRUE(broker->pending.empty());
    EXPECT_EQ(read_file(), broker->bridge_secret) << "exactly 64 bytes, no line end";

    struct stat file_st {};
    // lstat looks at the entry itself, so a symbolic link to a regular file would fail the next
    // check.
    ASSERT_EQ(lstat(path_.c_str(), &file_st), 0);
    EXPECT_TRUE(S_ISREG(file_st.st_mode));
    // The mask 07777 keeps the set-ID and sticky bits as well as the permissions, so an extra
    // special bit also fails the comparison.
    EXPECT_EQ(file_st.st_mode & 07777, 0600u);
    struct stat dir_st {};
    ASSERT_EQ(stat((root_ + "/secrets").c_str(), &dir_st), 0);
    EXPECT_EQ(dir_st.st_mode & 07777, 0700u);

    // A later load reads the same secret and never rewrites the file.
    struct stat before {};
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    auto again = load_approval_secret(path_, default_env());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->bridge_secret, broker->bridge_secret);
    struct stat after {};
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    // A changed inode number reveals a file swapped in by rename; the modification time below
    // reveals a write in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(BridgeSecretTest, TwoFreshSecretsDiffer) {
    auto a = load_approval_secret(path_, default_env());
    ASSERT_TRUE(a);
    // Without this removal the second load would read the first secret back and the two would be
    // equal.
    fs::remove(path_);
    auto b = load_approval_secret(path_, default_env());
    ASSERT_TRUE(b);
    EXPECT_NE(a->bridge_secret, b->bridge_secret);
}

TEST_F(BridgeSecretTest, AcceptsWhiteSpaceAroundTheDigits) {
    const std::string s = kSecret;
    // The last entry starts with U+2003, an em space in UTF-8, so trimming has to cover more than
    // ASCII white space.
    for (const std::string& content :
         {s, s + "\n", s + "\r\n", "  " + s + "\t\n", "\xE2\x80\x83" + s}) {
        write_secret_file(content);
        auto broker = load_approval_secret(path_, default_env());
        ASSERT_TRUE(broker) << broker.error();
        EXPECT_EQ(broker->bridge_secret, s);
        EXPECT_EQ(read_file(), content) << "an accepted file is left exactly as it was";
    }
}

TEST_F(BridgeSecretTest, RefusesBadContentAndLeavesTheFileAlone) {
    const std::string s = kSecret;
    struct Case {
        std::string content;
        const char* message;
    };
    // The lengths around the limit are 63, 65 and 64 with a non-hex digit. A space in the middle
    // stays, since only the ends are trimmed. The row with 70000 spaces would trim to a valid
    // secret, so its refusal has to come from its size. Byte 0xFF never occurs in UTF-8, which
    // gives the last row a read error instead of the invalid message.
    const Case cases[] = {
        {"0123456789ABCDEF" + s.substr(16), "approval bridge secret is invalid"},
        {s.substr(1), "approval bridge secret is invalid"},
        {s + "0", "approval bridge secret is invalid"},
        {s.substr(1) + "x", "approval bridge secret is invalid"},
        {s.substr(0, 32) + " " + s.substr(32), "approval bridge secret is invalid"},
        {"", "approval bridge secret is invalid"},
        {"\xEF\xBB\xBF" + s, "approval bridge secret is invalid"},  // a BOM is not white space
        {std::string(70000, ' ') + s, "approval bridge secret is invalid"},
        {s.substr(0, 63) + "\xFF",
         "cannot read approval bridge secret: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        write_secret_file(c.content);
        auto broker = load_approval_secret(path_, default_env());
        ASSERT_FALSE(broker) << c.content.substr(0, 80);
        EXPECT_EQ(broker.error(), c.message);
        EXPECT_EQ(read_file(), c.content) << "never repaired or rewritten";
    }
}

TEST_F(BridgeSecretTest, ASymbolicLinkIsNotFollowed) {
    const std::string target = root_ + "/elsewhere.key";
    // The target holds a valid secret, so the refusal can only be due to the link.
    std::ofstream(target, std::ios::binary) << kSecret;
    fs::create_directories(root_ + "/secrets");
    fs::create_symlink(target, path_);
    auto broker = load_approval_secret(path_, default_env());
    ASSERT_FALSE(broker);
    EXPECT_EQ(broker.error(), "cannot read approval bridge secret: not a regular file");

    // A dangling link is not replaced by a new secret written through it.
    fs::remove(target);
    auto dangling = load_approval_secret(path_, default_env());
    ASSERT_FALSE(dangling);
    // Opening a dangling link with O_CREAT but without O_EXCL would create its target, so the
    // target must still be missing.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(BridgeSecretTest, AFifoIsRefusedWithoutBlocking) {
    fs::create_directories(root_ + "/secrets");
    // A plain blocking open for reading waits until a writer appears. None does here, so such an
    // open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    auto broker = load_approval_secret(path_, default_env());
    ASSERT_FALSE(broker);
    EXPECT_EQ(broker.error(), "cannot read approval bridge secret: not a regular file");
}

TEST_F(BridgeSecretTest, PathErrors) {
    EXPECT_EQ(load_approval_secret("", default_env()).error(),
              "approval bridge secret path has no parent");
    EXPECT_EQ(load_approval_secret("/", default_env()).error(),
              "approval bridge secret path has no parent");
    // A regular file stands where a folder is needed, so no directory can be created below it.
    std::ofstream(root_ + "/blocker") << "x";
    auto blocked =
        load_approval_secret(root_ + "/blocker/secrets/approval-bridge.key", default_env());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("cannot create approval secret directory: "))
        << blocked.error();
}

// Fails one named step of the creation.
class FailingEnv : public ForwardingEnv {
  public:
    enum class Step { kNone, kOpen, kWrite, kFsync };
    FailingEnv(Step step, int error_number)
        : ForwardingEnv(default_env()), step_(step), errno_(error_number) {}
    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        // Only opens that may create a file fail; those without O_CREAT still reach the real
        // system.
        if (step_ == Step::kOpen && (f & O_CREAT)) return std::unexpected(errno_);
        return ForwardingEnv::open(p, f, m);
    }
    SysResult<size_t> write(int fd, const void* d, size_t n) override {
        if (step_ == Step::kWrite) return std::unexpected(errno_);
        return ForwardingEnv::write(fd, d, n);
    }
    SysResult<void> fsync(int fd) override {
        // By now the real open and write have succeeded, so a complete file exists that the loader
        // must remove again.
        if (step_ == Step::kFsync) return std::unexpected(errno_);
        return ForwardingEnv::fsync(fd);
    }

  private:
    Step step_;
    int errno_;
};

TEST_F(BridgeSecretTest, CreationFailuresAreReportedAndLeaveNoHalfWrittenFile) {
    struct Case {
        FailingEnv::Step step;
        int error_number;
        const char* prefix;
    };
    const Case cases[] = {
        {FailingEnv::Step::kOpen, EACCES, "cannot create approval bridge secret: "},
        {FailingEnv::Step::kWrite, ENOSPC, "cannot write approval bridge secret: "},
        {FailingEnv::Step::kFsync, EIO, "cannot flush approval bridge secret: "},
    };
    for (const auto& c : cases) {
        FailingEnv env(c.step, c.error_number);
        auto broker = load_approval_secret(path_, env);
        ASSERT_FALSE(broker);
        EXPECT_TRUE(broker.error().starts_with(c.prefix)) << broker.error();
        // The message must also carry the system's text for the injected error number, not just
        // the prefix of the failed step.
        EXPECT_NE(broker.error().find(system_error_text(c.error_number)), std::string::npos)
            << broker.error();
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as a leftover.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
        // The next start with a healthy system creates it.
        auto healthy = load_approval_secret(path_, default_env());
        ASSERT_TRUE(healthy) << healthy.error();
        // The next case needs a missing file again; otherwise the loader would find this secret
        // and never reach the step that is meant to fail.
        fs::remove(path_);
    }
}

TEST_F(BridgeSecretTest, ExclusiveCreationNeverOverwritesAFileThatAppeared) {
    // lstat says "missing", then the file appears before the open.
    class RacingEnv : public ForwardingEnv {
      public:
        RacingEnv(std::string path) : ForwardingEnv(default_env()), path_(std::move(path)) {}
        SysResult<struct stat> lstat(const std::string& p) override {
            if (p == path_) {
                // The file is written inside the check itself, so the loader goes on to create a
                // file that already exists. The open must then fail as O_EXCL makes it do, and the
                // foreign content must survive.
                std::ofstream(path_, std::ios::binary) << "someone else's";
                return std::unexpected(ENOENT);
            }
            return ForwardingEnv::lstat(p);
        }

      private:
        std::string path_;
    };
    fs::create_directories(root_ + "/secrets");
    RacingEnv env(path_);
    auto broker = load_approval_secret(path_, env);
    ASSERT_FALSE(broker);
    EXPECT_TRUE(broker.error().starts_with("cannot create approval bridge secret: "))
        << broker.error();
    EXPECT_EQ(read_file(), "someone else's");
}

TEST_F(BridgeSecretTest, ReadApprovalSecretIsTheDesktopsRead) {
    write_secret_file(std::string(kSecret) + "\r\n");
    auto secret = read_approval_secret(path_, default_env());
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(*secret, kSecret);
    fs::remove(path_);
    // A missing file is an error here, whereas load_approval_secret creates one in the same
    // situation.
    auto missing = read_approval_secret(path_, default_env());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cannot read approval bridge secret: "))
        << missing.error();
}

}  // namespace
}  // namespace kelvra
