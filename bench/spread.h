// What the benchmarks that time a figure beside a baseline of the same
// iteration share: repetitions reported with their spread, and the time of a
// shell command whose output is read to the end (the baselines: `find`,
// `tail`, `zstd`).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tovix::bench {

inline double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Manual time, `iterations` per repetition, 7 repetitions reported as their
// mean, median, spread, min and max.
inline void spread(benchmark::internal::Benchmark* b, int iterations) {
  b->UseManualTime()
      ->Iterations(iterations)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of);
}

// Seconds that `command` (run by the shell) takes with its output read to the
// end; the byte count comes back through `bytes`.
inline double command_seconds(const std::string& command, std::size_t* bytes = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  static char buffer[1 << 16];
  std::size_t total = 0;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) total += n;
  ::pclose(pipe);
  benchmark::DoNotOptimize(total);
  if (bytes != nullptr) *bytes = total;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `tail -c 8388608` of the file: reading a chat's last 8 MiB.
inline double tail_seconds(const std::string& path) { return command_seconds("tail -c 8388608 '" + path + "'"); }

}  // namespace tovix::bench
