/*
 * Gives each test its own directory tree, with a workspace to capture from and a checkpoint root
 * to capture into, plus a forwarding environment that lets a test act at chosen system calls.
 * SetUp builds the tree and prepares the root through the default environment. A test then writes
 * files with add_file, passes the returned entries to request, and hands that request to
 * create_checkpoint along with root_. HookEnv stands in for the default environment when files
 * must change while a capture runs.
 */
#pragma once
// A temporary workspace and checkpoint root for the library tests, and an Env
// that runs a callback before chosen calls (to change files mid-capture).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_root.h"

namespace kelvra::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so compare with non-empty bytes or check
// that it exists.
inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Deterministic bytes that differ from file to file.
inline std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // The + 1 gives seed 0 the state 1; a zero state would stay zero through the xorshift steps
    // below and fill the output with NUL bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

class CheckpointDirs : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("kelvra-cp-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "workspace");
        // canonical needs an existing path, so this comes after the directories are made. It
        // resolves links in the temporary path before workspace_ and root_ are derived from it.
        base_ = fs::canonical(base_);
        workspace_ = base_ / "workspace";
        root_ = (base_ / "managed" / "checkpoints").string();
        ASSERT_TRUE(prepare_checkpoint_root(default_env(), root_));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // Writes a workspace file and answers its request entry.
    CheckpointSourceFile add_file(const std::string& relative, std::string_view bytes) {
        write_bytes(workspace_ / relative, bytes);
        // The file must exist by now, since canonical fails on a missing path.
        return {relative, fs::canonical(workspace_ / relative).string()};
    }
    CheckpointRequest request(std::vector<CheckpointSourceFile> files) const {
        return {"task-1", 4, "grant-1", 2, std::move(files)};
    }
    fs::path checkpoint_dir(const std::string& id) const { return fs::path(root_) / id; }

    fs::path base_;
    fs::path workspace_;
    std::string root_;
};

// Runs `before` ahead of a call; the callback gets the call's name and path
// (empty for calls on a descriptor) and the descriptor (-1 for path calls).
class HookEnv : public ForwardingEnv {
  public:
    using Hook = std::function<void(std::string_view call, const std::string& path, int fd)>;
    explicit HookEnv(Hook before) : ForwardingEnv(default_env()), before_(std::move(before)) {}

    SysResult<int> open(const std::string& p, int f, mode_t m) override {
        before_("open", p, -1);
        return target_.open(p, f, m);
    }
    SysResult<int> openat(int d, const std::string& n, int f, mode_t m) override {
        before_("openat", n, d);
        return target_.openat(d, n, f, m);
    }
    // Here the hook runs after the real call: the bytes are already in the caller's buffer, so a
    // change made by the hook can show up in later reads but not in this one.
    SysResult<size_t> read(int fd, void* b, size_t n) override {
        auto r = target_.read(fd, b, n);
        before_("after-read", {}, fd);
        return r;
    }
    SysResult<struct stat> lstat(const std::string& p) override {
        before_("lstat", p, -1);
        return target_.lstat(p);
    }
    SysResult<void> mkdir(const std::string& p, mode_t m) override {
        before_("mkdir", p, -1);
        return target_.mkdir(p, m);
    }
    SysResult<std::string> canonical_path(const std::string& p) override {
        before_("canonical_path", p, -1);
        return target_.canonical_path(p);
    }
    SysResult<void> rename_noreplace(const std::string& a, const std::string& b) override {
        before_("rename_noreplace", a, -1);
        return target_.rename_noreplace(a, b);
    }

  private:
    Hook before_;
};

}  // namespace kelvra::testing
