// Durable commits beside a raw commit of the same bytes in C (write, fsync,
// rename, fsync of the folder), in the same run: interleaved pairs, medians.
//
// Rows: the configuration save and the grant store commit (<= 1.3x), and a
// whole "guard.grant.stage" request to the real Core with 255 other grants
// in the store (<= 3x of the raw commit of the store's bytes).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_core_process.h"
#include "bench_ratio.h"
#include "core/grant_store.h"
#include "protocol/core_config.h"
#include "protocol/data_paths.h"

namespace {

namespace fs = std::filesystem;
using kelvra::bench::CoreProcess;
using kelvra::bench::median;
using kelvra::bench::seconds_of;

// One fixed time opens the store and stamps the records, so the run does not depend on the wall
// clock.
constexpr std::uint64_t kNow = 1'900'000'000;

// The anchor: the least a durable replacement of a file can do.
void raw_commit(const std::string& dir, const std::string& bytes) {
    // The staged file lies in the same folder as the live one, because rename replaces a file
    // atomically only within one file system.
    const std::string staged = dir + "/raw.json.new";
    const std::string live = dir + "/raw.json";
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The order matters: the bytes are synced before the rename, so the live name cannot come to
    // stand for data that is not yet on disk. A short write counts as a failure, and any failure
    // aborts, since a time without the full work would distort the ratio.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(staged.c_str(), live.c_str()) != 0) {
        std::abort();
    }
    // Syncing the file does not cover its directory entry, so the folder is synced as well to make
    // the rename durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
    ::close(dfd);
}

// Median time of `count` calls.
double median_time(int count, const std::function<void()>& f) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) times.push_back(seconds_of(f));
    return median(times);
}

std::string make_temp_dir(const char* name) {
    // The suffix is added after `name`, and mkdtemp turns it into a unique one in place, so
    // `pattern` is the finished path when it is returned. The caller removes the folder.
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Holds the same values as grant_param, here as a struct for the store that is filled directly.
// Change both together, or the rows will measure different grants.
kelvra::WorkspaceGrant bench_grant(const std::string& id, const std::string& root) {
    kelvra::WorkspaceGrant grant;
    grant.grantId = id;
    grant.root = root;
    grant.readablePaths = {"src", "docs"};
    grant.writablePaths = {"src"};
    grant.protectedPaths = {"src/secret"};
    grant.protectedBranches = {"main"};
    grant.allowedCapabilities = {"repository.read", "repository.write"};
    return grant;
}

// The JSON form, for requests to the Core. A braced list becomes an object only if each element is
// a pair that starts with a string; {"src", "docs"} holds plain strings and so stays an array.
nlohmann::json grant_param(const std::string& id, const std::string& root) {
    return {{"grant",
             {{"schemaVersion", 1},
              {"grantId", id},
              {"root", root},
              {"readablePaths", {"src", "docs"}},
              {"writablePaths", {"src"}},
              {"protectedPaths", {"src/secret"}},
              {"protectedBranches", {"main"}},
              {"allowedCapabilities", {"repository.read", "repository.write"}}}}};
}

}  // namespace

int main() {
    // Each value handed to the comparison is itself the median of kBatch calls, which keeps one
    // slow sync from deciding a pair.
    constexpr int kPairs = 15;
    constexpr int kBatch = 15;

    // ---- the configuration ---------------------------------------------------
    {
        const std::string base = make_temp_dir("kelvra-bench-config");
        ::setenv("LOCALAPPDATA", base.c_str(), 1);
        // LOCALAPPDATA already names the temporary folder here, so the load and the saves stay
        // away from the user's own configuration.
        auto config = kelvra::load_core_config(kelvra::default_env());
        if (!config) return 1;
        const std::string anchor_dir = base + "/anchor";
        fs::create_directories(anchor_dir);
        // Serialized once, before the timed saves change the reserve, so the anchor writes the
        // same bytes each time.
        const std::string bytes = kelvra::core_config_to_document(*config);
        uint64_t reserve = 512;
        const double ratio = kelvra::bench::interleaved_ratio(
            kPairs,
            [&] {
                return median_time(kBatch, [&] {
                    // Every save gets a value that differs from the one before. The first is 512 +
                    // 512 = 1024, it climbs to 1511, and then wraps to 512, so the document's
                    // length changes by no more than one digit.
                    config->safetyReserveMiB = 512 + (reserve++ % 1000);
                    if (!kelvra::save_core_config(*config, kelvra::default_env())) std::abort();
                });
            },
            [&] { return median_time(kBatch, [&] { raw_commit(anchor_dir, bytes); }); });
        kelvra::bench::print_row("config store commit (save_core_config)",
                                 "write+fsync+rename+folder fsync in C, same bytes", true, 1.3,
                                 ratio);
        fs::remove_all(base);
    }

    // ---- the grant store -----------------------------------------------------
    {
        const std::string base = make_temp_dir("kelvra-bench-grants");
        ::setenv("LOCALAPPDATA", base.c_str(), 1);
        fs::create_directories(base + "/Kelvra-AI/logs");
        fs::create_directories(base + "/work/src");
        const std::string anchor_dir = base + "/anchor";
        fs::create_directories(anchor_dir);
        auto store = kelvra::open_grant_store(base + "/guard/workspace-grants.json", kNow,
                                              kelvra::default_env());
        if (!store) return 1;
        for (int i = 0; i < 16; ++i) {
            kelvra::StoredWorkspaceGrant record;
            record.grantId = "grant-" + std::to_string(i);
            record.createdUnix = record.updatedUnix = kNow;
            record.canonicalRootAtValidation = base + "/work";
            record.grant = bench_grant(record.grantId, base + "/work");
            // std::move is only a cast, so the key is still read from the intact record before the
            // assignment takes its contents.
            store->document.records[record.grantId] = std::move(record);
        }
        // Taken after all 16 records are in, so the anchor writes a document as large as the one
        // being committed.
        const std::string bytes = kelvra::serialize_grant_store(store->document);
        const double ratio = kelvra::bench::interleaved_ratio(
            kPairs,
            [&] {
                return median_time(kBatch, [&] {
                    // A new generation makes each commit write a document that differs from the
                    // last, while the records stay the same.
                    ++store->document.generation;
                    if (!kelvra::commit_grant_store(*store)) std::abort();
                });
            },
            [&] { return median_time(kBatch, [&] { raw_commit(anchor_dir, bytes); }); });
        kelvra::bench::print_row("grant store commit (16 grants)",
                                 "write+fsync+rename+folder fsync in C, same bytes", true, 1.3,
                                 ratio);
        fs::remove_all(base);
    }

    // ---- guard.grant.stage through the real Core ------------------------------
    {
        CoreProcess core;
        if (!core.ready()) {
            std::fprintf(stderr, "the Core did not start\n");
            return 1;
        }
        const std::string root = core.localappdata() + "/work";
        fs::create_directories(root + "/src");
        fs::create_directories(root + "/docs");
        // Each reply is checked for success as well as arrival, because a refused grant would
        // leave the store smaller than the row claims.
        for (int i = 0; i < 255; ++i) {
            std::string reply;
            if (!CoreProcess::round_trip(
                    core.port(),
                    core.line("guard.grant.stage", grant_param("grant-" + std::to_string(i), root)),
                    &reply) ||
                reply.find("\"ok\":true") == std::string::npos) {
                std::fprintf(stderr, "staging failed: %s\n", reply.c_str());
                return 1;
            }
        }
        // Staging a pending grant again replaces it: the store keeps 256.
        const std::string stage = core.line("guard.grant.stage", grant_param("bench", root));
        (void)CoreProcess::round_trip(core.port(), stage);
        // Read only after "bench" has been staged once, so the anchor's bytes include all 256
        // grants. The timed requests then replace that one grant, and the store does not grow
        // while it is measured.
        std::ifstream in(core.localappdata() + "/Kelvra-AI/guard/workspace-grants.json");
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const std::string anchor_dir = core.localappdata() + "/anchor";
        fs::create_directories(anchor_dir);
        const double ratio = kelvra::bench::interleaved_ratio(
            kPairs,
            [&] {
                return median_time(kBatch, [&] {
                    if (!CoreProcess::round_trip(core.port(), stage)) std::abort();
                });
            },
            [&] { return median_time(kBatch, [&] { raw_commit(anchor_dir, bytes); }); });
        // The size is printed because the anchor's cost, and with it the ratio, depends on how
        // many bytes are written.
        std::printf("store of %zu bytes\n", bytes.size());
        // The limit is wider than the 1.3 of the other rows because the work side includes a round
        // trip to another process and the handling of the request, not the commit alone.
        kelvra::bench::print_row("guard.grant.stage with 255 other grants (whole request)",
                                 "raw commit of the same bytes in C", true, 3.0, ratio);
    }
    return 0;
}
