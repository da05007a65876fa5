// The phone's diff view of a repository with 5,000 changed files (each of 40
// lines with two of them changed), written at run time under /var/tmp. Each
// figure is also given as a ratio to `git diff --stat` over the same repository
// in the same iteration ("ratio" counter): the diff answer runs about ten git
// commands (three diffs, the untracked listing, status, the last commit, ...)
// and caps what it keeps at 300 files.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/diff.h"
#include "platform/process.h"
#include "runner/command.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 5000;
constexpr int kLines = 40;

bool git(const fs::path& repo, std::initializer_list<std::string_view> args) {
  tovix::platform::Command cmd("git");
  cmd.arg("-C").arg(repo.string()).args(args);
  auto out = tovix::runner::run_with_time_limit(std::move(cmd), std::chrono::seconds(120));
  return out && out->success();
}

void write_files(const fs::path& repo, int changed_line) {
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream out(repo / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt"));
    for (int line = 0; line < kLines; ++line) {
      if (line == changed_line || line == changed_line + 20) {
        out << "changed line " << line << " of file " << i << "\n";
      } else {
        out << "line " << line << " of file " << i << ", the same before and after\n";
      }
    }
  }
}

struct Corpus {
  fs::path dir;
  fs::path repo;
  bool ready = false;

  Corpus() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
    dir = fs::path("/var/tmp") / ("tovix-bench-git-" + std::to_string(::getpid()));
    repo = dir / "repo";
    for (int d = 0; d < 50; ++d) fs::create_directories(repo / ("d" + std::to_string(d)));
    write_files(repo, -1);
    ready = git(repo, {"init", "-q", "-b", "main"}) && git(repo, {"add", "-A"}) &&
            git(repo, {"commit", "-q", "-m", "base"});
    write_files(repo, 5);
    std::fprintf(stderr, "repository: %d files changed\n", kFiles);
  }
  ~Corpus() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// The baseline: `git diff --stat`, its output read to the end.
double diff_stat_seconds(const fs::path& repo) {
  const auto start = Clock::now();
  tovix::platform::Command cmd("git");
  cmd.arg("-C").arg(repo.string()).args({"diff", "--stat"});
  auto out = tovix::runner::run_with_time_limit(std::move(cmd), std::chrono::seconds(60));
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DiffOfFiveThousandChanges(benchmark::State& state) {
  Corpus& c = corpus();
  if (!c.ready) {
    state.SkipWithError("the repository could not be made");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto diff = tovix::hub::collect_worktree_diff(c.repo);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!diff || diff->files.size() != tovix::hub::kMaxDiffFiles || diff->more_files != kFiles - 300) {
      state.SkipWithError("the diff failed or was not capped");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += diff_stat_seconds(c.repo);
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["stat_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DiffOfFiveThousandChanges)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace
