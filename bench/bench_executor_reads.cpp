// The executor's workspace search and git reads against the same work done
// plainly, in the same process run with interleaved pairs; each row compares
// medians.
//
//   search: walk, guard and scan in a 2,000-file tree; the walk stops once
//           it holds 256 files, so the search reads those 256. Against the
//           same search done plainly in this process, as grep -rFi does it
//           without a process of its own: the same depth-first walk in
//           listing order stopping at 256 files (folders listed by path,
//           types from the listing), each file opened by path and read
//           whole, checked as UTF-8, lowered and searched for the query, a hit's
//           line numbered by counting line feeds and kept. Both read the
//           same files and bytes. Goal: within 2x.
//   git:    each read (status, diff, log) through the reader against the
//           bare `git` with the same arguments, and status and diff again
//           beside a large ignored folder, in repositories whose git
//           folders have not changed for a few seconds. Goal: within 1.2x.
//           Each read of a repository with 20,000 folders below `.git`, and
//           of one with 100,000 loose objects, settled and right after a
//           change to its git folder. Goal: within 2x.
//           Then, without a goal, a read right after the git folder changed
//           (every folder below it listed again) and a read while another
//           process rewrites the configuration.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "executor/context_path.h"
#include "executor/context_text.h"
#include "executor/git_reader.h"
#include "executor/workspace_files.h"
#include "protocol/text.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr int kRounds = 41;

// Runs argv to completion with its output drained; answers its exit code.
int run_quiet(const std::vector<std::string>& argv, const std::string& folder) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (auto& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buffer[65536];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void row(const std::string& work, const std::string& anchor, const std::function<void()>& run_work,
         const std::function<void()>& run_anchor, double goal) {
    run_work();
    run_anchor();
    std::vector<double> w, a;
    for (int i = 0; i < kRounds; ++i) {
        w.push_back(seconds_of(run_work));
        a.push_back(seconds_of(run_anchor));
    }
    const double ratio = median(w) / median(a);
    std::printf("# %s: %.3f ms, %s: %.3f ms\n", work.c_str(), median(w) * 1e3, anchor.c_str(),
                median(a) * 1e3);
    std::printf("bench-row\t%s\t%s\t<= %.1fx\t%.2fx\t%s\n", work.c_str(), anchor.c_str(), goal,
                ratio, ratio <= goal ? "PASS" : "FAIL");
}

std::string text_file(int index) {
    std::string text;
    for (int line = 0; line < 40; ++line) {
        text += "line " + std::to_string(line) + " of file " + std::to_string(index) +
                (line == 7 && index % 9 == 0 ? " holds the Needle we look for" : " plain words") +
                "\n";
    }
    return text;
}

// One hit of the plain search: the file, the line's number and the line.
struct PlainMatch {
    std::string path;
    std::uint64_t line = 0;
    std::string text;
};

// The walk of the plain search (see the top): depth first, entries pushed in
// listing order, at most kSearchMaxInspectedPaths paths looked at (the start
// included) and kSearchMaxCollectedFiles files kept; links neither kept nor
// entered.
std::vector<std::string> plain_walk(const std::string& start) {
    std::vector<std::string> files;
    std::vector<std::pair<std::string, unsigned char>> stack;
    const auto list = [&](const std::string& folder) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) std::abort();
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            stack.emplace_back(folder + "/" + entry->d_name, entry->d_type);
        }
        ::closedir(dir);
    };
    list(start);
    std::size_t inspected = 1;
    while (!stack.empty() && inspected < kelvra::kSearchMaxInspectedPaths &&
           files.size() < kelvra::kSearchMaxCollectedFiles) {
        auto [path, type] = std::move(stack.back());
        stack.pop_back();
        ++inspected;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) std::abort();
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) continue;
        if (type != DT_DIR) {
            files.push_back(std::move(path));
            continue;
        }
        if (inspected == kelvra::kSearchMaxInspectedPaths) break;
        list(path);
    }
    return files;
}

// The scan of the plain search: each file read whole through one descriptor
// opened by path, checked as UTF-8 (only text is searched, as grep in a
// UTF-8 locale tells binary files apart), lowered (ASCII) and searched; at
// most kSearchMaxMatches hits.
std::vector<PlainMatch> plain_scan(const std::vector<std::string>& files,
                                   std::string_view lowered_query) {
    std::vector<PlainMatch> matches;
    std::string content, lowered;
    for (const std::string& path : files) {
        if (matches.size() >= kelvra::kSearchMaxMatches) break;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        struct stat st {};
        if (::fstat(fd, &st) != 0) std::abort();
        content.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t size = 0;
        for (;;) {
            if (size == content.size()) content.resize(size * 2);
            const ssize_t got = ::read(fd, content.data() + size, content.size() - size);
            if (got < 0) std::abort();
            if (got == 0) break;
            size += static_cast<std::size_t>(got);
        }
        ::close(fd);
        content.resize(size);
        if (!kelvra::is_valid_utf8(content)) continue;
        lowered.resize(size);
        std::transform(content.begin(), content.end(), lowered.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        const std::string_view text(lowered);
        std::uint64_t line = 1;
        std::size_t counted = 0;  // line feeds counted up to here
        std::size_t from = 0;
        while (matches.size() < kelvra::kSearchMaxMatches) {
            const std::size_t hit = text.find(lowered_query, from);
            if (hit == std::string_view::npos) break;
            line += static_cast<std::uint64_t>(
                std::count(text.begin() + static_cast<std::ptrdiff_t>(counted),
                           text.begin() + static_cast<std::ptrdiff_t>(hit), '\n'));
            const std::size_t begin =
                text.rfind('\n', hit) == std::string_view::npos ? 0 : text.rfind('\n', hit) + 1;
            std::size_t end = text.find('\n', hit);
            if (end == std::string_view::npos) end = text.size();
            matches.push_back({path, line, content.substr(begin, end - begin)});
            counted = hit;
            from = end;
        }
    }
    return matches;
}

}  // namespace

int main() {
    std::string pattern = fs::temp_directory_path().string() + "/kelvra-bench-exec-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::string base = fs::canonical(pattern).string();
    const std::string root = base + "/tree";
    for (int i = 0; i < 2000; ++i) {
        const std::string dir = root + "/d" + std::to_string(i / 50);
        fs::create_directories(dir);
        std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << text_file(i);
    }
    kelvra::WorkspaceGrant grant;
    grant.grantId = "bench";
    grant.root = root;
    grant.readablePaths = {"."};
    grant.allowedCapabilities = {"repository.read"};
    kelvra::Env& env = kelvra::default_env();

    // The files the search reads, for the anchor's argument list.
    auto scope = kelvra::open_context_path(env, grant, "search", ".", kNow);
    if (!scope) return 1;
    auto collected = kelvra::search_workspace(env, *scope);
    if (!collected) return 1;
    const std::string lowered = kelvra::unicode_lower("NEEDLE");
    const auto outcome = kelvra::scan_workspace_files(env, *scope, *collected, lowered);
    std::printf("# search: %zu files collected, %llu scanned, %llu bytes, %zu matches\n",
                collected->size(), static_cast<unsigned long long>(outcome.filesScanned),
                static_cast<unsigned long long>(outcome.bytesScanned), outcome.matches.size());
    // Every program this benchmark starts runs in one locale, whatever the
    // machine's.
    setenv("LC_ALL", "C.UTF-8", 1);
    // The plain search reads the same files as the executor's.
    const std::vector<std::string> plain_files = plain_walk(root);
    if (std::set<std::string>(plain_files.begin(), plain_files.end()) !=
        std::set<std::string>(collected->begin(), collected->end())) {
        std::fprintf(stderr, "the plain walk collected other files than the executor's\n");
        return 1;
    }
    const std::size_t plain_hits = plain_scan(plain_files, lowered).size();
    if (plain_hits != outcome.matches.size()) {
        std::fprintf(stderr, "the plain search found %zu lines, the executor's %zu\n", plain_hits,
                     outcome.matches.size());
        return 1;
    }
    // Where the time goes: each half of both searches alone.
    {
        std::vector<double> walk, plain_walks, scan, plain_scans, guard;
        for (int i = 0; i < kRounds; ++i) {
            walk.push_back(seconds_of([&] {
                auto opened = kelvra::open_context_path(env, grant, "search", ".", kNow);
                if (!opened || !kelvra::search_workspace(env, *opened)) std::abort();
            }));
            plain_walks.push_back(seconds_of([&] { (void)plain_walk(root); }));
            scan.push_back(seconds_of(
                [&] { (void)kelvra::scan_workspace_files(env, *scope, *collected, lowered); }));
            plain_scans.push_back(seconds_of([&] { (void)plain_scan(plain_files, lowered); }));
            guard.push_back(seconds_of([&] {
                for (const std::string& file : *collected) {
                    (void)kelvra::admit_context_target(*scope, file);
                }
            }));
        }
        std::printf(
            "# search walk %.3f ms, plain walk %.3f ms; scan %.3f ms (of which the guard's "
            "judgement of each file %.3f ms), plain scan %.3f ms\n",
            median(walk) * 1e3, median(plain_walks) * 1e3, median(scan) * 1e3, median(guard) * 1e3,
            median(plain_scans) * 1e3);
    }
    row(
        "executor search (walk stops at 256 files of a 2,000-file tree, scans them)",
        "the same search done plainly in this process (walk, read, UTF-8 check, lower, find)",
        [&] {
            // As the Core's search method does it.
            auto opened = kelvra::open_context_path(env, grant, "search", ".", kNow);
            if (!opened) std::abort();
            auto files = kelvra::search_workspace(env, *opened);
            if (!files) std::abort();
            auto found =
                kelvra::scan_workspace_files(env, *opened, *files, kelvra::unicode_lower("NEEDLE"));
            if (found.matches.empty()) std::abort();
        },
        [&] {
            auto files = plain_walk(root);
            auto found = plain_scan(files, kelvra::unicode_lower("NEEDLE"));
            if (found.empty()) std::abort();
        },
        2.0);

    // A repository of 300 files and 60 commits, some files changed.
    const std::string repo = base + "/repo";
    fs::create_directories(repo);
    const std::string git_program =
        kelvra::locate_git(kelvra::default_env()).value_or("/usr/bin/git");
    // What the reads learn, kept across them as the Core keeps it.
    kelvra::GitCaches git_caches;
    auto git = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{
            git_program,           "-c", "user.name=B", "-c", "user.email=b@example.invalid", "-c",
            "commit.gpgSign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (run_quiet(argv, repo) != 0) std::abort();
    };
    git({"init", "-q"});
    for (int c = 0; c < 60; ++c) {
        for (int i = 0; i < 5; ++i) {
            std::ofstream(repo + "/f" + std::to_string((c * 5 + i) % 300) + ".txt")
                << text_file(c * 5 + i);
        }
        git({"add", "-A"});
        git({"commit", "-q", "-m", "commit " + std::to_string(c)});
    }
    for (int i = 0; i < 20; ++i)
        std::ofstream(repo + "/f" + std::to_string(i) + ".txt") << "changed\n";
    // Read as repositories are, a while after their git folders last
    // changed: the reader then looks again only at whether they changed,
    // not at every entry below them (a row below measures that too).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const struct {
        kelvra::GitReadMode mode;
        const char* name;
    } modes[] = {{kelvra::GitReadMode::kStatus, "status"},
                 {kelvra::GitReadMode::kDiff, "diff"},
                 {kelvra::GitReadMode::kLog, "log"}};
    for (const auto& m : modes) {
        const auto args = kelvra::git_read_arguments(m.mode, 20);
        std::vector<std::string> bare{git_program};
        bare.insert(bare.end(), args.begin(), args.end());
        row(
            std::string("executor git ") + m.name, std::string("bare git ") + m.name,
            [&] {
                // The repository check and the filter listing come first.
                auto plan = kelvra::prepare_git_read(env, git_caches, git_program, repo, m.mode);
                if (!plan) std::abort();
                auto out = kelvra::run_git_program(git_caches.program_needs, git_program, args,
                                                   repo, plan->environment, {}, plan->reads);
                if (!out) std::abort();
            },
            [&] { run_quiet(bare, repo); }, 1.2);
    }

    // The same repository beside an ignored folder of 20,000 folders (an
    // installed package tree): git never looks into it, nor may the reader.
    const std::string ignoring = base + "/ignoring";
    if (run_quiet({"/bin/cp", "-a", repo, ignoring}, base) != 0) std::abort();
    std::ofstream(ignoring + "/.git/info/exclude") << "node_modules/\n";
    for (int i = 0; i < 20000; ++i) {
        fs::create_directories(ignoring + "/node_modules/p" + std::to_string(i / 100) + "/d" +
                               std::to_string(i % 100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const auto& m : modes) {
        if (m.mode == kelvra::GitReadMode::kLog) continue;  // reads no work tree
        const auto args = kelvra::git_read_arguments(m.mode, 20);
        std::vector<std::string> bare{git_program};
        bare.insert(bare.end(), args.begin(), args.end());
        row(
            std::string("executor git ") + m.name + " beside an ignored folder of 20,000 folders",
            std::string("bare git ") + m.name + " there",
            [&] {
                auto plan =
                    kelvra::prepare_git_read(env, git_caches, git_program, ignoring, m.mode);
                if (!plan) std::abort();
                auto out = kelvra::run_git_program(git_caches.program_needs, git_program, args,
                                                   ignoring, plan->environment, {}, plan->reads);
                if (!out) std::abort();
            },
            [&] { run_quiet(bare, ignoring); }, 1.2);
    }

    // Large git folders: 20,000 folders below `.git` that git does not open
    // for these reads (a large-file store), and 100,000 loose objects. Each
    // read settled, and each right after a change below the git folder (the
    // times of an object folder, or of `refs`, touched, beside the same
    // touch before plain git), within 2x plain git.
    const std::string stored = base + "/stored";
    const std::string loose = base + "/loose";
    for (const std::string& copy : {stored, loose}) {
        if (run_quiet({"/bin/cp", "-a", repo, copy}, base) != 0) std::abort();
    }
    for (int i = 0; i < 20000; ++i) {
        fs::create_directories(stored + "/.git/lfs/objects/p" + std::to_string(i / 100) + "/d" +
                               std::to_string(i % 100));
    }
    {
        std::ofstream stream(base + "/blobs.fi");
        for (int i = 0; i < 100000; ++i) {
            const std::string data = "loose blob " + std::to_string(i) + "\n";
            stream << "blob\ndata " << data.size() << "\n" << data << "\n";
        }
    }
    if (run_quiet({"/bin/sh", "-c",
                   "git fast-import --quiet < ../blobs.fi && mkdir ../packs && mv "
                   ".git/objects/pack/pack-* ../packs/ && for pack in ../packs/*.pack; do git "
                   "unpack-objects -q < \"$pack\"; done"},
                  loose) != 0) {
        std::abort();
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const struct {
        std::string root;
        std::string name;
    } large[] = {{stored, "20,000 folders below .git"}, {loose, "100,000 loose objects"}};
    for (const auto& repository : large) {
        for (const auto& m : modes) {
            const auto args = kelvra::git_read_arguments(m.mode, 20);
            std::vector<std::string> bare{git_program};
            bare.insert(bare.end(), args.begin(), args.end());
            const auto read = [&] {
                auto plan =
                    kelvra::prepare_git_read(env, git_caches, git_program, repository.root, m.mode);
                if (!plan) std::abort();
                auto out =
                    kelvra::run_git_program(git_caches.program_needs, git_program, args,
                                            repository.root, plan->environment, {}, plan->reads);
                if (!out) std::abort();
            };
            row(
                std::string("executor git ") + m.name + ", " + repository.name,
                std::string("bare git ") + m.name + " there", read,
                [&] { run_quiet(bare, repository.root); }, 2.0);
            const std::string folder = repository.root + "/.git/objects/00";
            const auto touch = [&] {
                if (::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0) != 0 &&
                    ::utimensat(AT_FDCWD, (repository.root + "/.git/refs").c_str(), nullptr, 0) !=
                        0) {
                    std::abort();
                }
            };
            row(
                std::string("executor git ") + m.name + " right after a change, " + repository.name,
                std::string("bare git ") + m.name + " there after the same change",
                [&] {
                    touch();
                    read();
                },
                [&] {
                    touch();
                    run_quiet(bare, repository.root);
                },
                2.0);
        }
    }

    // Another process rewrites a copy's configuration without pause, so
    // every read of it learns the repository anew (its configuration files
    // listed one by one, its folders asked for) before it reads; beside the
    // same read of a copy that stays settled. No goal: it tells what the
    // churn costs the reader.
    const std::string churned = base + "/churned";
    const std::string settled = base + "/settled";
    for (const std::string& copy : {churned, settled}) {
        if (run_quiet({"/bin/cp", "-a", repo, copy}, base) != 0) std::abort();
    }
    const std::string config = churned + "/.git/config";
    std::ifstream config_in(config);
    const std::string config_text((std::istreambuf_iterator<char>(config_in)),
                                  std::istreambuf_iterator<char>());
    const pid_t churner = ::fork();
    if (churner == 0) {
        for (unsigned round = 0;; ++round) {
            std::ofstream(config + ".next") << config_text << "# " << round << "\n";
            ::rename((config + ".next").c_str(), config.c_str());
        }
    }
    const auto diff_args = kelvra::git_read_arguments(kelvra::GitReadMode::kDiff, 20);
    auto read_diff = [&](const std::string& root) {
        auto plan = kelvra::prepare_git_read(env, git_caches, git_program, root,
                                             kelvra::GitReadMode::kDiff);
        if (!plan) return;  // the churn may leave a read nothing to read
        if (!kelvra::run_git_program(git_caches.program_needs, git_program, diff_args, root,
                                     plan->environment, {}, plan->reads)) {
            std::abort();
        }
    };
    std::vector<double> churn_times, settled_times;
    for (int i = 0; i < kRounds; ++i) {
        churn_times.push_back(seconds_of([&] { read_diff(churned); }));
        settled_times.push_back(seconds_of([&] { read_diff(settled); }));
    }
    ::kill(churner, SIGKILL);
    ::waitpid(churner, nullptr, 0);
    std::printf(
        "# executor git diff, configuration rewritten without pause: %.3f ms, settled: "
        "%.3f ms\n",
        median(churn_times) * 1e3, median(settled_times) * 1e3);
    std::printf("bench-row\t%s\t%s\t-\t%.2fx\tINFO\n",
                "executor git diff while another process rewrites the configuration",
                "executor git diff of a settled copy (same run)",
                median(churn_times) / median(settled_times));

    // Each read right after the git folder changed (its times touched), so
    // that every folder below it is listed again for links, beside the same
    // read of the settled repository. No goal: it tells what a change costs
    // the next reads.
    const std::string changed = base + "/changed";
    if (run_quiet({"/bin/cp", "-a", repo, changed}, base) != 0) std::abort();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto log_args = kelvra::git_read_arguments(kelvra::GitReadMode::kLog, 20);
    auto read_log = [&](const std::string& root) {
        auto plan =
            kelvra::prepare_git_read(env, git_caches, git_program, root, kelvra::GitReadMode::kLog);
        if (!plan) std::abort();
        if (!kelvra::run_git_program(git_caches.program_needs, git_program, log_args, root,
                                     plan->environment, {}, plan->reads)) {
            std::abort();
        }
    };
    const std::string changed_folder = changed + "/.git/refs";
    std::vector<double> changed_times, kept_times;
    for (int i = 0; i < kRounds; ++i) {
        changed_times.push_back(seconds_of([&] {
            if (::utimensat(AT_FDCWD, changed_folder.c_str(), nullptr, 0) != 0) std::abort();
            read_log(changed);
        }));
        kept_times.push_back(seconds_of([&] { read_log(repo); }));
    }
    std::printf("# executor git log, git folder just changed: %.3f ms, settled: %.3f ms\n",
                median(changed_times) * 1e3, median(kept_times) * 1e3);
    std::printf("bench-row\t%s\t%s\t-\t%.2fx\tINFO\n",
                "executor git log right after its git folder changed",
                "executor git log of a settled repository (same run)",
                median(changed_times) / median(kept_times));
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
