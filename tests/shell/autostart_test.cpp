/*
 * Checks how arguments are quoted for the Exec line of a desktop entry, how the whole entry is
 * composed, and how a login item writes and reads it on disk. The quoting and entry tests compare
 * plain strings. The login item tests point XDG_CONFIG_HOME at a fresh temporary directory, so the
 * entry resolves below it and not in the user's own configuration.
 */
#include "shell/platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvra::shell {
namespace {

// Each expected result is wrapped in double quotes, even the empty argument, which would otherwise
// vanish. Inside the quotes a double quote, backtick, dollar or backslash gains a backslash, and a
// percent sign is doubled because it starts a field code in Exec. Characters such as `;` and `|`
// need nothing once quoted.
TEST(AutostartQuoting, ArgumentsTable) {
    struct Case {
        std::string argument;
        std::string quoted;
    } cases[] = {
        {"--background", R"("--background")"},
        {"/usr/bin/kelvra-ai", R"("/usr/bin/kelvra-ai")"},
        {"/opt/Kelvra AI/kelvra-ai", R"("/opt/Kelvra AI/kelvra-ai")"},
        {R"(/a"b)", R"("/a\"b")"},
        {"/a`b", R"("/a\`b")"},
        {"/a$HOME", R"("/a\$HOME")"},
        {R"(/a\b)", R"("/a\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a;b&c|d<e>f*g?h#i(j)k~l'm", R"("/a;b&c|d<e>f*g?h#i(j)k~l'm")"},
        {"/perch\xC3\xA9", "\"/perch\xC3\xA9\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        auto quoted = quote_exec_argument(c.argument);
        ASSERT_TRUE(quoted) << c.argument;
        EXPECT_EQ(*quoted, c.quoted) << c.argument;
    }
    // Control characters are refused, not escaped: a raw newline would end the Exec line and turn
    // the rest of the argument into lines of its own.
    for (std::string bad :
         std::vector<std::string>{"/a\nb", "/a\tb", "/a\rb", std::string("/a\x01", 3)}) {
        EXPECT_FALSE(quote_exec_argument(bad)) << bad;
    }
}

TEST(AutostartQuoting, ExecLineEscapesBackslashesOnceMoreAsAStringValue) {
    auto line = exec_line(R"(/opt/we\ird "dir"/kelvra-ai)", {"--background"});
    ASSERT_TRUE(line);
    // Quoting gives "/opt/we\\ird \"dir\"/kelvra-ai"; the string value doubles each backslash.
    EXPECT_EQ(*line, R"("/opt/we\\\\ird \\"dir\\"/kelvra-ai" "--background")");
    // The refusal of one argument has to fail the whole line, or the text after the newline would
    // open a second group in the entry.
    EXPECT_FALSE(exec_line("/bin/x\n[Desktop Entry]", {}));
}

TEST(AutostartEntry, HoldsNameExecAndNothingInjectable) {
    auto entry = autostart_entry("Kelvra AI X", "/usr/bin/kelvra-ai", {"--background"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry,
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelvra AI X\n"
              "Exec=\"/usr/bin/kelvra-ai\" \"--background\"\nTerminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // The name is written unquoted, so a newline in it would add `Hidden=true` as a separate key.
    EXPECT_FALSE(autostart_entry("Kelvra\nHidden=true", "/usr/bin/kelvra-ai", {}));
}

class LoginItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kelvra-autostart-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string entry_path() const { return dir_ + "/autostart/kelvra-ai.desktop"; }
    std::string dir_;
};

TEST_F(LoginItemTest, EnableWritesTheEntryForThisExecutableAndQueryFollowsIt) {
    LoginItem item("Kelvra AI X", {"--background"});
    // Comparing the optional with false demands a definite no for a missing entry; an empty
    // optional would compare unequal.
    EXPECT_EQ(item.is_enabled(default_env()), false);
    ASSERT_TRUE(item.enable(default_env()));
    ASSERT_TRUE(item.enable(default_env()));  // again at the next start: same result
    EXPECT_EQ(item.is_enabled(default_env()), true);
    std::ifstream in(entry_path());
    std::stringstream text;
    text << in.rdbuf();
    auto exe = current_executable();
    ASSERT_TRUE(exe);
    EXPECT_NE(text.str().find("Exec=\"" + *exe + "\" \"--background\"\n"), std::string::npos)
        << text.str();
    EXPECT_FALSE(std::filesystem::exists(entry_path() + ".new"));
    // Turned off by the desktop: reads as not enabled.
    std::ofstream(entry_path(), std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(item.is_enabled(default_env()), false);
}

TEST_F(LoginItemTest, ASymbolicLinkInPlaceOfTheEntryIsNotFollowedForReading) {
    std::filesystem::create_directories(dir_ + "/autostart");
    std::ofstream(dir_ + "/target") << "[Desktop Entry]\nExec=x\n";
    std::filesystem::create_symlink(dir_ + "/target", entry_path());
    LoginItem item("Kelvra AI X", {"--background"});
    // Here either a definite no or a failed query will do, as long as the link's target does not
    // count as an enabled entry.
    EXPECT_FALSE(item.is_enabled(default_env()).value_or(false));
    // Enabling replaces the link with a real file and leaves the target alone.
    ASSERT_TRUE(item.enable(default_env()));
    EXPECT_FALSE(std::filesystem::is_symlink(entry_path()));
    std::ifstream target(dir_ + "/target");
    std::stringstream text;
    text << target.rdbuf();
    EXPECT_EQ(text.str(), "[Desktop Entry]\nExec=x\n");
}

}  // namespace
}  // namespace kelvra::shell
