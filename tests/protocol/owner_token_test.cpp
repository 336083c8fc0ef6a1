/*
 * Checks how the owner token in secrets/core.token is created, read and refused, each test working
 * in a TempRoot of its own. ensure_owner_token creates the file when it is absent and otherwise
 * answers as read_owner_token does, errors included. Creation needs the folder that
 * prepare_data_dirs makes, so tests that expect a new token call it first. The start of each error
 * text tells a failed read, creation or write apart.
 */
#include "protocol/owner_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "protocol/data_paths.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

TEST(OwnerToken, FreshTokenHasItsForm) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    auto token = ensure_owner_token(default_env());
    ASSERT_TRUE(token.has_value()) << token.error();
    // The length is asserted, not just expected, because the checks below index up to position 48.
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    // The token has the form of two version 4 UUIDs without hyphens, set end to end. The version
    // digit sits at 12 and again at 32 + 12 = 44, the variant digit at 16 and at 32 + 16 = 48.
    EXPECT_EQ((*token)[12], '4');
    EXPECT_EQ((*token)[44], '4');
    EXPECT_NE(std::string("89ab").find((*token)[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find((*token)[48]), std::string::npos);
    EXPECT_EQ(read_file(root.path("secrets/core.token")), *token);
    struct stat st {};
    ASSERT_EQ(::stat(root.path("secrets/core.token").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: the
    // owner alone may read the token or enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.path("secrets").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Later starts read the same token; it is never rewritten.
    auto again = ensure_owner_token(default_env());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *token);
    auto other = ensure_owner_token(default_env());
    EXPECT_EQ(*other, *token);
}

TEST(OwnerToken, ReaderIsLenientButNeeds48Bytes) {
    struct Case {
        const char* name;
        std::string content;
        const char* token;  // nullptr: refused with the error
        const char* error;
    };
    // These strings must outlive the table, which keeps bare pointers into two of them.
    const std::string t48(48, 'Z');
    const std::string t47(47, 'a');
    const std::string t64(64, 'f');
    // The 48-byte minimum applies after trimming. The 47 characters padded with blanks fill 50
    // bytes, and those between the Unicode spaces fill 2 + 47 + 3 = 52, so both would pass if the
    // raw length counted. The invalid UTF-8 case is long enough and fails as a read error instead.
    const Case cases[] = {
        {"47 characters", t47, nullptr, "Core token is invalid"},
        {"48 characters of any kind", t48, t48.c_str(), nullptr},
        {"64 with line end", t64 + "\n", t64.c_str(), nullptr},
        {"64 with CRLF and blanks", "  " + t64 + " \r\n", t64.c_str(), nullptr},
        {"47 padded to 50 with blanks", "  " + t47 + " ", nullptr, "Core token is invalid"},
        {"unicode white space trimmed", "\u00a0" + t47 + "\u2003", nullptr,
         "Core token is invalid"},
        {"empty", "", nullptr, "Core token is invalid"},
        {"invalid UTF-8", t64 + "\xff", nullptr, "cannot read Core token: "},
    };
    for (const auto& c : cases) {
        TempRoot root;
        write_file(root.path("secrets/core.token"), c.content);
        auto token = read_owner_token(default_env());
        // The file exists by now, so this call must give the reader's answer and not replace a
        // token it finds invalid.
        auto ensured = ensure_owner_token(default_env());
        if (c.token != nullptr) {
            ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error();
            EXPECT_EQ(*token, c.token) << c.name;
            ASSERT_TRUE(ensured.has_value()) << c.name;
            EXPECT_EQ(*ensured, c.token) << c.name;
        } else {
            ASSERT_FALSE(token.has_value()) << c.name;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(token.error().rfind(c.error, 0), 0u) << c.name << ": " << token.error();
            ASSERT_FALSE(ensured.has_value()) << c.name;
            EXPECT_EQ(ensured.error(), token.error()) << c.name;
        }
        EXPECT_EQ(read_file(root.path("secrets/core.token")), c.content)
            << c.name << " never rewritten";
    }
}

TEST(OwnerToken, MissingFileIsAReadError) {
    TempRoot root;
    auto token = read_owner_token(default_env());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().rfind("cannot read Core token: ", 0), 0u) << token.error();
}

TEST(OwnerToken, SymbolicLinkIsNotFollowed) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
    // The link's target holds a token of valid length, so following the link would succeed; the
    // refusal must come from the link itself.
    write_file(root.path("elsewhere"), std::string(64, 'a'));
    ASSERT_EQ(::symlink(root.path("elsewhere").c_str(), root.path("secrets/core.token").c_str()),
              0);
    auto token = ensure_owner_token(default_env());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().rfind("cannot read Core token: ", 0), 0u) << token.error();
}

TEST(OwnerToken, CreationRefusedWhenFolderMissing) {
    TempRoot root;  // no prepare_data_dirs: secrets/ does not exist
    auto token = ensure_owner_token(default_env());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().rfind("cannot create owner Core token: ", 0), 0u) << token.error();
}

// Passes calls on to the default environment but fails write or fsync with the given errno value;
// 0 lets that call through.
class FailingWriteEnv : public ForwardingEnv {
  public:
    explicit FailingWriteEnv(int write_error, int fsync_error)
        : ForwardingEnv(default_env()), write_error_(write_error), fsync_error_(fsync_error) {}
    SysResult<size_t> write(int fd, const void* d, size_t n) override {
        if (write_error_ != 0) {
            // Leave a partial token behind before failing, as a full disk would.
            (void)ForwardingEnv::write(fd, d, n / 2);
            return std::unexpected(write_error_);
        }
        return ForwardingEnv::write(fd, d, n);
    }
    SysResult<void> fsync(int fd) override {
        // By this point the write has gone through, so the file holds a whole token when the flush
        // fails. It still has to be removed.
        if (fsync_error_ != 0) return std::unexpected(fsync_error_);
        return ForwardingEnv::fsync(fd);
    }

  private:
    int write_error_;
    int fsync_error_;
};

// A failed write must not leave a half token that blocks every later start.
TEST(OwnerToken, FailedWriteRemovesTheFileItCreated) {
    struct Case {
        const char* name;
        int write_error;
        int fsync_error;
    };
    const Case cases[] = {{"ENOSPC on write", ENOSPC, 0}, {"EIO on flush", 0, EIO}};
    for (const auto& c : cases) {
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs(default_env()).has_value());
        FailingWriteEnv env(c.write_error, c.fsync_error);
        auto token = ensure_owner_token(env);
        ASSERT_FALSE(token.has_value()) << c.name;
        EXPECT_EQ(token.error().rfind("cannot write owner Core token: ", 0), 0u)
            << c.name << ": " << token.error();
        // The retry below cannot replace this check: after a failed flush, a leftover file would
        // hold a full token and the retry would accept it.
        EXPECT_FALSE(exists(root.path("secrets/core.token"))) << c.name;
        // After the failed write, a leftover half of a 64-byte token would be 32 bytes, under the
        // minimum of 48, and this call would refuse it instead of creating a new one.
        auto retry = ensure_owner_token(default_env());
        ASSERT_TRUE(retry.has_value()) << c.name << ": " << retry.error();
        EXPECT_EQ(retry->size(), 64u);
    }
}

}  // namespace
}  // namespace kelvra
