// Requested paths against a real tree with links into, out of and around a
// workspace root: whatever text arrives, a resolved target lies inside the
// root, none of its existing components is a link, its existing part is
// what realpath(3) says, and the single-lookup path and the component walk
// agree.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "guard/grant_validation.h"

namespace {

namespace fs = std::filesystem;

class WalkOnlyEnv : public kelvra::ForwardingEnv {
  public:
    WalkOnlyEnv() : ForwardingEnv(kelvra::default_env()) {}
    kelvra::SysResult<int> openat_without_links(int, const std::string&, int) override {
        return std::unexpected(ENOSYS);
    }
};

struct Tree {
    std::string base;
    std::string root;

    Tree() {
        std::string pattern = fs::temp_directory_path().string() + "/kelvra-fuzz-walk-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base = fs::canonical(pattern).string();
        root = base + "/w";
        fs::create_directories(root + "/a/b/c");
        fs::create_directories(root + "/p");
        fs::create_directories(base + "/out/d");
        std::ofstream(root + "/a/f") << "x";
        std::ofstream(root + "/p/s") << "x";
        std::ofstream(base + "/out/d/g") << "x";
        fs::create_symlink("../..", root + "/a/b/up2");
        fs::create_symlink("b/c", root + "/a/l");
        fs::create_symlink(base + "/out", root + "/a/out");
        fs::create_symlink("../p", root + "/a/prot");
        fs::create_symlink("loop", root + "/a/loop");
        fs::create_symlink("nowhere/x", root + "/a/dangle");
        fs::create_symlink("f/x", root + "/a/through_file");
        fs::create_symlink(root + "/a", root + "/p/abs");
        fs::create_symlink("../w/a", base + "/out/back");
    }
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

// The realpath of the longest existing prefix; every existing component of
// `target` below it must be the same entry, not a link.
void check_target(const std::string& target) {
    std::string prefix = target;
    for (;;) {
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) std::abort();
            char* real = ::realpath(prefix.c_str(), nullptr);
            if (real == nullptr || prefix != real) std::abort();
            ::free(real);
            return;
        }
        const std::size_t slash = prefix.rfind('/');
        if (slash == 0 || slash == std::string::npos) return;
        prefix.resize(slash);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Tree tree;
    static WalkOnlyEnv walk_only;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto fast = kelvra::resolve_scoped_path(tree.root, text, kelvra::default_env());
    auto walked = kelvra::resolve_scoped_path(tree.root, text, walk_only);
    if (fast.has_value() != walked.has_value()) std::abort();
    if (!fast) {
        if (fast.error() != walked.error()) std::abort();
        return 0;
    }
    if (*fast != *walked) std::abort();
    if (!kelvra::path_within(tree.root, *fast)) std::abort();
    check_target(*fast);
    return 0;
}
