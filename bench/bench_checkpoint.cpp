// Checkpoint capture and verification against the same work done plainly in
// this process on the same files in the same run, measured as interleaved
// pairs (median of the per-pair ratios):
//   capture of 128 files (1 KiB .. 1 MiB)  vs  the checkpoint's stored form made
//                                              plainly: each file copied into a
//                                              blob and hashed with OpenSSL
//                                              SHA-256, a manifest, the same
//                                              flushes of each file and folder
//   verification of a checkpoint           vs  OpenSSL SHA-256 of its blobs in this
//                                              process, each compared with its digest
//   (once for the 128 files above, once for 128 files of 1 KiB)
// Then how a capture's cost grows with the number and the size of files.
//
// A capture does more than its anchor by design: it examines each source
// three times (beneath the root, never following a link) and hashes it
// twice, and reads the committed checkpoint back once more to prove it
// before answering.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bench_ratio.h"
#include "checkpoint/checkpoint_capture.h"
#include "checkpoint/checkpoint_manifest.h"
#include "checkpoint/checkpoint_root.h"
#include "protocol/crypto.h"

namespace {

namespace fs = std::filesystem;
using kelvra::CheckpointRequest;
using kelvra::CheckpointSourceFile;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Workspace {
    fs::path dir;
    std::vector<CheckpointSourceFile> files;
    uint64_t bytes = 0;
};

Workspace make_workspace(const fs::path& dir, const std::vector<std::size_t>& sizes) {
    fs::create_directories(dir);
    Workspace ws{fs::canonical(dir), {}, 0};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".dat";
        std::string bytes(sizes[i], '\0');
        uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        std::ofstream(ws.dir / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ws.files.push_back({name, (ws.dir / name).string()});
        ws.bytes += sizes[i];
    }
    return ws;
}

CheckpointRequest request_for(const Workspace& ws) {
    return {"bench-task", 1, "bench-grant", 1, ws.files};
}

// The real system without its flushes: shows what the flushes cost.
class NoFlushEnv : public kelvra::ForwardingEnv {
  public:
    NoFlushEnv() : ForwardingEnv(kelvra::default_env()) {}
    kelvra::SysResult<void> fsync(int) override { return {}; }
};

double capture_once(const std::string& root, const Workspace& ws, std::string* id_out = nullptr,
                    kelvra::Env& env = kelvra::default_env()) {
    const auto start = std::chrono::steady_clock::now();
    auto summary = kelvra::create_checkpoint(env, root, request_for(ws), 1'700'000'000);
    const double took = seconds_since(start);
    if (!summary) {
        std::fprintf(stderr, "capture failed: %s\n", summary.error().c_str());
        std::exit(1);
    }
    if (id_out != nullptr) {
        *id_out = summary->checkpointId;
    } else {
        fs::remove_all(fs::path(root) / summary->checkpointId);  // stay below the ceiling
    }
    return took;
}

// The anchor of a capture: the checkpoint's stored form made plainly, in
// plain system calls. A staging folder with its blob folder; each file
// copied into its blob in chunks of kCheckpointChunkBytes, each chunk hashed
// with the same OpenSSL SHA-256 as it is written; a manifest naming each
// file with its digest. With `flush`, the same flushes as a capture, in its
// order: every blob, the manifest, the blob folder, the staging folder; then
// the staging folder renamed into the store, and the store flushed. Answers
// the seconds it took; the folder is removed afterwards, untimed.
double anchor_capture(const Workspace& ws, const fs::path& store, bool flush) {
    const fs::path staging = store / "anchor.staging";
    const fs::path blobs = staging / "blobs";
    const fs::path committed = store / "anchor";
    const auto start = std::chrono::steady_clock::now();
    bool ok = ::mkdir(staging.c_str(), 0700) == 0 && ::mkdir(blobs.c_str(), 0700) == 0;
    std::vector<int> written;
    std::string manifest = "{\"files\":[";
    std::vector<char> buffer(kelvra::kCheckpointChunkBytes);
    for (std::size_t i = 0; ok && i < ws.files.size(); ++i) {
        const int in = ::open(ws.files[i].sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string blob_name = std::to_string(i) + ".blob";
        const int out =
            ::open((blobs / blob_name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = in >= 0 && out >= 0;
        kelvra::Sha256 hash;
        uint64_t bytes = 0;
        while (ok) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            ok = ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            bytes += static_cast<uint64_t>(n);
        }
        if (in >= 0) ::close(in);
        if (out >= 0) written.push_back(out);
        manifest += "{\"path\":\"" + ws.files[i].relativePath + "\",\"blob\":\"" + blob_name +
                    "\",\"bytes\":" + std::to_string(bytes) + ",\"sha256\":\"" + hash.finish_hex() +
                    "\"},";
    }
    manifest += "]}\n";
    const int listed =
        ::open((staging / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ok = ok && listed >= 0 &&
         ::write(listed, manifest.data(), manifest.size()) == static_cast<ssize_t>(manifest.size());
    if (listed >= 0) written.push_back(listed);
    if (flush) {
        for (const int fd : written) ok = ok && ::fsync(fd) == 0;
        ok = ok && flush_folder(blobs) && flush_folder(staging);
    }
    for (const int fd : written) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(staging.c_str(), committed.c_str()) == 0;
    if (flush) ok = ok && flush_folder(store);
    const double took = seconds_since(start);
    if (!ok) {
        std::fprintf(stderr, "the anchor's copy failed\n");
        std::exit(1);
    }
    fs::remove_all(committed);
    return took;
}

using kelvra::bench::median;
using kelvra::bench::print_info_row;
using kelvra::bench::print_row;

// The anchor of a verification: every blob read in 64 KiB chunks (as the
// store reads them), hashed with the same OpenSSL SHA-256 and compared with
// its recorded digest.
bool hash_blobs(const std::vector<std::pair<std::string, std::string>>& blobs) {
    std::vector<char> buffer(65536);
    for (const auto& [path, digest] : blobs) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        kelvra::Sha256 hash;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        ::close(fd);
        if (hash.finish_hex() != digest) return false;
    }
    return true;
}

// Verification of one committed checkpoint of `ws` against the anchor.
void verification_row(const std::string& root, const Workspace& ws, const char* work) {
    std::string id;
    (void)capture_once(root, ws, &id);
    const fs::path blobs = fs::path(root) / id / "blobs";
    std::vector<std::pair<std::string, std::string>> expected;
    auto manifest = kelvra::fetch_checkpoint_manifest(kelvra::default_env(), root, id);
    if (!manifest) std::exit(1);
    for (const auto& record : manifest->material.files) {
        expected.emplace_back((blobs / record.blobName).string(), record.sha256);
    }
    constexpr int kVerifyPairs = 21;
    std::vector<double> verify_ratios, verify_times, check_times;
    for (int i = 0; i < kVerifyPairs + 1; ++i) {
        double a = 0;
        double v = 0;
        auto hash = [&] {
            const auto start = std::chrono::steady_clock::now();
            if (!hash_blobs(expected)) std::exit(1);
            a = seconds_since(start);
        };
        auto verify = [&] {
            const auto start = std::chrono::steady_clock::now();
            if (!kelvra::verify_checkpoint(kelvra::default_env(), root, id)) std::exit(1);
            v = seconds_since(start);
        };
        if (i % 2 == 0) {
            hash();
            verify();
        } else {
            verify();
            hash();
        }
        if (i == 0) continue;  // warm-up pair
        verify_ratios.push_back(v / a);
        verify_times.push_back(v);
        check_times.push_back(a);
    }
    // What a verification does before it reads a blob, which the anchor
    // does not: read, parse and validate the manifest and recompute its
    // evidence hash.
    std::vector<double> manifest_times;
    for (int i = 0; i < kVerifyPairs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto read = kelvra::fetch_checkpoint_manifest(kelvra::default_env(), root, id);
        if (!read || !kelvra::compute_checkpoint_evidence(read->material)) std::exit(1);
        manifest_times.push_back(seconds_since(start));
    }
    std::printf(
        "%s: %.2f ms median (of which manifest read, parse and evidence %.2f ms), OpenSSL "
        "hashing of the blobs %.2f ms median\n",
        work, median(verify_times) * 1e3, median(manifest_times) * 1e3, median(check_times) * 1e3);
    print_row(work, "OpenSSL SHA-256 of the same blobs, each compared (same process)", true, 1.3,
              median(verify_ratios));
}

}  // namespace

int main() {
    const fs::path base =
        fs::temp_directory_path() / ("kelvra-bench-cp-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const std::string root = (base / "checkpoints").string();
    if (!kelvra::prepare_checkpoint_root(kelvra::default_env(), root)) return 1;

    // 128 sizes spread evenly on a log scale from 1 KiB to 1 MiB.
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 128; ++i) {
        sizes.push_back(
            static_cast<std::size_t>(std::lround(1024.0 * std::pow(1024.0, i / 127.0))));
    }
    const Workspace ws = make_workspace(base / "ws", sizes);
    std::printf("files: 128, %.1f MiB in all\n", static_cast<double>(ws.bytes) / (1 << 20));

    constexpr int kPairs = 15;
    const fs::path anchor_store = base / "anchor-store";
    fs::create_directories(anchor_store);
    (void)capture_once(root, ws);  // warm the page cache for both sides
    (void)anchor_capture(ws, anchor_store, true);
    NoFlushEnv no_flush;
    std::vector<double> flushed_ratios, capture_times, anchor_times;
    std::vector<double> unflushed_ratios, unflushed_times, unflushed_anchor_times;
    for (int i = 0; i < kPairs; ++i) {
        double a = 0, c = 0, ua = 0, u = 0;
        if (i % 2 == 0) {
            a = anchor_capture(ws, anchor_store, true);
            c = capture_once(root, ws);
            ua = anchor_capture(ws, anchor_store, false);
            u = capture_once(root, ws, nullptr, no_flush);
        } else {
            c = capture_once(root, ws);
            a = anchor_capture(ws, anchor_store, true);
            u = capture_once(root, ws, nullptr, no_flush);
            ua = anchor_capture(ws, anchor_store, false);
        }
        flushed_ratios.push_back(c / a);
        capture_times.push_back(c);
        anchor_times.push_back(a);
        unflushed_ratios.push_back(u / ua);
        unflushed_times.push_back(u);
        unflushed_anchor_times.push_back(ua);
    }
    std::printf(
        "capture: %.1f ms median, the same copy, hashing and flushes done plainly %.1f ms; "
        "with flushes skipped on both sides %.1f ms and %.1f ms\n",
        median(capture_times) * 1e3, median(anchor_times) * 1e3, median(unflushed_times) * 1e3,
        median(unflushed_anchor_times) * 1e3);
    print_row("checkpoint capture of 128 files (1 KiB..1 MiB)",
              "the same copy, OpenSSL SHA-256, manifest and flushes of each file and folder "
              "(same process)",
              true, 1.5, median(flushed_ratios));
    // Without the flushes, what is left is the capture's own care (its
    // checks of each source, the second hash, the read-back).
    print_info_row("checkpoint capture of 128 files, flushes skipped",
                   "the same copy, hashing and manifest, flushes skipped (same process)",
                   median(unflushed_ratios));

    verification_row(root, ws, "checkpoint verification of 128 files (1 KiB..1 MiB)");
    verification_row(root, make_workspace(base / "small", std::vector<std::size_t>(128, 1024)),
                     "checkpoint verification of 128 files of 1 KiB");

    // Growth: the cost per file and per byte.
    std::printf(
        "growth (median of 5 captures):\n  files  size/file  total MiB  capture ms  MiB/s\n");
    for (const std::size_t count : {1u, 16u, 128u}) {
        for (const std::size_t size :
             {std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{256 * 1024}}) {
            const Workspace grown =
                make_workspace(base / ("g" + std::to_string(count) + "-" + std::to_string(size)),
                               std::vector<std::size_t>(count, size));
            (void)capture_once(root, grown);
            std::vector<double> times;
            for (int i = 0; i < 5; ++i) times.push_back(capture_once(root, grown));
            const double t = median(times);
            const double mib = static_cast<double>(grown.bytes) / (1 << 20);
            std::printf("  %5zu  %9zu  %9.2f  %10.2f  %5.0f\n", count, size, mib, t * 1e3, mib / t);
        }
    }
    fs::remove_all(base);
    return 0;
}
