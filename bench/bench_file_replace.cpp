// The executor's replacement of one 64 KiB file, with the checkpoint of its
// old content taken first, against two anchors done in the same process in
// plain system calls, interleaved, median of the per-round ratios:
//
// - the same work: what the checkpoint's stored form itself asks for (a
//   folder with its blob folder, the old bytes copied into a blob and hashed
//   with OpenSSL's SHA-256 as the Core does, a manifest of the same size,
//   the blob, manifest and both folders flushed, the folder renamed into the
//   store and the store flushed), then the new bytes written to a temporary
//   file, flushed, renamed over the target, and the folder flushed. The
//   ratio is what the Core's own care costs: its walks beneath the root,
//   its checks of the source and the target, the checkpoint's verification
//   and the read-back of what it wrote, the hard-link backup.
//   Beside it, the flushes one replacement makes, by file, against the
//   anchor's seven (blob, manifest, both folders, the store; the new
//   bytes, the target's folder): the ratio at rest follows what a flush
//   costs on the disk, so the count is what keeps it on any disk.
// - the least work of the same durability, for scale: the old file copied
//   into one new file flushed with its folder, then the new bytes as above.
//   Past the care above, the gap to it is the stored form's own cost (two
//   folders, a manifest, their flushes), which no care can take away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_replacement.h"
#include "checkpoint/checkpoint_root.h"
#include "executor/git_settings_check.h"
#include "protocol/crypto.h"
#include "protocol/env.h"

namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string content_for(int round) {
    std::string text(65536, 'a');
    const std::string tag = "round " + std::to_string(round) + "\n";
    std::copy(tag.begin(), tag.end(), text.begin());
    for (std::size_t i = tag.size(); i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + round) % 26);
        if (i % 80 == 79) text[i] = '\n';
    }
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The old content into a new file, flushed with its folder: what a safety
// copy must do before the original may be replaced.
bool copy_durably(const std::string& from, const std::string& to) {
    return copy_flushed(from, to) && flush_folder_of(to);
}

// Median ratio of `pairs` interleaved replacements (after `boundary`, the
// Core's check of the target that comes before every replacement) against
// the anchor, each in folders of its own under `base`.
struct Measured {
    double ratio = 0;  // against the same work
    double work = 0;
    double anchor = 0;
    double least_ratio = 0;  // against the least work
    double least = 0;
};
std::optional<Measured> measure(
    kelvra::Env& env, const fs::path& base,
    const std::function<bool(const std::string&, const std::string&)>& boundary) {
    fs::remove_all(base);
    fs::create_directories(base / "work");
    fs::create_directories(base / "anchor");
    fs::create_directories(base / "copies");
    fs::create_directories(base / "same");
    fs::create_directories(base / "same-store");
    const std::string work_root = fs::canonical(base / "work").string();
    const std::string work_file = work_root + "/file.txt";
    const std::string anchor_file = fs::canonical(base / "anchor").string() + "/file.txt";
    const std::string same_file = fs::canonical(base / "same").string() + "/file.txt";
    const std::string same_store = fs::canonical(base / "same-store").string();
    std::ofstream(work_file, std::ios::binary) << content_for(0);
    std::ofstream(anchor_file, std::ios::binary) << content_for(0);
    std::ofstream(same_file, std::ios::binary) << content_for(0);
    if (!boundary(work_root, "")) return std::nullopt;

    constexpr int kPairs = 301;
    constexpr int kCheckpointsPerRoot = 400;  // the store refuses new entries at 512
    std::string root;
    std::vector<double> ratios, work_times, anchor_times, least_ratios, least_times;
    for (int round = 1; round <= kPairs; ++round) {
        if ((round - 1) % kCheckpointsPerRoot == 0) {
            root = (base / ("checkpoints-" + std::to_string(round))).string();
            if (!kelvra::prepare_checkpoint_root(env, root)) return std::nullopt;
        }
        const std::string next = content_for(round);

        auto start = std::chrono::steady_clock::now();
        if (!boundary(work_root, work_file)) return std::nullopt;
        const std::string failed = replace_as_the_core_does(env, work_root, work_file, root, next);
        const double work = seconds_since(start);
        if (!failed.empty()) {
            std::fprintf(stderr, "replacement failed: %s\n", failed.c_str());
            return std::nullopt;
        }

        start = std::chrono::steady_clock::now();
        // The copies live in a folder of their own, as the checkpoints do.
        const std::string copy = (base / "copies" / ("old-" + std::to_string(round))).string();
        if (!copy_durably(anchor_file, copy) || !write_flush_rename(anchor_file, next)) {
            std::fprintf(stderr, "anchor failed\n");
            return std::nullopt;
        }
        const double least = seconds_since(start);

        start = std::chrono::steady_clock::now();
        if (!same_work_copy(same_store, round, same_file) || !write_flush_rename(same_file, next)) {
            std::fprintf(stderr, "same-work anchor failed\n");
            return std::nullopt;
        }
        const double anchor = seconds_since(start);
        work_times.push_back(work);
        anchor_times.push_back(anchor);
        least_times.push_back(least);
        ratios.push_back(work / anchor);
        least_ratios.push_back(work / least);
    }
    fs::remove_all(base);
    return Measured{median(ratios), median(work_times), median(anchor_times), median(least_ratios),
                    median(least_times)};
}

}  // namespace

// Counts the flushes a replacement makes, each under the path it flushed.
class FlushCountingEnv : public kelvra::ForwardingEnv {
  public:
    using ForwardingEnv::ForwardingEnv;
    [[nodiscard]] kelvra::SysResult<void> fsync(int fd) override {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::error_code ignored;
        flushed_.push_back(fs::read_symlink(link, ignored).string());
        return ForwardingEnv::fsync(fd);
    }
    const std::vector<std::string>& flushed() const { return flushed_; }

  private:
    std::vector<std::string> flushed_;
};

// One replacement as the benchmark's rows make it, its flushes counted.
bool report_flushes(kelvra::Env& env, const fs::path& base) {
    constexpr std::size_t kAnchorFlushes = 7;
    fs::remove_all(base);
    fs::create_directories(base / "work");
    const std::string root = fs::canonical(base / "work").string();
    const std::string file = root + "/file.txt";
    const std::string store = (base / "checkpoints").string();
    std::ofstream(file, std::ios::binary) << content_for(0);
    if (!kelvra::prepare_checkpoint_root(env, store)) return false;
    FlushCountingEnv counting(env);
    const std::string failed =
        replace_as_the_core_does(counting, root, file, store, content_for(1));
    fs::remove_all(base);
    if (!failed.empty()) {
        std::fprintf(stderr, "replacement failed: %s\n", failed.c_str());
        return false;
    }
    const std::size_t flushes = counting.flushed().size();
    for (const std::string& path : counting.flushed()) std::printf("  flushed %s\n", path.c_str());
    std::printf(
        "bench-row\treplacement's flushes incl. its checkpoint\tthe same stored checkpoint "
        "and write/fsync/rename/dir fsync (%zu flushes)\t<= %zu\t%zu\t%s\n",
        kAnchorFlushes, kAnchorFlushes + 1, flushes,
        flushes <= kAnchorFlushes + 1 ? "PASS" : "FAIL");
    return true;
}

int main() {
    kelvra::Env& env = kelvra::default_env();
    const fs::path base =
        fs::temp_directory_path() / ("kelvra-bench-replace-" + std::to_string(::getpid()));
    const char* anchor_name =
        "the same stored checkpoint, SHA-256 and flushes + write/fsync/rename/dir fsync of the new";
    const char* least_name =
        "least work: durable copy of the old + write/fsync/rename/dir fsync of the new";
    const auto report = [&](const std::string& work, const Measured& measured) {
        std::printf("%s: %.2f ms median; same work %.2f ms, least work %.2f ms\n", work.c_str(),
                    measured.work * 1e3, measured.anchor * 1e3, measured.least * 1e3);
        std::printf("bench-row\t%s\t%s\t<= 1.6x\t%.2fx\t%s\n", work.c_str(), anchor_name,
                    measured.ratio, measured.ratio <= 1.6 ? "PASS" : "FAIL");
        std::printf("bench-row\t%s\t%s\t-\t%.2fx\tINFO\n", work.c_str(), least_name,
                    measured.least_ratio);
    };
    if (!report_flushes(env, base)) return 1;
    auto plain = measure(env, base, [](const std::string&, const std::string&) { return true; });
    if (!plain) return 1;
    report("replacement of a 64 KiB file incl. its checkpoint", *plain);

    // The Core refuses a target git takes settings or data from before every
    // replacement: in a workspace without a repository, and in one with a
    // repository that includes a configuration file (learned once, then
    // used again while its files stay as they were).
    const std::string git = kelvra::locate_git(env).value_or("/usr/bin/git");
    kelvra::GitCaches git_caches;  // kept across the replacements, as the Core keeps it
    for (const bool repository : {false, true}) {
        auto measured = measure(env, base, [&](const std::string& root, const std::string& file) {
            if (file.empty()) {
                if (!repository) return true;
                std::ofstream(root + "/shared.gitconfig") << "[core]\n\tabbrev = 12\n";
                const std::string init = "cd '" + root + "' && '" + git + "' init -q && '" + git +
                                         "' config include.path ../shared.gitconfig";
                return std::system(init.c_str()) == 0;
            }
            return !kelvra::git_metadata_refusal(env, git_caches, root, file, {}, git);
        });
        if (!measured) return 1;
        report(std::string("replacement incl. checkpoint and git check, ") +
                   (repository ? "repository" : "no repository"),
               *measured);
    }
    return 0;
}
