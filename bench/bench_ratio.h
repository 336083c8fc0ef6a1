#pragma once
// Measuring against an anchor in the same run: interleaved pairs (the work,
// then its anchor, again and again), the median of the per-pair ratios, and
// the one line `make bench` gathers into its table:
//   bench-row<TAB>work<TAB>anchor<TAB>goal<TAB>ratio<TAB>PASS|FAIL
// (a row shown for information only has the goal "-" and the verdict INFO).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kelvra::bench {

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Seconds one call of `f` takes.
inline double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `pairs` times: one measurement of the work, one of the anchor (the order
// alternates, so neither always runs warm). Each callback answers its figure
// (a time or a rate); answers the median of work/anchor.
inline double interleaved_ratio(int pairs, const std::function<double()>& work,
                                const std::function<double()>& anchor) {
    std::vector<double> ratios;
    for (int i = 0; i < pairs; ++i) {
        double w = 0, a = 0;
        if (i % 2 == 0) {
            w = work();
            a = anchor();
        } else {
            a = anchor();
            w = work();
        }
        if (a > 0) ratios.push_back(w / a);
    }
    return median(ratios);
}

// "<= 1.3x": the ratio must not exceed the limit; ">= 0.7x": must reach it.
inline void print_row(const std::string& work, const std::string& anchor, bool at_most,
                      double limit, double ratio) {
    const bool pass = at_most ? ratio <= limit : ratio >= limit;
    std::printf("bench-row\t%s\t%s\t%s %.1fx\t%.2fx\t%s\n", work.c_str(), anchor.c_str(),
                at_most ? "<=" : ">=", limit, ratio, pass ? "PASS" : "FAIL");
    std::fflush(stdout);
}

// A ratio shown beside the goal rows without a goal of its own: its anchor
// does less work, so the figure only tells what that extra work costs.
inline void print_info_row(const std::string& work, const std::string& anchor, double ratio) {
    std::printf("bench-row\t%s\t%s\t-\t%.2fx\tINFO\n", work.c_str(), anchor.c_str(), ratio);
    std::fflush(stdout);
}

}  // namespace kelvra::bench
