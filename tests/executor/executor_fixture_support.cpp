/*
 * Builds throwaway folders on disk and runs real programs in them. A Workspace owns one temporary
 * folder with two siblings in it, the granted root and an outside folder, and removes it all when
 * destroyed. Its writing methods take paths relative to the root and create missing parent
 * folders. git adds fixed settings to its arguments and goes through run_command, which collects
 * the child's standard output before it waits for the exit status.
 */
#include "executor_fixture_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program. The child is given the same environment as the
// test.
extern char** environ;

namespace kelvra::testing {

Workspace::Workspace() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-ws-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    // Resolves symbolic links in the temporary path, so root() can be compared with other
    // canonical paths.
    base_ = std::filesystem::canonical(made).string();
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
}

Workspace::~Workspace() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
}

WorkspaceGrant Workspace::grant() const {
    WorkspaceGrant grant;
    grant.grantId = "g1";
    grant.root = root_;
    grant.readablePaths = {"."};
    grant.allowedCapabilities = {"repository.read"};
    return grant;
}

void Workspace::write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

void Workspace::make_dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
}

void Workspace::link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
    // The target is stored as given, so it may be relative, missing or outside the root.
    std::filesystem::create_symlink(target, path(relative));
}

CommandRun run_command(const std::string& folder, const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // posix_spawnp takes pointers to mutable characters. The copies own that text and must live
    // until the call; argv must hold at least the program name.
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (auto& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    CommandRun run;
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    // Reading ends when no write end is open any more, which is why the parent closed its own
    // above. Reading comes before waitpid because a child that fills the pipe would otherwise
    // block for ever.
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string git(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git",
                                  "-c",
                                  "user.name=Test",
                                  "-c",
                                  "user.email=test@example.invalid",
                                  "-c",
                                  "init.defaultBranch=main",
                                  "-c",
                                  "commit.gpgSign=false"};
    // The settings stand before the caller's arguments because git takes -c only ahead of the
    // subcommand.
    argv.insert(argv.end(), args.begin(), args.end());
    CommandRun run = run_command(folder, argv);
    EXPECT_EQ(run.exit_code, 0) << "git " << ::testing::PrintToString(args);
    return run.out;
}

}  // namespace kelvra::testing
