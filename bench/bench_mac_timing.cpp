// Does comparing a confirmation MAC leak where the first difference lies?
//
// A dudect-style test (Reparaz, Balasch, Verbauwhede, "Dude, is my code
// constant time?"): many single measurements of two input classes, drawn in
// random order so drift and noise fall on both alike, then Welch's t-test on
// the raw samples and on samples cropped at several upper percentiles. Class
// A differs from the expected MAC in its first character, class B in its
// last. |t| above 10 is a clear leak; the comparison under test must stay
// below 4.5, and the plain memcmp control (which stops at the first
// difference) must be caught, or the test could not see a leak at all.
//
// Besides that verdict, ordinary Google Benchmark timings of both classes.

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "approval/confirmation_mac.h"
#include "protocol/text.h"

namespace {

using kelvra::compute_confirmation_mac;
using kelvra::constant_time_equal;

struct Inputs {
    std::string expected;
    std::string first_differs;
    std::string last_differs;
};

Inputs make_inputs() {
    const std::string secret(64, 'a');
    auto mac = compute_confirmation_mac(secret, "approval-00112233445566778899aabbccddeeff");
    Inputs in;
    in.expected = mac.value_or(std::string(64, '0'));
    in.first_differs = in.expected;
    in.first_differs.front() = in.first_differs.front() == '0' ? '1' : '0';
    in.last_differs = in.expected;
    in.last_differs.back() = in.last_differs.back() == '0' ? '1' : '0';
    return in;
}

// What a careless implementation would do.
__attribute__((noinline)) bool plain_memcmp_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

__attribute__((noinline)) bool checked_equal(const std::string& a, const std::string& b) {
    return constant_time_equal(a, b);
}

using Compare = bool (*)(const std::string&, const std::string&);

struct Welch {
    double n[2] = {0, 0};
    double mean[2] = {0, 0};
    double m2[2] = {0, 0};
    void push(int cls, double x) {
        n[cls] += 1;
        const double delta = x - mean[cls];
        mean[cls] += delta / n[cls];
        m2[cls] += delta * (x - mean[cls]);
    }
    double t() const {
        if (n[0] < 2 || n[1] < 2) return 0;
        const double v0 = m2[0] / (n[0] - 1);
        const double v1 = m2[1] / (n[1] - 1);
        const double se = std::sqrt(v0 / n[0] + v1 / n[1]);
        return se == 0 ? 0 : (mean[0] - mean[1]) / se;
    }
};

struct DudectResult {
    double max_abs_t = 0;
    double mean_cycles[2] = {0, 0};
};

// One measurement times `kBatch` calls, which lifts a difference of a few
// cycles above the resolution of the time-stamp counter.
constexpr int kBatch = 8;

DudectResult run_dudect(Compare compare, const Inputs& in, std::size_t measurements,
                        std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<int> classes(measurements);
    for (auto& c : classes) c = static_cast<int>(rng() & 1);
    std::vector<double> samples(measurements);
    const std::string* candidates[2] = {&in.first_differs, &in.last_differs};
    bool sink = false;
    // Both classes are measured in the same buffer, so that only the
    // position of the difference, not the address of the input, varies.
    std::string given(in.expected.size(), '\0');
    for (std::size_t i = 0; i < measurements; ++i) {
        std::memcpy(given.data(), candidates[classes[i]]->data(), given.size());
        benchmark::ClobberMemory();
        unsigned aux = 0;
        const std::uint64_t start = __rdtscp(&aux);
        for (int k = 0; k < kBatch; ++k) {
            sink ^= compare(in.expected, given);
            benchmark::DoNotOptimize(sink);
        }
        const std::uint64_t end = __rdtscp(&aux);
        samples[i] = static_cast<double>(end - start);
    }
    benchmark::DoNotOptimize(sink);

    // Drop the first tenth (warm-up), then test the raw samples and several
    // upper crops, since long tails from preemption hide small shifts.
    const std::size_t skip = measurements / 10;
    std::vector<double> sorted(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> thresholds = {std::numeric_limits<double>::infinity()};
    for (int p = 1; p <= 9; ++p) {
        const double q = 1.0 - std::pow(0.5, 10.0 * p / 9.0);
        thresholds.push_back(
            sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))]);
    }
    DudectResult result;
    Welch raw;
    for (double threshold : thresholds) {
        Welch w;
        for (std::size_t i = skip; i < measurements; ++i) {
            if (samples[i] <= threshold) w.push(classes[i], samples[i]);
        }
        if (threshold == std::numeric_limits<double>::infinity()) raw = w;
        result.max_abs_t = std::max(result.max_abs_t, std::fabs(w.t()));
    }
    result.mean_cycles[0] = raw.mean[0] / kBatch;
    result.mean_cycles[1] = raw.mean[1] / kBatch;
    return result;
}

constexpr std::size_t kMeasurements = 2'000'000;
constexpr double kLeakThreshold = 4.5;

DudectResult g_checked;
DudectResult g_control;

void BM_DudectConstantTimeEqual(benchmark::State& state) {
    const Inputs in = make_inputs();
    for (auto _ : state) g_checked = run_dudect(checked_equal, in, kMeasurements, 1);
    state.counters["max_abs_t"] = g_checked.max_abs_t;
    state.counters["cycles_first_differs"] = g_checked.mean_cycles[0];
    state.counters["cycles_last_differs"] = g_checked.mean_cycles[1];
}
BENCHMARK(BM_DudectConstantTimeEqual)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DudectPlainMemcmpControl(benchmark::State& state) {
    const Inputs in = make_inputs();
    for (auto _ : state) g_control = run_dudect(plain_memcmp_equal, in, kMeasurements, 2);
    state.counters["max_abs_t"] = g_control.max_abs_t;
    state.counters["cycles_first_differs"] = g_control.mean_cycles[0];
    state.counters["cycles_last_differs"] = g_control.mean_cycles[1];
}
BENCHMARK(BM_DudectPlainMemcmpControl)->Iterations(1)->Unit(benchmark::kMillisecond);

template <bool kLast>
void BM_ConstantTimeEqual(benchmark::State& state) {
    const Inputs in = make_inputs();
    const std::string& given = kLast ? in.last_differs : in.first_differs;
    for (auto _ : state) benchmark::DoNotOptimize(checked_equal(in.expected, given));
}
BENCHMARK(BM_ConstantTimeEqual<false>)->Name("BM_ConstantTimeEqual/first_differs");
BENCHMARK(BM_ConstantTimeEqual<true>)->Name("BM_ConstantTimeEqual/last_differs");

template <bool kLast>
void BM_PlainMemcmp(benchmark::State& state) {
    const Inputs in = make_inputs();
    const std::string& given = kLast ? in.last_differs : in.first_differs;
    for (auto _ : state) benchmark::DoNotOptimize(plain_memcmp_equal(in.expected, given));
}
BENCHMARK(BM_PlainMemcmp<false>)->Name("BM_PlainMemcmp/first_differs");
BENCHMARK(BM_PlainMemcmp<true>)->Name("BM_PlainMemcmp/last_differs");

void BM_ComputeConfirmationMac(benchmark::State& state) {
    const std::string secret(64, 'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            compute_confirmation_mac(secret, "approval-00112233445566778899aabbccddeeff"));
    }
}
BENCHMARK(BM_ComputeConfirmationMac);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_checked.max_abs_t == 0 && g_control.max_abs_t == 0)
        return 0;  // a filter skipped the test
    if (ran == 0) return 0;
    const bool checked_ok = g_checked.max_abs_t < kLeakThreshold;
    const bool control_caught = g_control.max_abs_t >= kLeakThreshold;
    std::printf(
        "MAC comparison timing: constant_time_equal max|t| = %.2f (%s), plain memcmp control "
        "max|t| = %.2f (%s)\n",
        g_checked.max_abs_t, checked_ok ? "no leak found" : "LEAK", g_control.max_abs_t,
        control_caught ? "leak detected, as it must be" : "NOT DETECTED: test too weak");
    return checked_ok && control_caught ? 0 : 1;
}
