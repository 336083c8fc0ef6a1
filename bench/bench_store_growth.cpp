// How the Core's cost follows what it has stored: "core.status" and a
// one-file "checkpoint.create" on a Core whose checkpoint store holds
// 30,000 files, against the same calls on a Core whose store is empty, both
// real Cores on their own data folders, in interleaved pairs (median of the
// per-pair ratios). Both calls measure the managed storage afresh; the goal
// is that a call costs in proportion to the checkpoints, not to the files
// they hold.
//
// The full store is one checkpoint of 128 files taken through the Core,
// copied under new checkpoint names until 30,000 files are stored (each
// copy holds the same 129 files a real capture leaves).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "approval/confirmation_mac.h"
#include "bench_core_process.h"
#include "bench_ratio.h"
#include "protocol/text.h"
#include "protocol/wire_protocol.h"

namespace {

namespace fs = std::filesystem;
using kelvra::bench::CoreProcess;
using nlohmann::json;

constexpr std::size_t kStoredFiles = 30000;
constexpr int kPairs = 21;

// One request; the result, or nothing (the reason on standard error).
std::optional<json> call(const CoreProcess& core, const std::string& method,
                         const json& params = nullptr) {
    std::string reply;
    if (!CoreProcess::round_trip(core.port(), core.line(method, params), &reply)) {
        std::fprintf(stderr, "%s: no answer\n", method.c_str());
        return std::nullopt;
    }
    auto response = kelvra::parse_core_response(reply.substr(0, reply.find('\n')));
    if (!response || !response->ok) {
        std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.c_str());
        return std::nullopt;
    }
    return response->result.value_or(json());
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Core with an active grant over its own workspace and a task bound to it.
struct Served {
    CoreProcess core;
    std::string workspace;
    std::string store;
    uint64_t revision = 1;  // the task's

    bool prepare() {
        if (!core.ready()) return false;
        const std::string root = core.localappdata() + "/Kelvra-AI";
        store = root + "/managed/checkpoints";
        workspace = core.localappdata() + "/workspace";
        fs::create_directories(workspace + "/src");
        std::ofstream(workspace + "/src/one.txt") << std::string(4096, 'o');
        if (!call(core, "guard.grant.stage",
                  {{"grant",
                    {{"schemaVersion", 1},
                     {"grantId", "g1"},
                     {"root", workspace},
                     {"readablePaths", {"src"}},
                     {"allowedCapabilities", {"repository.read"}}}}})) {
            return false;
        }
        auto challenge =
            call(core, "approval.challenge.create",
                 {{"action", "GRANT_ACTIVATE"}, {"grantId", "g1"}, {"expectedRevision", 1}});
        if (!challenge) return false;
        const std::string id = challenge->value("challengeId", "");
        auto mac = kelvra::compute_confirmation_mac(
            kelvra::trim_unicode(read_text(root + "/secrets/approval-bridge.key")), id);
        if (!mac || !call(core, "approval.challenge.confirm",
                          {{"challengeId", id}, {"confirmationMac", *mac}})) {
            return false;
        }
        return call(core, "task.create",
                    {{"task",
                      {{"taskId", "t1"},
                       {"title", "Growth"},
                       {"objective", "Checkpoints on a growing store"},
                       {"grantId", "g1"},
                       {"grantRevision", 2},
                       {"requestedCapabilities", {"repository.read"}}}}})
            .has_value();
    }

    // A checkpoint of `paths`; answers its identifier.
    std::optional<std::string> checkpoint(const std::vector<std::string>& paths) {
        auto created =
            call(core, "checkpoint.create",
                 {{"taskId", "t1"}, {"expectedTaskRevision", revision}, {"paths", paths}});
        if (!created) return std::nullopt;
        revision = (*created)["task"]["revision"].get<uint64_t>();
        return (*created)["checkpoint"]["checkpointId"].get<std::string>();
    }

    double status_seconds(int count) {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            times.push_back(kelvra::bench::seconds_of([&] {
                if (!call(core, "core.status")) std::exit(1);
            }));
        }
        return kelvra::bench::median(times);
    }

    double create_seconds() {
        return kelvra::bench::seconds_of([&] {
            if (!checkpoint({"src/one.txt"})) std::exit(1);
        });
    }
};

std::size_t files_below(const std::string& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
}

// Fills the store with copies of one real 128-file checkpoint.
bool fill(Served& full) {
    std::vector<std::string> paths;
    for (int i = 0; i < 128; ++i) {
        const std::string name = "src/many/f" + std::to_string(i) + ".txt";
        fs::create_directories(full.workspace + "/src/many");
        std::ofstream(full.workspace + "/" + name) << std::string(512 + i * 8, 'm');
        paths.push_back(name);
    }
    auto first = full.checkpoint(paths);
    if (!first) return false;
    const fs::path model = fs::path(full.store) / *first;
    std::size_t stored = files_below(full.store);
    for (unsigned copy = 0; stored < kStoredFiles; ++copy) {
        char name[64];
        std::snprintf(name, sizeof name, "cp-%032x", copy);
        fs::copy(model, fs::path(full.store) / name, fs::copy_options::recursive);
        stored += 129;
    }
    return true;
}

}  // namespace

int main() {
    Served empty;
    Served full;
    if (!empty.prepare() || !full.prepare() || !fill(full)) {
        std::fprintf(stderr, "bench: cannot prepare the two Cores\n");
        return 1;
    }
    std::printf("stored: %zu files in the full store, %zu in the empty one\n",
                files_below(full.store), files_below(empty.store));
    // The first measurement of the full store walks all of it.
    const double first = full.status_seconds(1);
    std::printf("first core.status on the full store (walks every file): %.2f ms\n", first * 1e3);
    (void)empty.status_seconds(20);
    (void)full.status_seconds(20);

    std::vector<double> full_status, empty_status;
    const double status_ratio = kelvra::bench::interleaved_ratio(
        kPairs,
        [&] {
            full_status.push_back(full.status_seconds(20));
            return full_status.back();
        },
        [&] {
            empty_status.push_back(empty.status_seconds(20));
            return empty_status.back();
        });
    std::vector<double> full_create, empty_create;
    const double create_ratio = kelvra::bench::interleaved_ratio(
        kPairs,
        [&] {
            full_create.push_back(full.create_seconds());
            return full_create.back();
        },
        [&] {
            empty_create.push_back(empty.create_seconds());
            return empty_create.back();
        });
    std::printf("core.status: %.3f ms with %zu stored files, %.3f ms on an empty store\n",
                kelvra::bench::median(full_status) * 1e3, kStoredFiles,
                kelvra::bench::median(empty_status) * 1e3);
    std::printf("checkpoint.create of 1 file: %.2f ms with %zu stored files, %.2f ms empty\n",
                kelvra::bench::median(full_create) * 1e3, kStoredFiles,
                kelvra::bench::median(empty_create) * 1e3);
    kelvra::bench::print_row("core.status, 30,000 stored checkpoint files",
                             "core.status on an empty store (own Core)", true, 2.0, status_ratio);
    kelvra::bench::print_row("checkpoint.create of 1 file, 30,000 stored checkpoint files",
                             "the same create on an empty store (own Core)", true, 2.0,
                             create_ratio);
    return 0;
}
