// The figures the Wine benchmarks print: durations in milliseconds and
// percentiles of samples, kept in one place so that every program reports
// them alike.
#ifndef QEL_BENCH_WINE_FIGURES_H
#define QEL_BENCH_WINE_FIGURES_H

#include <stddef.h>

#include <algorithm>
#include <chrono>
#include <vector>

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The sample at `p` percent of the way from the least to the greatest
// (0 without samples).
inline double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1))];
}

#endif  // QEL_BENCH_WINE_FIGURES_H
