#pragma once
// A real workspace folder with a grant over it, for the executor's read tests.

#include <sys/types.h>

#include <string>

#include "guard/workspace_grant.h"

namespace kelvra::testing {

class Workspace {
  public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Canonical path of the workspace root (inside a private temp folder).
    const std::string& root() const { return root_; }
    // A sibling folder outside the root.
    const std::string& outside() const { return outside_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }

    // Readable ".", capability "repository.read".
    WorkspaceGrant grant() const;

    void write(const std::string& relative, const std::string& content) const;
    void make_dir(const std::string& relative) const;
    void link(const std::string& relative, const std::string& target) const;

  private:
    std::string base_;
    std::string root_;
    std::string outside_;
};

// Runs a program to completion with the given working folder; answers its
// exit status and the standard output. Fails the test when it cannot start.
struct CommandRun {
    int exit_code = -1;
    std::string out;
};
CommandRun run_command(const std::string& folder, const std::vector<std::string>& argv);

// Runs git in `folder` with a fixed identity and fails the test when it fails.
std::string git(const std::string& folder, const std::vector<std::string>& args);

}  // namespace kelvra::testing
