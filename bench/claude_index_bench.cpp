// Listing every Claude chat of a computer with 100 project folders of 50
// transcripts each (about 10 KB apiece), written at run time under /var/tmp.
// Each figure is a ratio to a baseline measured in the same iteration
// ("ratio" counter; min, median and max over the repetitions):
// - warm: a listing with the per-file caches filled, against
//   `find <projects> -name '*.jsonl' -printf '%s\n'` (a stat of each file);
// - cold: a listing after every transcript changed (every cached head, title
//   and folder is stale), against the same `find`, and against reading the
//   heads and custom titles of the chats it lists ("ratio_reads").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "claude/head.h"
#include "claude/index.h"
#include "claude_tree_gen.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace claude = tovix::claude;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kTranscripts = 50;

tovix::bench::ClaudeTree& corpus() {
  static tovix::bench::ClaudeTree c("tovix-bench-index", kFolders, kTranscripts);
  return c;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double find_seconds(const fs::path& projects) {
  return tovix::bench::find_stat_seconds(projects, corpus().files.size());
}

void add_statistics(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(10)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void BM_WarmScan(benchmark::State& state) {
  auto& c = corpus();
  std::size_t listed = claude::list_claude_chats().size();
  double ratio = 0;
  for (auto _ : state) {
    const double base = find_seconds(c.projects);
    const auto start = Clock::now();
    listed = claude::list_claude_chats().size();
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    ratio += seconds / base;
  }
  state.counters["ratio"] = ratio / static_cast<double>(state.iterations());
  state.counters["chats"] = static_cast<double>(listed);
}
BENCHMARK(BM_WarmScan)->Apply(add_statistics);

void BM_ColdScan(benchmark::State& state) {
  auto& c = corpus();
  double ratio = 0;
  double ratio_reads = 0;
  for (auto _ : state) {
    c.touch();
    const double base = find_seconds(c.projects);
    const auto start = Clock::now();
    const auto chats = claude::list_claude_chats();
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    // What the listing can't avoid: the heads and titles of the chats it lists.
    const auto reads_start = Clock::now();
    for (const auto& chat : chats) {
      benchmark::DoNotOptimize(claude::read_transcript_head(chat.store_path));
      benchmark::DoNotOptimize(claude::read_custom_title(chat.store_path));
    }
    const double reads = seconds_since(reads_start);
    ratio += seconds / base;
    ratio_reads += seconds / reads;
  }
  state.counters["ratio"] = ratio / static_cast<double>(state.iterations());
  state.counters["ratio_reads"] = ratio_reads / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ColdScan)->Apply(add_statistics);

}  // namespace
