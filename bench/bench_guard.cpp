// Guard evaluations per second against 256 grants with deep paths, beside
// the cost of one realpath(3) of the same path. An evaluation validates the
// grant afresh (root and every scope are canonicalized) and resolves the
// requested path, so its cost is a small multiple of realpath's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard/guard_evaluation.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr int kGrants = 256;
constexpr int kDepth = 16;

struct Fixture {
    std::string base;
    std::vector<kelvra::WorkspaceGrant> grants;
    std::vector<std::string> deep_files;  // absolute, one per grant

    Fixture() {
        std::string pattern = fs::temp_directory_path().string() + "/kelvra-bench-guard-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        base = fs::canonical(pattern).string();
        std::string deep;
        for (int d = 0; d < kDepth; ++d) deep += "/level" + std::to_string(d);
        for (int i = 0; i < kGrants; ++i) {
            const std::string root = base + "/ws" + std::to_string(i);
            fs::create_directories(root + "/src" + deep);
            fs::create_directories(root + "/docs");
            fs::create_directories(root + "/src/secret");
            std::ofstream(root + "/src" + deep + "/file.cpp") << "x";
            kelvra::WorkspaceGrant g;
            g.grantId = "grant-" + std::to_string(i);
            g.root = root;
            g.readablePaths = {"src", "docs", "src/level0/level1"};
            g.writablePaths = {"src/level0", "out/build"};
            g.protectedPaths = {"src/secret", "docs/private"};
            g.protectedBranches = {"main", "release"};
            g.allowedCapabilities = {"repository.read", "repository.write"};
            grants.push_back(g);
            deep_files.push_back(root + "/src" + deep + "/file.cpp");
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double realpath_ns(const std::string& path) {
    constexpr int kRounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        benchmark::DoNotOptimize(resolved);
        ::free(resolved);
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / kRounds;
}

void run(benchmark::State& state, const std::string& operation, bool absolute) {
    auto& f = fixture();
    std::vector<kelvra::GuardEvaluationRequest> requests;
    for (int i = 0; i < kGrants; ++i) {
        kelvra::GuardEvaluationRequest r;
        r.operation = operation;
        r.capability = "repository.write";
        r.checkpointPresent = true;
        r.requestedPath =
            absolute ? f.deep_files[i] : f.deep_files[i].substr(f.grants[i].root.size() + 1);
        r.workspace = f.grants[i];
        requests.push_back(std::move(r));
    }
    const double one_realpath = realpath_ns(f.deep_files[0]);
    std::size_t i = 0;
    std::size_t admitted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto d = kelvra::evaluate_guard_request(requests[i], kNow);
        admitted += d.admitted ? 1 : 0;
        benchmark::DoNotOptimize(d);
        i = (i + 1) % requests.size();
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    if (admitted != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not admitted");
    const double eval_ns = spent.count() / static_cast<double>(state.iterations());
    state.counters["evals_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["realpath_ns"] = one_realpath;
    state.counters["eval_ns"] = eval_ns;
    state.counters["eval_per_realpath"] = eval_ns / one_realpath;
}

void BM_GuardReadDeepRelative(benchmark::State& state) {
    run(state, "read", false);
}
void BM_GuardEditDeepAbsolute(benchmark::State& state) {
    run(state, "source_edit", true);
}

BENCHMARK(BM_GuardReadDeepRelative);
BENCHMARK(BM_GuardEditDeepAbsolute);

}  // namespace

BENCHMARK_MAIN();
