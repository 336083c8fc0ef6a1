// A restore of 128 files against `cp` of the same files, in the same run, as
// interleaved pairs (median of the per-pair ratios). That row is shown for
// information only, without a goal: `cp` does far less.
//
// A restore does much more than its anchor by design: it first takes a
// safety checkpoint of the files it will overwrite (copied, hashed twice,
// flushed, verified), proves both checkpoints, writes a flushed transaction
// record with its markers, and replaces each file through a flushed
// temporary file and two renames. `cp` flushes nothing.
//
// The second row compares with the least work of the same durability: the
// files copied into a vault, each copy flushed, then each put back through
// a flushed temporary file renamed over it, and the touched folders
// flushed. Each flush of a new file costs a file-system journal commit, so
// on a disk with a real cache flush that floor dominates both sides.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_ratio.h"
#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_root.h"
#include "checkpoint/restore_apply.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The durable floor of a restore with its safety copy: every workspace file
// copied into a new vault folder and flushed, the vault flushed; then every
// file replaced from its source through a flushed temporary file and a
// rename, and each touched folder flushed.
bool durable_copy_round(const std::vector<std::string>& workspace,
                        const std::vector<std::string>& sources, const fs::path& vault) {
    if (::mkdir(vault.c_str(), 0700) != 0) return false;
    for (std::size_t i = 0; i < workspace.size(); ++i) {
        if (!copy_flushed(workspace[i], (vault / std::to_string(i)).string())) return false;
    }
    if (!flush_folder(vault.string()) || !flush_folder(vault.parent_path().string())) return false;
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < workspace.size(); ++i) {
        const std::string temp = workspace[i] + ".new";
        if (!copy_flushed(sources[i], temp)) return false;
        if (::rename(temp.c_str(), workspace[i].c_str()) != 0) return false;
        const std::string folder = fs::path(workspace[i]).parent_path().string();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        if (!flush_folder(folder)) return false;
    }
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const fs::path base =
        fs::temp_directory_path() / ("kelvra-bench-restore-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "ws");
    const fs::path ws = fs::canonical(base / "ws");
    const std::string root = (base / "managed" / "checkpoints").string();
    if (!kelvra::prepare_checkpoint_root(kelvra::default_env(), root)) return 1;

    kelvra::CheckpointRequest request{"task-bench", 1, "grant-bench", 1, {}};
    std::vector<std::string> cp_args = {"/usr/bin/cp"};
    uint64_t bytes = 0;
    for (int i = 0; i < 128; ++i) {
        const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i);
        const std::size_t size = 1024u << (i % 8);  // 1 KiB .. 128 KiB
        fs::create_directories((ws / rel).parent_path());
        std::ofstream(ws / rel, std::ios::binary)
            << std::string(size, static_cast<char>('a' + i % 26));
        bytes += size;
        request.files.push_back({rel, (ws / rel).string()});
        cp_args.push_back((ws / rel).string());
    }
    auto source = kelvra::create_checkpoint(kelvra::default_env(), root, request, 1700000000);
    if (!source) {
        std::fprintf(stderr, "source capture failed: %s\n", source.error().c_str());
        return 1;
    }
    fs::create_directories(base / "copy");
    cp_args.push_back((base / "copy").string());

    // The durable anchor's own workspace and source copies, same layout.
    std::vector<std::string> anchor_workspace, anchor_sources;
    fs::create_directories(base / "vaults");
    for (const auto& file : request.files) {
        const fs::path source = base / "source" / file.relativePath;
        const fs::path target = base / "anchor-ws" / file.relativePath;
        fs::create_directories(source.parent_path());
        fs::create_directories(target.parent_path());
        fs::copy_file(file.sourcePath, source);
        anchor_sources.push_back(source.string());
        anchor_workspace.push_back(target.string());
    }

    std::vector<double> restore_times, cp_times, durable_times, ratios, durable_ratios;
    uint64_t revision = 1;
    for (int pair = 0; pair < 15; ++pair) {
        // The workspace moves away from the source, as before a real restore.
        for (const auto& file : request.files)
            std::ofstream(file.sourcePath, std::ios::binary) << "changed";
        auto start = std::chrono::steady_clock::now();
        kelvra::CheckpointRequest safety_request = request;
        safety_request.taskRevision = ++revision;
        auto safety =
            kelvra::create_checkpoint(kelvra::default_env(), root, safety_request, 1700000000);
        if (!safety) {
            std::fprintf(stderr, "safety capture failed: %s\n", safety.error().c_str());
            return 1;
        }
        auto restored = kelvra::restore_checkpoint(
            kelvra::default_env(), root, source->checkpointId, safety->checkpointId, ws.string(),
            revision, revision + 1, {}, 1700000000);
        if (!restored) {
            std::fprintf(stderr, "restore failed: %s\n", restored.error().text.c_str());
            return 1;
        }
        const double restore_time = seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!run_tool(cp_args)) {
            std::fprintf(stderr, "cp failed\n");
            return 1;
        }
        const double cp_time = seconds_since(start);
        for (const std::string& file : anchor_workspace) std::ofstream(file) << "changed";
        start = std::chrono::steady_clock::now();
        if (!durable_copy_round(anchor_workspace, anchor_sources,
                                base / "vaults" / std::to_string(pair))) {
            std::fprintf(stderr, "durable copy failed\n");
            return 1;
        }
        const double durable_time = seconds_since(start);
        restore_times.push_back(restore_time);
        cp_times.push_back(cp_time);
        durable_times.push_back(durable_time);
        ratios.push_back(restore_time / cp_time);
        durable_ratios.push_back(restore_time / durable_time);
    }
    std::printf(
        "files: 128, %.1f MiB; restore (with its safety checkpoint) %.1f ms median, cp %.1f ms "
        "median, durable copy %.1f ms median\n",
        static_cast<double>(bytes) / (1 << 20), median(restore_times) * 1e3, median(cp_times) * 1e3,
        median(durable_times) * 1e3);
    kelvra::bench::print_info_row("restore of 128 files (safety checkpoint included)",
                                  "cp of the same files (flushes nothing; information only)",
                                  median(ratios));
    kelvra::bench::print_row("restore of 128 files (safety checkpoint included)",
                             "durable copy of the same files (vault + replace, each flushed)", true,
                             2.0, median(durable_ratios));
    fs::remove_all(base);
    return 0;
}
