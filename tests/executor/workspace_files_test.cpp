// The bounded file read, the search walk and the search scan on real files.

#include "executor/workspace_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/needs_root.h"
#include "executor/context_text.h"
#include "executor_fixture_support.h"
#include "protocol/fault_env.h"
#include "support/temp_root.h"

namespace kelvra {
namespace {

using testing::Workspace;

constexpr std::uint64_t kNow = 1'800'000'000;

using FileRead = KindedResult<ContextFileContent, ContextFileErrorKind>;

FileRead read_at(const Workspace& ws, const std::string& path) {
    auto resolved = resolve_context_path(default_env(), ws.grant(), "read", path, kNow);
    if (!resolved) {
        ADD_FAILURE() << path << ": " << resolved.error().guardReasonCode;
        return kinded_error(ContextFileErrorKind::kFailed, resolved.error().text);
    }
    return read_context_file(default_env(), *resolved);
}

using Failure = std::pair<ContextFileErrorKind, std::string>;
Failure failure_of(const FileRead& result) {
    if (result) return {ContextFileErrorKind::kFailed, "(succeeded)"};
    return {result.error().kind, result.error().text};
}

// The guard's reason code for a read of `path`; empty when admitted.
std::string guard_refusal(const Workspace& ws, const std::string& path) {
    auto resolved = resolve_context_path(default_env(), ws.grant(), "read", path, kNow);
    return resolved ? "" : resolved.error().guardReasonCode;
}

TEST(ContextFileRead, LimitsKindsAndText) {
    Workspace ws;
    ws.write("exact.txt", std::string(262144, 'a'));
    ws.write("over.txt", std::string(262145, 'a'));
    ws.write("bad.txt", "ok \xFF\xFE");
    ws.write("src/a.txt", "hello\n");
    ws.make_dir("folder");
    ASSERT_EQ(::mkfifo(ws.path("pipe").c_str(), 0600), 0);

    auto exact = read_at(ws, "exact.txt");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->bytes, 262144u);
    EXPECT_EQ(exact->content.size(), 262144u);

    const Failure not_file{ContextFileErrorKind::kNotFile, "requested path is not a regular file"};
    EXPECT_EQ(failure_of(read_at(ws, "over.txt")),
              (Failure{ContextFileErrorKind::kTooLarge, "file exceeds 262144 byte read limit"}));
    EXPECT_EQ(failure_of(read_at(ws, "folder")), not_file);
    EXPECT_EQ(failure_of(read_at(ws, ".")), not_file) << "the root itself";
    // A FIFO without a writer: the read must not wait for one.
    EXPECT_EQ(failure_of(read_at(ws, "pipe")), not_file);
    EXPECT_EQ(failure_of(read_at(ws, "bad.txt")),
              (Failure{ContextFileErrorKind::kNotText, "file is not valid UTF-8 text"}));
    EXPECT_EQ(failure_of(read_at(ws, "missing.txt")),
              (Failure{ContextFileErrorKind::kFailed, "No such file or directory (os error 2)"}));
    EXPECT_EQ(read_at(ws, "src/a.txt")->content, "hello\n");
    EXPECT_EQ(read_at(ws, ws.path("src/a.txt"))->content, "hello\n") << "absolute inside root";
}

TEST(ContextFileRead, DeviceNodeIsNotAFile) {
    Workspace ws;
    KELVRA_SKIP_UNLESS_ROOT("make a device node");
    ASSERT_EQ(::mknod(ws.path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    EXPECT_EQ(read_at(ws, "null").error().kind, ContextFileErrorKind::kNotFile);
}

TEST(ContextFileRead, LinksOutOfTheRootAreRefusedByTheGuard) {
    Workspace ws;
    testing::write_file(ws.outside() + "/secret.txt", "secret");
    ws.link("out.txt", ws.outside() + "/secret.txt");
    ws.link("outdir", ws.outside());
    ws.write("inside.txt", "inside");
    ws.link("in.txt", "inside.txt");
    EXPECT_EQ(guard_refusal(ws, "out.txt"), "PATH_BOUNDARY_DENIED");
    EXPECT_EQ(guard_refusal(ws, "outdir/secret.txt"), "PATH_BOUNDARY_DENIED");
    EXPECT_EQ(guard_refusal(ws, "../outside/secret.txt"), "PATH_BOUNDARY_DENIED");
    // A link that stays inside resolves to its target, which is read.
    EXPECT_EQ(read_at(ws, "in.txt")->content, "inside");
}

TEST(OpenBeneath, ALinkSwappedIntoAParentIsNotFollowed) {
    Workspace ws;
    testing::write_file(ws.outside() + "/f.txt", "outside");
    ws.link("dir", ws.outside());
    // The guard resolved "dir/f.txt" earlier, before "dir" became a link.
    auto content = read_regular_beneath(default_env(), ws.root(), ws.root() + "/dir/f.txt", 100);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().kind, ReadError::kSystem);
    EXPECT_EQ(content.error().error_number, ENOTDIR);
    ws.link("f.txt", ws.outside() + "/f.txt");
    content = read_regular_beneath(default_env(), ws.root(), ws.root() + "/f.txt", 100);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().kind, ReadError::kNotRegular);
}

TEST(OpenBeneath, TheRootIsOpenedAsNamedAndOnlyBelowItNoLinkIsFollowed) {
    Workspace ws;
    testing::write_file(ws.root() + "/sub/f.txt", "below");
    // The root reached through a link of its own is still the root.
    const std::string alias = ws.outside() + "/alias";
    ASSERT_EQ(::symlink(ws.root().c_str(), alias.c_str()), 0);
    auto content = read_regular_beneath(default_env(), alias, alias + "/sub/f.txt", 100);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->content, "below");
    content = read_regular_beneath(default_env(), ws.root(), ws.root() + "/sub/f.txt", 100);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->content, "below");
    // A plain file where a folder is expected, and a missing file.
    content = read_regular_beneath(default_env(), ws.root(), ws.root() + "/sub/f.txt/x", 100);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().error_number, ENOTDIR);
    content = read_regular_beneath(default_env(), ws.root(), ws.root() + "/sub/none.txt", 100);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().error_number, ENOENT);
}

TEST(SearchWalk, DepthFirstSkippingLinks) {
    Workspace ws;
    ws.write("a/one.txt", "1");
    ws.write(".git/config", "x");
    ws.link("a/link.txt", "one.txt");
    ws.link("b", "a");
    auto files = search_workspace(default_env(), ws.root());
    ASSERT_TRUE(files) << files.error();
    std::sort(files->begin(), files->end());
    EXPECT_EQ(*files, (std::vector<std::string>{ws.path(".git/config"), ws.path("a/one.txt")}));
    // A file as the root is the only candidate.
    EXPECT_EQ(*search_workspace(default_env(), ws.path("a/one.txt")),
              std::vector<std::string>{ws.path("a/one.txt")});
    EXPECT_EQ(search_workspace(default_env(), ws.path("none")).error(),
              "cannot inspect search path: No such file or directory (os error 2)");
}

TEST(SearchWalk, StopsAfter1024InspectedPathsAndAt256Files) {
    Workspace ws;
    // 1100 empty folders: only folders, so only the inspection limit stops.
    for (int i = 0; i < 1100; ++i) ws.make_dir("d/" + std::to_string(i));
    ws.write("f.txt", "x");
    auto files = search_workspace(default_env(), ws.path("d"));
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());

    Workspace many;
    for (int i = 0; i < 300; ++i) many.write("f" + std::to_string(i), "x");
    files = search_workspace(default_env(), many.root());
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 256u);
}

TEST(SearchWalk, TheThousandAndTwentyFourthPathIsStillInspected) {
    Workspace ws;
    // "top" holds one file and 1022 empty folders. The file is listed first
    // or last depending on the listing order; either way every entry of
    // "top" is inspected exactly when the total stays within 1024.
    ws.write("top/file.txt", "x");
    for (int i = 0; i < 1022; ++i) ws.make_dir("top/d" + std::to_string(i));
    auto files = search_workspace(default_env(), ws.path("top"));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 1u) << "top + 1023 entries = 1024 inspected";
    ws.make_dir("top/d1022");
    // Now one entry of 1024 stays uninspected; which one depends on the
    // listing order, so the file is found at most once.
    files = search_workspace(default_env(), ws.path("top"));
    ASSERT_TRUE(files);
    EXPECT_LE(files->size(), 1u);
}

// The scan of `files` (lowered `query`) for a search of `path` under `grant`.
SearchOutcome scan(const WorkspaceGrant& grant, const std::string& path,
                   const std::vector<std::string>& files, std::string_view lowered_query) {
    auto scope = open_context_path(default_env(), grant, "search", path, kNow);
    EXPECT_TRUE(scope) << scope.error().text;
    if (!scope) return {};
    return scan_workspace_files(default_env(), *scope, files, lowered_query);
}

SearchOutcome search(const Workspace& ws, const std::string& path, const std::string& query) {
    auto scope = open_context_path(default_env(), ws.grant(), "search", path, kNow);
    EXPECT_TRUE(scope) << scope.error().text;
    if (!scope) return {};
    auto files = search_workspace(default_env(), *scope);
    EXPECT_TRUE(files);
    if (!files) return {};
    return scan_workspace_files(default_env(), *scope, *files, unicode_lower(query));
}

// A chain of `levels` folders with 100-byte names below `folder`, made and
// removed through descriptors, since its paths pass what the system accepts
// as one path. Each level holds "f.txt" beside the next folder.
class DeepChain {
  public:
    DeepChain(const std::string& folder, int levels) : name_(100, 'x') {
        int current = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < levels && current >= 0; ++i) {
            put_file(current, "level " + std::to_string(i) + " needle\n");
            fds_.push_back(current);
            if (::mkdirat(current, name_.c_str(), 0700) != 0) break;
            current = ::openat(current, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (current >= 0) {
            put_file(current, "bottom needle\n");
            fds_.push_back(current);
        }
    }
    ~DeepChain() {
        for (std::size_t i = fds_.size(); i-- > 0;) {
            (void)::unlinkat(fds_[i], "f.txt", 0);
            if (i + 1 < fds_.size()) (void)::unlinkat(fds_[i], name_.c_str(), AT_REMOVEDIR);
            ::close(fds_[i]);
        }
    }
    DeepChain(const DeepChain&) = delete;
    DeepChain& operator=(const DeepChain&) = delete;

    std::size_t folders() const { return fds_.size(); }
    // The relative path of level `i` ("" for the top).
    std::string level(std::size_t i) const {
        std::string out;
        for (std::size_t k = 0; k < i; ++k) out += (k == 0 ? "" : "/") + name_;
        return out;
    }

  private:
    static void put_file(int folder, const std::string& text) {
        const int fd = ::openat(folder, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    std::string name_;
    std::vector<int> fds_;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST(SearchWalk, AFolderChainLongerThanAPathIsWalkedWithBoundedDescriptors) {
    Workspace ws;
    // 60 levels of 101 bytes each: about 6,000 bytes of path below the root,
    // with a file beside every folder, so more folders wait for their
    // entries than the walk keeps open.
    DeepChain chain(ws.root(), 60);
    ASSERT_EQ(chain.folders(), 61u);
    const std::size_t before = open_descriptors();
    auto files = search_workspace(default_env(), ws.root(), ws.root());
    EXPECT_EQ(open_descriptors(), before);
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < chain.folders(); ++i) {
        const std::string level = chain.level(i);
        expected.push_back(level.empty() ? ws.path("f.txt") : ws.path(level + "/f.txt"));
    }
    std::sort(files->begin(), files->end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*files, expected);
    EXPECT_GT(expected.back().size(), 4096u);

    // The scan reads the deepest files too.
    SearchOutcome out = scan(ws.grant(), ".", *files, "bottom");
    ASSERT_EQ(out.matches.size(), 1u);
    EXPECT_EQ(out.matches[0].path, chain.level(60) + "/f.txt");
    EXPECT_EQ(out.matches[0].preview, "bottom needle");
}

TEST(SearchWalk, ALinkSwappedInForAFolderIsNeitherEnteredNorListed) {
    Workspace ws;
    testing::write_file(ws.outside() + "/secret.txt", "outside");
    ws.write("d/in.txt", "inside");
    ws.link("e", ws.outside());
    // The walk lists "d" and "e"; "e" is a link and stays unentered.
    auto files = search_workspace(default_env(), ws.root(), ws.root());
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, std::vector<std::string>{ws.path("d/in.txt")});
    // A walk that starts at a link lists nothing.
    auto from_link = search_workspace(default_env(), ws.root(), ws.path("e"));
    ASSERT_TRUE(from_link);
    EXPECT_TRUE(from_link->empty());
}

TEST(SearchScan, CaseInsensitiveWithOriginalPreviewAndLineNumbers) {
    Workspace ws;
    const std::string long_line = "x" + std::string(298, 'y') + "TODO";
    ws.write("lf.txt", "first\n// fix the todolist\n" + long_line + "\n");
    ws.write("crlf.txt", "first\r\n// fix the todolist\r\n" + long_line + "\r\n");
    SearchOutcome lf = search(ws, "lf.txt", "TODO");
    SearchOutcome crlf = search(ws, "crlf.txt", "TODO");
    ASSERT_EQ(lf.matches.size(), 2u);
    EXPECT_EQ(lf.matches[0].line, 2u);
    EXPECT_EQ(lf.matches[0].preview, "// fix the todolist");
    EXPECT_EQ(lf.matches[0].path, "lf.txt");
    EXPECT_EQ(lf.matches[1].line, 3u);
    EXPECT_EQ(lf.matches[1].preview, long_line.substr(0, 240));
    ASSERT_EQ(crlf.matches.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(crlf.matches[i].line, lf.matches[i].line);
        EXPECT_EQ(crlf.matches[i].preview, lf.matches[i].preview);
    }
    EXPECT_EQ(lf.filesScanned, 1u);
}

TEST(SearchScan, SkipsWhatItCannotOrMayNotRead) {
    Workspace ws;
    testing::write_file(ws.outside() + "/s.txt", "needle outside");
    ws.write("big.txt", std::string(300 * 1024, 'a') + "needle");
    ws.write("bad.txt", "needle \xFF");
    ws.write("small.txt", std::string(10 * 1024, 'b') + "\nneedle\n");
    ws.link("out.txt", ws.outside() + "/s.txt");
    ASSERT_EQ(::mkfifo(ws.path("pipe").c_str(), 0600), 0);
    SearchOutcome out = search(ws, ".", "needle");
    ASSERT_EQ(out.matches.size(), 1u);
    EXPECT_EQ(out.matches[0].path, "small.txt");
    EXPECT_EQ(out.matches[0].line, 2u);
    EXPECT_EQ(out.filesScanned, 1u);
    EXPECT_EQ(out.bytesScanned, 10u * 1024 + 8);
}

TEST(SearchScan, FilesOutsideTheReadableScopesAreSkipped) {
    Workspace ws;
    ws.write("open/a.txt", "needle");
    ws.write("closed/b.txt", "needle");
    WorkspaceGrant grant = ws.grant();
    grant.readablePaths = {"open"};
    std::vector<std::string> files{ws.path("closed/b.txt"), ws.path("open/a.txt")};
    SearchOutcome out = scan(grant, "open", files, "needle");
    ASSERT_EQ(out.matches.size(), 1u);
    EXPECT_EQ(out.matches[0].path, "open/a.txt");
}

TEST(SearchScan, ByteBudgetIsInclusiveAndLaterSmallerFilesStillFit) {
    Workspace ws;
    std::vector<std::string> files;
    // Sixteen files of exactly 256 KiB fill 4 MiB exactly.
    for (int i = 0; i < 16; ++i) {
        ws.write("f" + std::to_string(i), std::string(262144, 'a'));
        files.push_back(ws.path("f" + std::to_string(i)));
    }
    SearchOutcome full = scan(ws.grant(), ".", files, "zz");
    EXPECT_EQ(full.filesScanned, 16u);
    EXPECT_EQ(full.bytesScanned, 4194304u);

    // With 15 big files first, a 256 KiB + small ones: the one that does not
    // fit is skipped and the smaller one after it still fits.
    std::vector<std::string> mixed(files.begin(), files.begin() + 15);
    ws.write("tail-big", std::string(262144, 'a'));
    ws.write("almost", std::string(262143, 'b'));
    ws.write("one", "c");
    mixed.push_back(ws.path("almost"));
    mixed.push_back(ws.path("tail-big"));
    mixed.push_back(ws.path("one"));
    SearchOutcome out = scan(ws.grant(), ".", mixed, "c");
    EXPECT_EQ(out.filesScanned, 17u);
    EXPECT_EQ(out.bytesScanned, 4194304u);
    ASSERT_EQ(out.matches.size(), 1u);
    EXPECT_EQ(out.matches[0].path, "one");
}

TEST(SearchScan, TheHundredthMatchEndsTheScan) {
    Workspace ws;
    std::string text;
    for (int i = 0; i < 150; ++i) text += "match " + std::to_string(i) + "\n";
    ws.write("a.txt", text);
    ws.write("b.txt", "match\n");
    std::vector<std::string> files{ws.path("a.txt"), ws.path("b.txt")};
    SearchOutcome out = scan(ws.grant(), ".", files, "match");
    ASSERT_EQ(out.matches.size(), 100u);
    EXPECT_EQ(out.matches.back().line, 100u);
    EXPECT_EQ(out.filesScanned, 1u) << "no file is read after the 100th match";

    std::vector<std::string> two{ws.path("b.txt"), ws.path("a.txt")};
    out = scan(ws.grant(), ".", two, "match");
    ASSERT_EQ(out.matches.size(), 100u);
    EXPECT_EQ(out.matches.back().line, 99u);
    EXPECT_EQ(out.filesScanned, 2u);
}

TEST(SearchScan, At256ScannedFilesTheScanEnds) {
    Workspace ws;
    std::vector<std::string> files;
    for (int i = 0; i < 257; ++i) {
        ws.write("f" + std::to_string(i), "x");
        files.push_back(ws.path("f" + std::to_string(i)));
    }
    SearchOutcome out = scan(ws.grant(), ".", files, "nothing");
    EXPECT_EQ(out.filesScanned, 256u);
}

// A search checks the grant and resolves its root once, and opens each file
// it scans once: judging every file by the whole guard (the grant checked
// and its root opened again) and opening it twice made a search several
// times slower than reading its files.
TEST(SearchScan, TheGrantIsCheckedOncePerSearchAndEachFileOpenedOnce) {
    Workspace ws;
    constexpr std::uint64_t kFiles = 40;
    for (std::uint64_t i = 0; i < kFiles; ++i) {
        ws.write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
                 "line\nneedle " + std::to_string(i) + "\n");
    }
    FaultEnv env(default_env());
    auto scope = open_context_path(env, ws.grant(), "search", ".", kNow);
    ASSERT_TRUE(scope) << scope.error().text;
    auto files = search_workspace(env, *scope);
    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), kFiles);
    const std::uint64_t opens_before_scan = env.calls(EnvOp::kOpen);
    SearchOutcome out = scan_workspace_files(env, *scope, *files, "needle");
    EXPECT_EQ(out.filesScanned, kFiles);
    EXPECT_EQ(out.matches.size(), kFiles);
    EXPECT_EQ(env.calls(EnvOp::kOpen) - opens_before_scan, kFiles) << "one open for each file";
    EXPECT_EQ(env.calls(EnvOp::kFileSystemType), 1u) << "the grant's root checked once";
}

// A file the scan could not open for lack of descriptors stops the search
// with the system's words: skipping it, as an unreadable file is skipped,
// told the owner that a file holding the query had no match.
TEST(SearchScan, AFileWithoutADescriptorStopsTheScanInsteadOfBeingSkipped) {
    Workspace ws;
    for (int i = 0; i < 4; ++i) ws.write("f" + std::to_string(i) + ".txt", "needle\n");
    for (const int error : {EMFILE, ENFILE, EACCES}) {
        SCOPED_TRACE(error);
        FaultEnv env(default_env());
        auto scope = open_context_path(env, ws.grant(), "search", ".", kNow);
        ASSERT_TRUE(scope) << scope.error().text;
        auto files = search_workspace(env, *scope);
        ASSERT_TRUE(files) << files.error();
        ASSERT_EQ(files->size(), 4u);
        env.fail_from(EnvOp::kOpen, 2, error);  // every file after the first
        const SearchOutcome out = scan_workspace_files(env, *scope, *files, "needle");
        EXPECT_EQ(out.filesScanned, 1u);
        EXPECT_EQ(out.matches.size(), 1u);
        EXPECT_EQ(out.outOfDescriptors.has_value(), error != EACCES);
    }
}

// Exchanges two entries (renameat2 RENAME_EXCHANGE) over and over on its own
// thread until it goes out of scope, at moments no test can choose; puts
// them back as they began.
class EntryExchanger {
  public:
    EntryExchanger(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
                    exchanged_ = !exchanged_;
                }
            }
        });
    }
    ~EntryExchanger() {
        stop_.store(true);
        thread_.join();
        if (exchanged_)
            (void)::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
    }
    EntryExchanger(const EntryExchanger&) = delete;
    EntryExchanger& operator=(const EntryExchanger&) = delete;

  private:
    std::string a_;
    std::string b_;
    std::atomic<bool> stop_{false};
    bool exchanged_ = false;  // the thread's own until it is joined
    std::thread thread_;
};

// While a search runs, a folder or file it walks is exchanged for a link to
// something outside the root, again and again. Whichever moment the
// exchange lands, the search finds only lines inside the root: the walk
// enters no link, and the scan opens nothing through one.
TEST(SearchScan, EntriesExchangedForLinksOutDuringSearchesLeadNowhereOutside) {
    const struct {
        const char* what;
        const char* entry;    // exchanged with "swap", a link out
        const char* outside;  // what "swap" names, relative to the outside folder
        const char* search;   // the path searched
    } cases[] = {
        {"a folder on the way", "d", ".", "."},
        {"a file the walk listed", "d/f.txt", "secret.txt", "."},
        {"the folder the search starts at", "d", ".", "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace ws;
        testing::write_file(ws.outside() + "/secret.txt", "needle outside\n");
        ws.write("d/f.txt", "needle inside\n");
        ws.write("d/g.txt", "needle inside\n");
        const std::string entry = ws.path(c.entry);
        const std::string swap = entry.substr(0, entry.rfind('/')) + "/swap";
        ASSERT_EQ(::symlink((ws.outside() + "/" + c.outside).c_str(), swap.c_str()), 0);
        std::size_t found = 0;
        {
            EntryExchanger exchanger(entry, swap);
            for (int i = 0; i < 300; ++i) {
                auto scope = open_context_path(default_env(), ws.grant(), "search", c.search, kNow);
                if (!scope) continue;  // the start was a link when the guard looked
                auto files = search_workspace(default_env(), *scope);
                if (!files) continue;  // a folder vanished under the walk
                for (const SearchMatch& match :
                     scan_workspace_files(default_env(), *scope, *files, "needle").matches) {
                    EXPECT_EQ(match.preview, "needle inside") << match.path;
                    ++found;
                }
            }
        }
        // Once the exchanges stop, both inside files are found again.
        EXPECT_EQ(search(ws, c.search, "needle").matches.size(), 2u);
        ::testing::Test::RecordProperty(std::string("found_") + c.entry, static_cast<int>(found));
    }
}

}  // namespace
}  // namespace kelvra
