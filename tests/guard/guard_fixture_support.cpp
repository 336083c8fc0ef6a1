/*
 * Builds and removes the temporary trees on disk that guard tests run against, and injects a
 * failed lookup for one entry name. A fixture lays out its files and links below a fresh folder
 * and hands out a grant whose relative scopes match that layout. The write, folder and link
 * helpers take names relative to the workspace root, so the constructor sets the root path before
 * it calls them.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "guard/guard_fixture.h"

namespace kelvra::testing {
namespace {

std::string make_temp_dir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kelvra-guard-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves links in the temp path itself, since tests compare results with this text as a
    // canonical path.
    char* real = ::realpath(pattern.c_str(), nullptr);
    std::string out(real);
    ::free(real);
    return out;
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SysResult<int> FailingLookupEnv::openat_without_links(int dir, const std::string& path, int flags) {
    // The kernel would meet the entry on its way through the path.
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        // Only a whole component matches: for "lib", "src/lib/new.cpp" hits at pos 4 with end 7,
        // while "src/library" does not.
        if (path.compare(pos, end - pos, name_) == 0 && end - pos == name_.size()) {
            return std::unexpected(error_);
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return ForwardingEnv::openat_without_links(dir, path, flags);
}

GuardFixture::GuardFixture() : base_(make_temp_dir()) {
    root_ = base_ + "/work";
    outside_ = base_ + "/outside";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
    write_file("src/main.cpp");
    write_file("src/lib/util.cpp");
    write_file("src/secret/token.txt");
    // Shares the text prefix "src" with a granted scope but is a different folder.
    write_file("src2/other.cpp");
    write_file("docs/readme.md");
    write_file("secrets/key.txt");
    write_file("file.txt");
    make_dir("out");
    std::ofstream(outside_ + "/x.txt") << "outside";
    make_link("link_out", outside_);
    make_link("link_protected", "secrets");
    make_link("dangling", root_ + "/nowhere/missing");
    // The target is relative to the folder holding the link, so "src/up" is the workspace root.
    make_link("src/up", "..");
}

GuardFixture::~GuardFixture() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
}

WorkspaceGrant GuardFixture::grant() const {
    WorkspaceGrant grant;
    grant.grantId = "g1";
    grant.root = root_;
    grant.readablePaths = {"src", "docs", "secrets"};
    grant.writablePaths = {"src", "out"};
    grant.protectedPaths = {"secrets", "src/secret"};
    grant.protectedBranches = {"main"};
    grant.allowedCapabilities = {"repository.read", "repository.write"};
    return grant;
}

void GuardFixture::write_file(const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

void GuardFixture::make_dir(const std::string& relative) const {
    std::filesystem::create_directories(root_ + "/" + relative);
}

void GuardFixture::make_link(const std::string& relative, const std::string& target) const {
    if (::symlink(target.c_str(), (root_ + "/" + relative).c_str()) != 0) {
        throw std::runtime_error("symlink failed");
    }
}

}  // namespace kelvra::testing
