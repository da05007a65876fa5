// Benchmarks that compare a figure with a baseline measured in the same run:
// every selected benchmark runs once per round (so the machine's load hits a
// figure and its baseline alike), the ratio is taken within each round, and
// the table gives min / median / max over the rounds.
//
// A bench program registers its benchmarks as usual, lists its comparisons
// and calls run_rounds() from main(); "--rounds=N" (default 5) sets the
// number of rounds, every other flag goes to Google Benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::bench {

// One row of the table: the figure of benchmark `now` against that of
// `baseline` (names as Google Benchmark prints them, without "/real_time").
struct Comparison {
  std::string what;
  std::string now;
  std::string baseline;
  // Throughput (bytes per second, higher is better) or time per iteration.
  bool throughput = false;
  std::string goal;  // e.g. "<= 5x"
};

// Keeps each benchmark's figure of every round, and prints the runs as the
// console reporter does.
class RoundRecorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The name as registered: without the options Google Benchmark appends.
      std::string name = r.benchmark_name();
      for (const char* option : {"/min_time:", "/real_time"})
        if (auto at = name.find(option); at != std::string::npos) name.erase(at);
      double seconds = r.iterations ? r.real_accumulated_time / static_cast<double>(r.iterations) : 0;
      seconds_[name].push_back(seconds);
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end())
        rate_[name].push_back(it->second.value);
    }
  }
  const std::vector<double>* figures(const std::string& name, bool throughput) const {
    const auto& m = throughput ? rate_ : seconds_;
    auto it = m.find(name);
    return it == m.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::vector<double>> seconds_, rate_;
};

inline std::string show(double v, bool throughput) {
  if (throughput) return fmt::format("{:.0f} MB/s", v / 1e6);
  if (v >= 1e-3) return fmt::format("{:.3g} ms", v * 1e3);
  return fmt::format("{:.3g} µs", v * 1e6);
}

inline std::string min_med_max(std::vector<double> v, auto fmt_one) {
  std::sort(v.begin(), v.end());
  return fmt::format("{} / {} / {}", fmt_one(v.front()), fmt_one(v[v.size() / 2]), fmt_one(v.back()));
}

inline void print_table(const RoundRecorder& rec, const std::vector<Comparison>& rows, int rounds) {
  fmt::print("\nOver {} rounds (min / median / max; each ratio within its own round):\n\n", rounds);
  fmt::print("| what | now | baseline | ratio | goal |\n|---|---|---|---|---|\n");
  for (const auto& row : rows) {
    const auto* now = rec.figures(row.now, row.throughput);
    const auto* base = rec.figures(row.baseline, row.throughput);
    if (!now || !base || now->size() != base->size() || now->empty()) {
      fmt::print("| {} | (not measured) | | | {} |\n", row.what, row.goal);
      continue;
    }
    std::vector<double> ratio;
    for (size_t i = 0; i < now->size(); ++i) ratio.push_back((*now)[i] / (*base)[i]);
    auto f = [&](double v) { return show(v, row.throughput); };
    auto r = [](double v) { return fmt::format("{:.3g}×", v); };
    fmt::print("| {} | {} | {} | {} | {} |\n", row.what, min_med_max(*now, f), min_med_max(*base, f),
               min_med_max(ratio, r), row.goal);
  }
}

// Runs the registered benchmarks `--rounds` times and prints the table.
inline int run_rounds(int argc, char** argv, const std::vector<Comparison>& rows) {
  int rounds = 5;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  RoundRecorder rec;
  for (int i = 0; i < rounds; ++i) {
    fmt::print("== round {} of {}\n", i + 1, rounds);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks(&rec);
  }
  print_table(rec, rows, rounds);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tovix::bench
