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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "claude/head.h"
#include "claude/index.h"
#include "claude/paths.h"
#include "json/value.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace claude = tovix::claude;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kTranscripts = 50;
constexpr int kTurns = 12;

std::string filler(int n, int seed) {
  static constexpr char kWords[][9] = {"the", "build", "fails", "when", "tests", "run", "in", "parallel", "fix", "it"};
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += kWords[(seed + i * 7) % 10];
    text += ' ';
  }
  return text;
}

// One transcript of a chat in `cwd`: a prompt and replies, about 10 KB.
std::string transcript_text(const std::string& cwd, const std::string& id, int seed) {
  using tovix::json::Value;
  std::string out;
  std::string parent;
  for (int t = 0; t < kTurns; ++t) {
    const std::string u = id + "-u" + std::to_string(t);
    const std::string a = id + "-a" + std::to_string(t);
    Value user{{"type", "user"}, {"uuid", u}, {"sessionId", id}, {"cwd", cwd}, {"entrypoint", "cli"},
               {"timestamp", "2025-03-01T10:00:00Z"},
               {"message", {{"role", "user"}, {"content", "prompt " + std::to_string(t) + ": " + filler(30, seed)}}}};
    user["parentUuid"] = parent.empty() ? Value(nullptr) : Value(parent);
    Value assistant{{"type", "assistant"}, {"uuid", a}, {"parentUuid", u}, {"sessionId", id}, {"cwd", cwd},
                    {"message", {{"role", "assistant"}, {"model", "claude-test"},
                                 {"content", Value::array({Value{{"type", "text"}, {"text", filler(90, seed + t)}}})}}}};
    out += tovix::json::write(user) + "\n" + tovix::json::write(assistant) + "\n";
    parent = a;
  }
  return out;
}

struct Corpus {
  fs::path root;
  fs::path projects;
  std::vector<fs::path> files;
  int touches = 0;

  Corpus() {
    root = fs::path("/var/tmp") / ("tovix-bench-index-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    projects = home / ".claude/projects";
    fs::create_directories(root / "tovix");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOVIX_HOME", (root / "tovix").c_str(), 1);
    for (int f = 0; f < kFolders; ++f) {
      const fs::path work = root / "work" / ("project-" + std::to_string(f));
      fs::create_directories(work);
      const fs::path folder = projects / claude::project_dir_name(work.string());
      fs::create_directories(folder);
      for (int t = 0; t < kTranscripts; ++t) {
        const std::string id = "chat-" + std::to_string(f) + "-" + std::to_string(t);
        const fs::path path = folder / (id + ".jsonl");
        std::FILE* out = std::fopen(path.c_str(), "wb");
        const std::string text = transcript_text(work.string(), id, f * 131 + t);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        files.push_back(path);
      }
    }
    touch();
    std::fprintf(stderr, "corpus: %zu transcripts in %d folders under %s\n", files.size(), kFolders, root.c_str());
  }
  ~Corpus() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // New modification times for every transcript (spread so that the order is
  // stable), so that every cached value is stale.
  void touch() {
    ++touches;
    const std::int64_t base = 1'700'000'000 + touches * 100'000;
    for (std::size_t i = 0; i < files.size(); ++i) {
      timespec times[2] = {{base, 0}, {base + static_cast<std::int64_t>(i), 0}};
      ::utimensat(AT_FDCWD, files[i].c_str(), times, 0);
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: `find` stats every transcript; its output read to the end.
double find_seconds(const fs::path& projects) {
  const std::string command = "find '" + projects.string() + "' -name '*.jsonl' -printf '%s\\n'";
  const auto start = Clock::now();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char buffer[1 << 16];
  std::size_t lines = 0;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  ::pclose(pipe);
  const double seconds = seconds_since(start);
  if (lines != corpus().files.size()) std::fprintf(stderr, "find listed %zu files\n", lines);
  return seconds;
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
