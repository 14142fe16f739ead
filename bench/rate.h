// One unit convention for every rate kovran-bench prints: GB/s means 10^9 bytes a second,
// in Google Benchmark's own counters as in the summary.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kovran_bench {

// Google Benchmark's SetBytesProcessed counts in powers of 1024 (its "G/s" is GiB/s); this
// keeps the counter's name and counts in powers of 1000.
inline void set_bytes_processed(benchmark::State& state, int64_t bytes) {
    state.counters["bytes_per_second"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// The fastest and the slowest repetition, which with the median make the summary's range.
inline double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double slowest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Microseconds, and the range's statistics next to Google Benchmark's mean, median and
// standard deviation.
inline benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b) {
    return b->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest)->ComputeStatistics("max", slowest);
}

}  // namespace kovran_bench
