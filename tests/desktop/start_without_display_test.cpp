// Starts on a machine without a graphical session: `make run` falls back to
// the Core in the foreground, and a quit request needs no display at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "child_process_support.h"
#include "common/needs_root.h"
#include "common/private_network.h"
#include "shell/core_client.h"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int exit_code(const std::optional<int>& status) {
    if (!status) return -1000;
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    return -WTERMSIG(*status);
}

class WithoutDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        KELVRA_SKIP_UNLESS_ROOT("run in a private network namespace");
        ASSERT_EQ(private_network_failure(), "");
        char pattern[] = "/tmp/kelvra-nodisplay-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        for (const char* sub : {"/run", "/config", "/data", "/cache", "/local"})
            fs::create_directories(home_ + sub);
        fs::permissions(home_ + "/run", fs::perms::owner_all);
        // The Core client in this process talks to the Core the script starts.
        ::setenv("LOCALAPPDATA", (home_ + "/local").c_str(), 1);
    }
    void TearDown() override {
        if (started_ && core_answers()) (void)shell::core_call("core.shutdown", nullptr);
        ::unsetenv("LOCALAPPDATA");
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // Everything a login shell on a text console has, and no display.
    std::vector<std::string> environment() const {
        return {"PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                "HOME=" + home_,
                "XDG_RUNTIME_DIR=" + home_ + "/run",
                "XDG_CONFIG_HOME=" + home_ + "/config",
                "XDG_DATA_HOME=" + home_ + "/data",
                "XDG_CACHE_HOME=" + home_ + "/cache",
                "LOCALAPPDATA=" + home_ + "/local",
                "KELVRA_SHELL_TRACE=1",
                "LANG=C.UTF-8",
                "ASAN_OPTIONS=detect_leaks=0"};
    }

    static bool core_answers() { return shell::core_call("core.health", nullptr).has_value(); }

    std::string home_;
    bool started_ = false;
};

TEST_F(WithoutDisplay, MakeRunStartsTheCoreInTheForegroundAndSaysWhyInOneLine) {
    started_ = true;
    ChildProcess run(
        {"/bin/bash", std::string(KELVRA_SOURCE_DIR) + "/scripts/run-main", KELVRA_BIN_DIR},
        environment(), true);
    auto line = run.wait_for_line("graphical session", 120s);
    ASSERT_TRUE(line) << run.output();
    EXPECT_TRUE(run.output().starts_with(*line + "\n")) << run.output();

    // The script became the Core itself: same process, serving this data
    // folder. The client asks only once the Core has written its token, after
    // its configuration, so the two never write first-run defaults at once.
    bool answered = false;
    const std::string token = home_ + "/local/Kelvra-AI/secrets/core.token";
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         !answered && std::chrono::steady_clock::now() < deadline && run.running();) {
        answered = fs::exists(token) && core_answers();
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(answered) << run.output();
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe", ignored).filename(),
              "kelvra-ai-core");
    EXPECT_EQ(run.count_lines("graphical session"), 1u) << run.output();
    EXPECT_EQ(run.count_lines("kelvra-ai-trace"), 0u) << "the desktop program never ran";

    ASSERT_TRUE(shell::core_call("core.shutdown", nullptr));
    EXPECT_EQ(exit_code(run.wait_exit(120s)), 0) << run.output();
}

// A second `make run` while the first one's Core serves: the script says so
// instead of announcing a Core that would leave at once without a word; and
// Ctrl-C then stops the first Core cleanly.
TEST_F(WithoutDisplay, MakeRunWithACoreAlreadyServingSaysSo) {
    started_ = true;
    const std::vector<std::string> make_run = {
        "/bin/bash", std::string(KELVRA_SOURCE_DIR) + "/scripts/run-main", KELVRA_BIN_DIR};
    ChildProcess first(make_run, environment(), true);
    bool answered = false;
    const std::string token = home_ + "/local/Kelvra-AI/secrets/core.token";
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         !answered && std::chrono::steady_clock::now() < deadline && first.running();) {
        answered = fs::exists(token) && core_answers();
        if (!answered) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(answered) << first.output();

    ChildProcess second(make_run, environment(), true);
    EXPECT_EQ(exit_code(second.wait_exit(120s)), 0) << second.output();
    EXPECT_EQ(second.count_lines("A Kelvra AI Core is already serving this data folder"), 1u)
        << second.output();
    EXPECT_EQ(second.count_lines("foreground"), 0u) << second.output();
    EXPECT_TRUE(core_answers());

    ASSERT_EQ(::kill(first.pid(), SIGINT), 0);
    EXPECT_EQ(exit_code(first.wait_exit(120s)), 0) << first.output();
    EXPECT_FALSE(fs::exists(home_ + "/local/Kelvra-AI/runtime/core.lock"));
    EXPECT_FALSE(fs::exists(home_ + "/local/Kelvra-AI/runtime/descriptor.json"));
}

// `make run` and `make test` share the dependency step; the front-end test
// tools (a download from the npm registry) are for the tests alone. The step
// runs in a checkout whose front-end tests have no tools yet, with an `npm`
// (and, should a package be missing here, an `apt-get`) that only records
// that it was called.
TEST_F(WithoutDisplay, MakeRunsDependencyStepInstallsNoFrontEndTestTools) {
    const std::string checkout = home_ + "/checkout";
    const std::string stubs = home_ + "/stubs";
    const std::string record = home_ + "/called";
    fs::create_directories(checkout + "/desktop/tests");
    fs::create_directories(stubs);
    write_text(checkout + "/desktop/tests/package.json", "{\"private\": true}\n");
    for (const char* tool : {"npm", "apt-get", "sudo"}) {
        const std::string stub = stubs + "/" + tool;
        write_text(stub, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + record + "'\n");
        fs::permissions(stub, fs::perms::owner_all);
    }
    std::vector<std::string> env = environment();
    for (auto& entry : env) {
        if (entry.starts_with("PATH=")) entry = "PATH=" + stubs + ":" + entry.substr(5);
    }
    ChildProcess deps({"/bin/bash", "-c", "cd \"$1\" && exec \"$2\"", "deps", checkout,
                       std::string(KELVRA_SOURCE_DIR) + "/scripts/install-deps"},
                      env, true);
    EXPECT_EQ(exit_code(deps.wait_exit(120s)), 0) << deps.output();
    const std::string called = read_text(record);
    EXPECT_EQ(called.find("npm"), std::string::npos) << called;
    EXPECT_FALSE(fs::exists(checkout + "/desktop/tests/node_modules"));
}

TEST_F(WithoutDisplay, QuitBackgroundAtAFirstStartExitsZero) {
    ChildProcess app({std::string(KELVRA_BIN_DIR) + "/kelvra-ai", "--quit-background"},
                     environment(), true);
    EXPECT_EQ(exit_code(app.wait_exit(120s)), 0) << app.output();
    // Nothing else happened: no login item, no Core.
    EXPECT_FALSE(fs::exists(home_ + "/config/autostart/kelvra-ai.desktop"));
    EXPECT_FALSE(fs::exists(home_ + "/local/Kelvra-AI/secrets/core.token"));
}

}  // namespace
}  // namespace kelvra::testing
