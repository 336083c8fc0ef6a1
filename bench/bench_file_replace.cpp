// The executor's replacement of one 64 KiB file, with the checkpoint of its
// old content taken first, against the least work of the same durability
// done in the same process: the old file copied into a new file that is
// flushed with its folder, then the new bytes written to a temporary file,
// flushed, renamed over the target, and the folder flushed. Interleaved
// pairs, median of the per-pair ratios.
//
// The replacement does more than its anchor by design: it flushes the
// checkpoint's blob, manifest and folders, verifies the checkpoint, reads
// the temporary file and the committed target back, and keeps a hard-link
// backup until the new content is proven.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_root.h"
#include "executor/file_replace.h"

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

bool flush_folder_of(const std::string& path) {
    const int dir =
        ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

// The old content into a new file, flushed with its folder: what a safety
// copy must do before the original may be replaced.
bool copy_durably(const std::string& from, const std::string& to) {
    return copy_flushed(from, to) && flush_folder_of(to);
}

bool write_flush_rename(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) return false;
    return flush_folder_of(path);
}

}  // namespace

int main() {
    kelvra::Env& env = kelvra::default_env();
    const fs::path base =
        fs::temp_directory_path() / ("kelvra-bench-replace-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "work");
    fs::create_directories(base / "anchor");
    fs::create_directories(base / "copies");
    const std::string work_file = fs::canonical(base / "work").string() + "/file.txt";
    const std::string anchor_file = fs::canonical(base / "anchor").string() + "/file.txt";
    std::ofstream(work_file, std::ios::binary) << content_for(0);
    std::ofstream(anchor_file, std::ios::binary) << content_for(0);

    constexpr int kPairs = 301;
    constexpr int kCheckpointsPerRoot = 400;  // the store refuses new entries at 512
    std::string root;
    std::vector<double> ratios, work_times, anchor_times;
    for (int round = 1; round <= kPairs; ++round) {
        if ((round - 1) % kCheckpointsPerRoot == 0) {
            root = (base / ("checkpoints-" + std::to_string(round))).string();
            if (!kelvra::prepare_checkpoint_root(env, root)) return 1;
        }
        const std::string next = content_for(round);

        auto start = std::chrono::steady_clock::now();
        kelvra::CheckpointRequest request{.taskId = "bench-task",
                                          .taskRevision = 3,
                                          .grantId = "g1",
                                          .grantRevision = 2,
                                          .files = {{"file.txt", work_file}}};
        auto summary = kelvra::create_checkpoint(env, root, request, 1'800'000'000);
        auto target = kelvra::open_replacement_target(
            env, work_file.substr(0, work_file.rfind('/')), work_file);
        if (!target) return 1;
        if (!summary) {
            std::fprintf(stderr, "checkpoint failed: %s\n", summary.error().c_str());
            return 1;
        }
        auto replaced =
            kelvra::replace_file_once(env, *target, summary->files.front().sha256, next);
        const double work = seconds_since(start);
        if (!replaced) {
            std::fprintf(stderr, "replacement failed: %s\n", replaced.error().c_str());
            return 1;
        }

        start = std::chrono::steady_clock::now();
        // The copies live in a folder of their own, as the checkpoints do.
        const std::string copy = (base / "copies" / ("old-" + std::to_string(round))).string();
        if (!copy_durably(anchor_file, copy) || !write_flush_rename(anchor_file, next)) {
            std::fprintf(stderr, "anchor failed\n");
            return 1;
        }
        const double anchor = seconds_since(start);
        work_times.push_back(work);
        anchor_times.push_back(anchor);
        ratios.push_back(work / anchor);
    }
    fs::remove_all(base);
    std::printf(
        "replacement with checkpoint: %.2f ms median; durable copy + write/fsync/rename %.2f ms\n",
        median(work_times) * 1e3, median(anchor_times) * 1e3);
    const double ratio = median(ratios);
    std::printf("bench-row\t%s\t%s\t<= 1.5x\t%.2fx\t%s\n",
                "replacement of a 64 KiB file incl. its checkpoint",
                "durable in-process copy of the old + write/fsync/rename/dir fsync of the new",
                ratio, ratio <= 1.5 ? "PASS" : "FAIL");
    return 0;
}
