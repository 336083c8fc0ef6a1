// Guard evaluation against its reference: the resolution work an
// evaluation has to do (it validates the grant afresh and resolves the
// requested path), done the way the guard does it: the root opened with
// O_PATH by one openat2 call that refuses links, then every scope and the
// target opened with O_PATH beneath it the same way. Measured as
// interleaved pairs of equal batches; the row reports the median of the
// pairs' ratios.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guard/guard_evaluation.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to each evaluation in place of a clock reading, so every batch passes the guard the same
// time.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr int kDepth = 16;
// Odd, so the sorted ratios have one true middle: index 21 / 2 = 10, with ten values on either
// side.
constexpr int kPairs = 21;
constexpr double kGoal = 1.0;

// Owns a temporary tree and deletes it on destruction. Pass it by reference: a copy going out of
// scope would remove the tree under the original.
struct Workspace {
    std::string base;
    std::string root;
    std::string target;  // relative to the root

    Workspace() {
        std::string pattern = fs::temp_directory_path().string() + "/kelvra-bench-guard-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Links in the temporary folder's own path are resolved here, because open_path refuses a
        // link in any component, the root's prefix included.
        base = fs::canonical(pattern).string();
        root = base + "/workspace";
        target = "src";
        for (int d = 0; d < kDepth; ++d) target += "/level" + std::to_string(d);
        // Made before the file name is appended, or file.cpp would itself become a folder.
        fs::create_directories(root + "/" + target);
        target += "/file.cpp";
        std::ofstream(root + "/" + target) << "x";
        // Scopes use d1 to d255, so 256 is the largest scope count this tree can serve.
        for (int i = 0; i < 256; ++i) {
            fs::create_directories(root + "/areas/group/d" + std::to_string(i));
        }
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

// The first scope is "src", which holds the target; the others only add paths to resolve. With 256
// scopes that is "src" plus d1 to d255.
kelvra::GuardEvaluationRequest make_request(const Workspace& w, int scopes) {
    kelvra::WorkspaceGrant grant;
    grant.grantId = "bench";
    grant.root = w.root;
    grant.readablePaths = {"src"};
    for (int i = 1; i < scopes; ++i) {
        grant.readablePaths.push_back("areas/group/d" + std::to_string(i));
    }
    grant.allowedCapabilities = {"repository.read"};
    kelvra::GuardEvaluationRequest request;
    request.operation = "read";
    request.capability = "repository.read";
    request.requestedPath = w.target;
    request.workspace = grant;
    return request;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_evaluations(const kelvra::GuardEvaluationRequest& request, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto decision = kelvra::evaluate_guard_request(request, kNow, kelvra::default_env());
        // A refusal ends the run, since it could return before doing the work being timed.
        if (!decision.admitted) {
            std::fprintf(stderr, "not admitted: %s\n", decision.reason.c_str());
            std::exit(1);
        }
    }
    return seconds_since(start);
}

int open_path(int base, const std::string& path) {
    // Zeroed because the kernel rejects openat2 calls with stray values in unused fields.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how));
}

// The root, then every path below it.
double run_resolutions(const std::string& root, const std::vector<std::string>& below, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // Reopened on each pass, as an evaluation starts from the root each time; the paths below
        // resolve relative to this descriptor.
        const int fd = open_path(AT_FDCWD, root);
        if (fd < 0) std::exit(1);
        for (const auto& path : below) {
            const int opened = open_path(fd, path);
            if (opened < 0) std::exit(1);
            ::close(opened);
        }
        ::close(fd);
    }
    return seconds_since(start);
}

void measure(const Workspace& w, int scopes, const char* work) {
    const auto request = make_request(w, scopes);
    // One scope gives two paths here, so three opens with the root; 256 scopes give 258.
    std::vector<std::string> below = request.workspace->readablePaths;
    below.push_back(w.target);

    // Batches of about 20 ms of the reference.
    int count = 1;
    while (run_resolutions(w.root, below, count) < 0.02) count *= 2;
    (void)run_evaluations(request, count);  // warm the caches both use

    std::vector<double> ratios;
    double eval_total = 0;
    double anchor_total = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        double eval = 0;
        double anchor = 0;
        // Alternating the order keeps either side from always running on caches the other has just
        // warmed.
        if (pair % 2 == 0) {
            eval = run_evaluations(request, count);
            anchor = run_resolutions(w.root, below, count);
        } else {
            anchor = run_resolutions(w.root, below, count);
            eval = run_evaluations(request, count);
        }
        // Both halves of a pair run close together, so slow drift in machine speed largely cancels
        // in their ratio.
        ratios.push_back(eval / anchor);
        eval_total += eval;
        anchor_total += anchor;
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    const double runs = static_cast<double>(count) * kPairs;
    // These figures are means over all runs, so their quotient can differ from the median ratio in
    // the row.
    std::printf("%s: %.1f us per evaluation, %.1f us for its %zu O_PATH resolutions\n", work,
                eval_total / runs * 1e6, anchor_total / runs * 1e6, below.size() + 1);
    // The verdict uses the unrounded median: 1.004 prints as 1.00x and still fails.
    std::printf(
        "bench-row\t%s\tO_PATH openat2 of root, scopes and target (no links)\t<= "
        "%.0fx\t%.2fx\t%s\n",
        work, kGoal, median, median <= kGoal ? "PASS" : "FAIL");
    std::fflush(stdout);
}

}  // namespace

// A FAIL shows only in the printed row; the exit status stays 0.
int main() {
    const Workspace workspace;
    measure(workspace, 1, "guard evaluation, 1 scope");
    measure(workspace, 256, "guard evaluation, 256 scopes");
    return 0;
}
