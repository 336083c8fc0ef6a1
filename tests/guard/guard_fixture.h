#pragma once
// A real folder tree for guard tests: a workspace root with readable,
// writable and protected folders, links that lead out of it, into a
// protected folder and nowhere, and a sibling folder outside the root.

#include <string>

#include "guard/workspace_grant.h"

namespace kelvra::testing {

class GuardFixture {
  public:
    GuardFixture();
    ~GuardFixture();
    GuardFixture(const GuardFixture&) = delete;
    GuardFixture& operator=(const GuardFixture&) = delete;

    const std::string& base() const { return base_; }        // canonical temp folder
    const std::string& root() const { return root_; }        // canonical workspace root
    const std::string& outside() const { return outside_; }  // canonical sibling outside the root

    // readable: src, docs, secrets; writable: src, out; protected: secrets,
    // src/secret; branches: main; capabilities: repository.read/.write.
    WorkspaceGrant grant() const;

    void write_file(const std::string& relative, const std::string& content = "x") const;
    void make_dir(const std::string& relative) const;
    void make_link(const std::string& relative, const std::string& target) const;

  private:
    std::string base_;
    std::string root_;
    std::string outside_;
};

// A unique temporary folder removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace kelvra::testing
