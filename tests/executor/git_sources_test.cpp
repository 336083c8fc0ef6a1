// How the Core judges a file git would open, by where its name leads.

#include "executor/git_sources.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/needs_root.h"
#include "protocol/env.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

namespace fs = std::filesystem;

// A file system of `type` mounted at `where` while this lives.
class Mounted {
  public:
    Mounted(const std::string& type, const std::string& where) : where_(where) {
        fs::create_directories(where);
        mounted_ = ::mount("nodev", where.c_str(), type.c_str(), 0, nullptr) == 0;
    }
    ~Mounted() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string where_;
    bool mounted_ = false;
};

// The first regular file beneath `folder`, a few levels down at most.
std::optional<std::string> some_regular_file(const std::string& folder) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it.depth() > 2) it.disable_recursion_pending();
        if (it->is_regular_file(error) && !it->is_symlink(error)) return it->path().string();
    }
    return std::nullopt;
}

// The kernel's interface file systems, each mounted for the test in a folder
// of its own: a regular file there (tracefs's trace_pipe blocks a read while
// the trace buffer is empty), and a link in the workspace that leads to it,
// are no sources git may be handed, wherever they are mounted. A regular
// file on an ordinary file system mounted the same way is one.
TEST(GitSources, NamesOnTheKernelsInterfaceFileSystemsAreNoSources) {
    KELVRA_SKIP_UNLESS_ROOT("mount a file system for the test");
    testing::TempRoot temp;
    Env& env = default_env();
    struct Case {
        std::string type;
        std::string file;  // empty: any regular file there
        SourceKind kind;
    };
    const std::vector<Case> cases{
        {"tracefs", "trace_pipe", SourceKind::kIrregular},
        {"debugfs", "", SourceKind::kIrregular},
        {"securityfs", "", SourceKind::kIrregular},
        {"proc", "self/status", SourceKind::kIrregular},
        {"sysfs", "kernel/uevent_seqnum", SourceKind::kIrregular},
        {"tmpfs", "plain.gitconfig", SourceKind::kRegular},
    };
    std::vector<std::string> absent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string where = temp.dir() + "/mounts/" + c.type;
        Mounted mounted(c.type, where);
        if (!mounted.mounted()) {
            absent.push_back(c.type);
            continue;
        }
        if (c.type == "tmpfs") testing::write_file(where + "/" + c.file, "[core]\n");
        const std::optional<std::string> file =
            c.file.empty() ? some_regular_file(where) : where + "/" + c.file;
        ASSERT_TRUE(file && fs::is_regular_file(*file)) << "no regular file in " << where;
        EXPECT_EQ(source_kind(env, *file), c.kind) << *file;
        const std::string link = temp.dir() + "/workspace/" + c.type + ".gitconfig";
        fs::create_directories(fs::path(link).parent_path());
        fs::create_symlink(*file, link);
        EXPECT_EQ(source_kind(env, link), c.kind) << link << " -> " << *file;
        EXPECT_EQ(is_irregular_source(env, link), c.kind == SourceKind::kIrregular);
    }
    if (!absent.empty()) {
        std::string names;
        for (const std::string& name : absent) names += " " + name;
        GTEST_SKIP() << "this kernel mounts none of:" << names;
    }
}

}  // namespace
}  // namespace kelvra
