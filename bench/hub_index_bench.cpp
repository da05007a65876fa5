// The phone's project list over a Claude Code configuration of 100 project
// folders of 50 transcripts each (bench/claude_tree_gen.h), listed by the
// Claude agent:
//   Cold       every transcript changed and no index yet: a scan of all
//              agents with the Claude listing's per-file caches stale, the
//              snapshot, the full answer
//   Warm       the index went stale (as it does 2 s after its scan), the files
//              didn't change: a rescan, the snapshot, and the answer to a phone
//              that holds the list
//   Unchanged  a fresh index: the cached snapshot and the "unchanged" answer
// Each figure is also given as a ratio to a `find` stat pass over the same
// transcripts in the same iteration ("ratio" counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "claude_tree_gen.h"
#include "hub/index.h"
#include "list_projects.h"
#include "json/value.h"
#include "spread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kPerFolder = 50;

tovix::bench::ClaudeTree& corpus() {
  static tovix::bench::ClaudeTree c("tovix-bench-hub", kFolders, kPerFolder);
  return c;
}

using tovix::bench::list_projects;

enum class Mode { cold, warm, unchanged };

void run(benchmark::State& state, Mode mode) {
  auto& c = corpus();
  std::size_t chats = 0;
  std::string etag = list_projects(std::nullopt, chats);
  if (etag.empty() || chats == 0) {
    state.SkipWithError("the Claude agent listed no chats");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    if (mode == Mode::cold) {
      c.touch();
      tovix::hub::store_hub_index(nullptr);
    }
    if (mode == Mode::warm) tovix::hub::request_rescan();
    const auto start = Clock::now();
    auto now = list_projects(mode == Mode::cold ? std::nullopt : std::optional<std::string>(etag), chats);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (now.empty()) {
      state.SkipWithError("no snapshot");
      return;
    }
    etag = now;
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += tovix::bench::find_stat_seconds(c.projects, c.files.size());
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["find_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
  state.counters["chats"] = static_cast<double>(chats);
}

void BM_ListProjectsCold(benchmark::State& state) { run(state, Mode::cold); }
void BM_ListProjectsWarm(benchmark::State& state) { run(state, Mode::warm); }
void BM_ListProjectsUnchanged(benchmark::State& state) { run(state, Mode::unchanged); }

using tovix::bench::spread;

BENCHMARK(BM_ListProjectsCold)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ListProjectsWarm)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ListProjectsUnchanged)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { spread(b, 20); });

}  // namespace
