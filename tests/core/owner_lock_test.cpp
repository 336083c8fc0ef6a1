#include "core/owner_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "protocol/data_paths.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::exists;
using testing::read_file;
using testing::TempRoot;
using testing::write_file;

TEST(OwnerLock, ContentParser) {
    struct Case {
        std::string text;
        std::optional<uint32_t> pid;
    };
    const Case cases[] = {
        {"1234", 1234u},
        {"  +1234\n", 1234u},
        {"\t1234\r\n", 1234u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"12 34", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"\u00a012\u2003", 12u},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_owner_lock(c.text), c.pid) << "'" << c.text << "'";
}

TEST(OwnerLock, NameComparisonFoldsOnlyAsciiLetters) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"kelvra-ai-core", "kelvra-ai-core", true},
        {"KELVRA-AI-CORE", "kelvra-ai-core", true},
        {"kelvra-ai-core", "kelvra-ai-cor", false},
        {"kelvra-ai-core", "kelvra-ai-cord", false},
        {"\xC3\x89x", "\xC3\xA9x", false},  // É and é differ: only A-Z fold
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_executable_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// A child that waits until killed; `same_program` keeps this test binary as
// its executable (fork only), otherwise it runs `sleep`.
class Child {
  public:
    enum Kind { kSameProgram, kOtherProgram, kZombie };
    explicit Child(Kind kind) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (kind == kOtherProgram) {
                ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (kind == kZombie) ::_exit(0);
            for (;;) ::pause();
        }
        if (kind == kOtherProgram) {
            // Wait until the exec has replaced the image.
            for (int i = 0; i < 2000; ++i) {
                auto view = inspect_process(pid_);
                if (view.executable_name && *view.executable_name == "sleep") break;
                ::usleep(1000);
            }
        }
        if (kind == kZombie) {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        }
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

TEST(OwnerLock, ProcessInspection) {
    auto self = inspect_process(::getpid());
    EXPECT_TRUE(self.running);
    ASSERT_TRUE(self.executable_name.has_value());
    EXPECT_EQ(self.executable_name, own_executable_name());
    EXPECT_EQ(*self.executable_name, "tests_core");

    Child zombie(Child::kZombie);
    EXPECT_FALSE(inspect_process(zombie.pid()).running);
    EXPECT_FALSE(inspect_process(0).running);
    EXPECT_FALSE(inspect_process(-1).running);
}

TEST(OwnerLock, FreshLockHoldsThePid) {
    TempRoot root;
    ASSERT_TRUE(prepare_data_dirs().has_value());
    ASSERT_TRUE(acquire_owner_lock().has_value());
    EXPECT_EQ(read_file(root.path("runtime/core.lock")), std::to_string(::getpid()));
    EXPECT_FALSE(exists(root.path("logs/core.log")));
}

TEST(OwnerLock, HeldOrStale) {
    struct Case {
        const char* name;
        std::function<std::string(const Child&)> content;
        Child::Kind child;
        bool held;
    };
    const Case cases[] = {
        {"live process of this program", [](const Child& c) { return std::to_string(c.pid()); },
         Child::kSameProgram, true},
        {"padded with plus and line end",
         [](const Child& c) { return "  +" + std::to_string(c.pid()) + "\n"; }, Child::kSameProgram,
         true},
        {"live process of another program", [](const Child& c) { return std::to_string(c.pid()); },
         Child::kOtherProgram, false},
        {"zombie of this program", [](const Child& c) { return std::to_string(c.pid()); },
         Child::kZombie, false},
        {"this very process", [](const Child&) { return std::to_string(::getpid()); },
         Child::kSameProgram, false},
        {"empty", [](const Child&) { return std::string(); }, Child::kSameProgram, false},
        {"negative", [](const Child& c) { return "-" + std::to_string(c.pid()); },
         Child::kSameProgram, false},
        {"above 32 bits", [](const Child&) { return std::string("4294967296"); },
         Child::kSameProgram, false},
        {"not valid UTF-8", [](const Child& c) { return std::to_string(c.pid()) + "\xff"; },
         Child::kSameProgram, false},
        {"process gone", [](const Child&) { return std::string("4194304"); }, Child::kSameProgram,
         false},
    };
    for (const auto& c : cases) {
        TempRoot root;
        ASSERT_TRUE(prepare_data_dirs().has_value());
        Child child(c.child);
        const std::string content = c.content(child);
        write_file(root.path("runtime/core.lock"), content);
        auto acquired = acquire_owner_lock();
        if (c.held) {
            ASSERT_FALSE(acquired.has_value()) << c.name;
            EXPECT_EQ(acquired.error(), kCoreAlreadyRunning) << c.name;
            EXPECT_EQ(read_file(root.path("runtime/core.lock")), content) << c.name;
            EXPECT_FALSE(exists(root.path("logs/core.log"))) << c.name;
        } else {
            ASSERT_TRUE(acquired.has_value()) << c.name << ": " << acquired.error();
            EXPECT_EQ(read_file(root.path("runtime/core.lock")), std::to_string(::getpid()))
                << c.name;
            const std::string log = read_file(root.path("logs/core.log"));
            EXPECT_NE(log.find("\tRECOVERY\tstale owner lock removed\n"), std::string::npos)
                << c.name;
        }
    }
}

TEST(OwnerLock, CreationFailureNamesTheStep) {
    TempRoot root;  // no runtime folder
    auto acquired = acquire_owner_lock();
    ASSERT_FALSE(acquired.has_value());
    EXPECT_EQ(acquired.error().rfind("cannot create Core owner lock: ", 0), 0u) << acquired.error();
}

}  // namespace
}  // namespace kelvra
