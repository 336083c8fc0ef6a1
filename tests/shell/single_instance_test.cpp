#include "shell/platform/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace kelvra::shell {
namespace {

TEST(SecondInstanceMessage, RoundTrips) {
    SecondInstanceMessage message{
        {"/usr/bin/kelvra-ai", "--quit-background", "arg with \"quotes\"\n"}, "/home/owner/dir"};
    std::string line = encode_second_instance_message(message);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line even when an argument holds a line end
    auto decoded = decode_second_instance_message(line);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->args, message.args);
    EXPECT_EQ(decoded->cwd, message.cwd);
}

TEST(SecondInstanceMessage, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    auto decoded =
        decode_second_instance_message(encode_second_instance_message({{"a\xFFz"}, "/"}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args[0], "a\xEF\xBF\xBDz");
}

TEST(SecondInstanceMessage, RefusesEverythingElse) {
    const char* bad[] = {
        "",
        "{\"args\":[],\"cwd\":\"/\"}",      // no line end
        "{\"args\":[],\"cwd\":\"/\"}\n\n",  // two lines
        "{\"args\":[1],\"cwd\":\"/\"}\n",   // not strings
        "{\"args\":\"x\",\"cwd\":\"/\"}\n",
        "{\"args\":[],\"cwd\":5}\n",
        "{\"args\":[]}\n",
        "{\"args\":[],\"cwd\":\"/\",\"more\":1}\n",
        "{\"args\":[],\"args\":[],\"cwd\":\"/\"}\n",  // duplicate key
        "[\"--quit-background\"]\n",
        "--quit-background\n",
    };
    for (const char* line : bad) EXPECT_FALSE(decode_second_instance_message(line)) << line;
    std::string huge =
        "{\"args\":[\"" + std::string(kMaxSecondInstanceMessage, 'a') + "\"],\"cwd\":\"/\"}\n";
    EXPECT_FALSE(decode_second_instance_message(huge));
}

class InstanceDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelvra-si-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("LOCALAPPDATA", (dir_ + "/local").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(InstanceDir, UsesAPrivateRuntimeDirElseTheDataRootRuntimeFolder) {
    std::string runtime = dir_ + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(single_instance_dir(default_env()), runtime);

    chmod(runtime.c_str(), 0755);  // readable by others: not used
    auto fallback = single_instance_dir(default_env());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(*fallback, dir_ + "/local/Kelvra-AI/runtime");
    struct stat st {};
    ASSERT_EQ(stat(fallback->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(single_instance_dir(default_env()), *fallback);
}

TEST_F(InstanceDir, RefusesADataRootRuntimeFolderOpenToOthers) {
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::create_directories(dir_ + "/local/Kelvra-AI/runtime");
    chmod((dir_ + "/local/Kelvra-AI/runtime").c_str(), 0777);
    EXPECT_FALSE(single_instance_dir(default_env()));
}

}  // namespace
}  // namespace kelvra::shell
