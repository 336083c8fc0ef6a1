/*
 * Gives tests a temporary directory, small file helpers, ready-made task values and an environment
 * that injects one error. Folder owns the directory on disk, and its paths feed the file helpers.
 * The draft and record builders share the same grant, title and objective patterns, so a draft and
 * a stored task built from one id agree on those fields. StepFaultEnv passes calls on to the
 * default environment until its running count reaches the chosen position, so its settings must be
 * in place before the calls under test run.
 */
#pragma once
// Shared pieces of the task library tests: a private folder, stored records
// and drafts that pass every rule, and an Env that fails one chosen call.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/env.h"
#include "tasks/task_records.h"
#include "tasks/task_store.h"

namespace kelvra::task_test {

inline constexpr std::uint64_t kNow = 1'800'000'000;

class Folder {
  public:
    Folder() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and path_ is taken from it only afterwards.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvra-tasks-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // The destructor deletes the whole tree, so a copy going out of scope would remove the
    // directory while the other object still used it.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::string& path() const { return path_; }
    // The constructor does not create the inner tasks directory; put() does so when a test writes
    // here.
    std::string store_path() const { return path_ + "/tasks/tasks.json"; }

  private:
    std::string path_;
};

// A file that cannot be opened gives an empty string, the same result as an empty file; use
// exists() to tell them apart.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling symlink still counts as existing. A
    // failed lookup gives false instead of throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

inline TaskDraft draft(const std::string& id,
                       std::vector<std::string> capabilities = {"repository.read"}) {
    TaskDraft d;
    d.taskId = id;
    d.title = "Title of " + id;
    d.objective = "Objective of " + id;
    d.grantId = "grant-1";
    d.grantRevision = 2;
    d.requestedCapabilities = std::move(capabilities);
    return d;
}

inline StoredTask stored(const std::string& id, TaskState state = TaskState::kDraft) {
    StoredTask t;
    t.taskId = id;
    t.revision = 1;
    t.state = state;
    t.grantBinding = {"grant-1", 2};
    t.title = "Title of " + id;
    t.objective = "Objective of " + id;
    t.requestedCapabilities = {"repository.read"};
    t.createdUnix = kNow - 100;
    t.updatedUnix = kNow - 100;
    return t;
}

// Records every call by name ("open", "write", "fsync", "close", "lstat",
// "stat", "rename", "unlink", "mkdir", "read", "fstat") and fails the
// `fail_at`-th one (1-based; 0 fails none) with `error`.
class StepFaultEnv : public ForwardingEnv {
  public:
    StepFaultEnv() : ForwardingEnv(default_env()) {}
    std::vector<std::string> calls;
    std::size_t fail_at = 0;
    int error = EIO;
    // Only calls whose name is listed count (empty: all).
    std::vector<std::string> counted;

    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        if (hit("open")) return std::unexpected(error);
        return target_.open(p, f, m);
    }
    SysResult<size_t> read(int fd, void* b, size_t n) override {
        if (hit("read")) return std::unexpected(error);
        return target_.read(fd, b, n);
    }
    SysResult<size_t> write(int fd, const void* d, size_t n) override {
        if (hit("write")) return std::unexpected(error);
        return target_.write(fd, d, n);
    }
    SysResult<void> fsync(int fd) override {
        if (hit("fsync")) return std::unexpected(error);
        return target_.fsync(fd);
    }
    SysResult<struct stat> fstat(int fd) override {
        if (hit("fstat")) return std::unexpected(error);
        return target_.fstat(fd);
    }
    // A real close error is replaced by the injected one when this call is the chosen one.
    SysResult<void> close(int fd) override {
        // The descriptor is released even when the call is made to fail.
        auto closed = target_.close(fd);
        if (hit("close")) return std::unexpected(error);
        return closed;
    }
    SysResult<struct stat> lstat(const std::string& p) override {
        if (hit("lstat")) return std::unexpected(error);
        return target_.lstat(p);
    }
    SysResult<struct stat> stat(const std::string& p) override {
        if (hit("stat")) return std::unexpected(error);
        return target_.stat(p);
    }
    SysResult<void> rename(const std::string& a, const std::string& b) override {
        if (hit("rename")) return std::unexpected(error);
        return target_.rename(a, b);
    }
    SysResult<void> unlink(const std::string& p) override {
        if (hit("unlink")) return std::unexpected(error);
        return target_.unlink(p);
    }
    SysResult<void> mkdir(const std::string& p, mode_t m) override {
        if (hit("mkdir")) return std::unexpected(error);
        return target_.mkdir(p, m);
    }

  private:
    bool hit(const char* name) {
        // Names filtered out here are neither recorded nor counted. With counted = {"fsync"} and
        // fail_at = 2, the second fsync fails however many writes come between.
        if (!counted.empty() && std::find(counted.begin(), counted.end(), name) == counted.end()) {
            return false;
        }
        calls.emplace_back(name);
        // The call is recorded before the test, so the failing one is in calls too. Equality makes
        // the fault fire once: later calls push the size past fail_at and go through, unless a
        // test clears calls and so restarts the count.
        return fail_at != 0 && calls.size() == fail_at;
    }
};

}  // namespace kelvra::task_test
