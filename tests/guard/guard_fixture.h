#pragma once
// A real folder tree for guard tests: a workspace root with readable,
// writable and protected folders, links that lead out of it, into a
// protected folder and nowhere, and a sibling folder outside the root.

#include <atomic>
#include <string>

#include "guard/workspace_grant.h"
#include "protocol/env.h"

namespace kelvra::testing {

// The system as a kernel without openat2 would show it: every lookup takes
// the component-by-component walk.
class WalkOnlyEnv : public ForwardingEnv {
  public:
    WalkOnlyEnv() : ForwardingEnv(default_env()) {}
    SysResult<int> openat_without_links(int, const std::string&, int) override {
        return std::unexpected(ENOSYS);
    }
};

// Looking up the entry `name` (in any folder, by either kind of lookup)
// fails with `error`, as it would for a folder that cannot be searched
// (EACCES), a failing disk (EIO) or a name the file system refuses.
class FailingLookupEnv : public ForwardingEnv {
  public:
    FailingLookupEnv(std::string name, int error)
        : ForwardingEnv(default_env()), name_(std::move(name)), error_(error) {}
    SysResult<int> openat(int dir, const std::string& n, int flags, mode_t mode) override {
        if (n == name_) return std::unexpected(error_);
        return ForwardingEnv::openat(dir, n, flags, mode);
    }
    SysResult<int> openat_without_links(int dir, const std::string& path, int flags) override;

  private:
    std::string name_;
    int error_;
};

// Counts the calls that reach the file system.
class CountingEnv : public ForwardingEnv {
  public:
    CountingEnv() : ForwardingEnv(default_env()) {}
    std::size_t lookups() const { return lookups_.load(); }
    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        ++lookups_;
        return ForwardingEnv::open(p, f, m);
    }
    SysResult<int> openat(int dir, const std::string& n, int f, mode_t m) override {
        ++lookups_;
        return ForwardingEnv::openat(dir, n, f, m);
    }
    SysResult<int> openat_without_links(int dir, const std::string& p, int f) override {
        ++lookups_;
        return ForwardingEnv::openat_without_links(dir, p, f);
    }
    SysResult<struct stat> lstat(const std::string& p) override {
        ++lookups_;
        return ForwardingEnv::lstat(p);
    }
    SysResult<struct stat> stat(const std::string& p) override {
        ++lookups_;
        return ForwardingEnv::stat(p);
    }

  private:
    std::atomic<std::size_t> lookups_{0};
};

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
