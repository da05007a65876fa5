// The phone's project list over 100 project folders of 50 Claude Code
// transcripts each (bench/claude_tree_gen.h), written under /var/tmp:
//   Cold       no index yet: a scan of all agents, the snapshot, the full answer
//   Warm       the index went stale (as it does 2 s after its scan): a rescan,
//              the snapshot, and the answer to a phone that holds the list
//   Unchanged  a fresh index: the cached snapshot and the "unchanged" answer
// Each figure is also given as a ratio to a `find` stat pass over the same
// transcripts in the same iteration ("ratio" counter).
//
// The chats come from the Claude agent when it lists this configuration
// folder; without a Claude listing in the build, a bench agent lists the tree
// with one directory read per folder and one stat per transcript (the least any
// listing does), so the figures show the index's own cost on top of that.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/builtin.h"
#include "claude_tree_gen.h"
#include "hub/index.h"
#include "hub/list.h"
#include "hub/snapshot.h"
#include "json/value.h"
#include "platform/process.h"
#include "runner/command.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kPerFolder = 50;

// Lists the generated tree as a minimal listing would.
class TreeLister final : public tovix::agents::BuiltinAgent {
 public:
  explicit TreeLister(fs::path projects) : projects_(std::move(projects)) {}
  std::string id() const override { return "bench"; }
  std::string name() const override { return "Bench"; }
  tovix::i18n::Text app_text() const override { return tovix::i18n::Text::from("Bench"); }
  std::string short_name() const override { return "Bench"; }
  std::vector<std::string> capabilities() const override { return {}; }
  std::optional<std::string> version() const override { return "1"; }
  tovix::json::Value sign_in_fields() const override { return tovix::json::Value::object(); }
  std::optional<tovix::json::Value> status_json() const override { return std::nullopt; }
  tovix::agents::AgentStatus status() const override {
    return {tovix::agents::AgentState::ready, std::nullopt, std::nullopt};
  }
  std::string setup_url() const override { return {}; }
  bool has_app_chats() const override { return false; }
  bool listed_when_missing() const override { return false; }
  std::chrono::seconds idle_timeout() const override { return std::chrono::seconds(60); }
  bool skip_elsewhere_watch() const override { return false; }
  std::optional<std::string> holder_app(std::string_view) const override { return std::nullopt; }
  std::string mode_name(int) const override { return "default"; }
  std::optional<tovix::i18n::Text> mode_warning(std::string_view) const override { return std::nullopt; }
  std::optional<tovix::i18n::Text> rename_blocker(const tovix::hub::ChatSummary&) const override {
    return std::nullopt;
  }

  std::vector<tovix::hub::ChatSummary> list_chats() const override {
    std::vector<tovix::hub::ChatSummary> chats;
    std::error_code error;
    for (const auto& folder : fs::directory_iterator(projects_, error)) {
      for (const auto& file : fs::directory_iterator(folder.path(), error)) {
        struct stat st {};
        if (::stat(file.path().c_str(), &st) != 0) continue;
        tovix::hub::ChatSummary chat;
        chat.id = file.path().stem().string();
        chat.agent = "bench";
        chat.project_path = folder.path().filename().string();
        chat.title = chat.id;
        chat.last_activity_at = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        chat.store_path = file.path().string();
        chat.source = "terminal";
        chats.push_back(std::move(chat));
      }
    }
    return chats;
  }

 private:
  fs::path projects_;
};

struct Corpus {
  fs::path dir;
  tovix::bench::ClaudeTree tree;
  bool claude_lists = false;

  Corpus() {
    dir = fs::path("/var/tmp") / ("tovix-bench-hub-" + std::to_string(::getpid()));
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOVIX_HOME", (dir / "state").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    tree = tovix::bench::write_claude_tree(home / ".claude", home.string(), kFolders, kPerFolder);
    claude_lists = !tovix::agents::agent_by_id("claude")->list_chats().empty();
    if (!claude_lists) tovix::agents::set_extra_agents({std::make_shared<TreeLister>(tree.projects)});
    std::fprintf(stderr, "%d transcripts in %d folders, listed by %s\n", tree.transcripts, kFolders,
                 claude_lists ? "the Claude agent" : "the bench lister");
  }
  ~Corpus() {
    tovix::agents::set_extra_agents({});
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// The baseline: `find` stats every transcript (its output read to the end).
double find_seconds(const fs::path& projects) {
  const auto start = Clock::now();
  tovix::platform::Command cmd("find");
  cmd.arg(projects.string()).args({"-type", "f", "-printf", "%T@\n"});
  auto out = tovix::runner::run_with_time_limit(std::move(cmd), std::chrono::seconds(60));
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One list_projects as the phone's request handler answers it: the snapshot,
// the answer, and its text.
std::string list_projects(const std::optional<std::string>& etag, std::size_t& chats) {
  auto snapshot = tovix::hub::build_hub_snapshot(false);
  if (!snapshot) return {};
  chats = 0;
  for (const auto& project : snapshot->projects) chats += project.chats.size();
  auto answer = tovix::hub::chat_list_changes(*snapshot, etag, true);
  benchmark::DoNotOptimize(tovix::json::write(answer));
  return snapshot->etag;
}

enum class Mode { cold, warm, unchanged };

void run(benchmark::State& state, Mode mode) {
  Corpus& c = corpus();
  std::size_t chats = 0;
  std::string etag = list_projects(std::nullopt, chats);
  if (etag.empty() || chats != static_cast<std::size_t>(c.tree.transcripts)) {
    state.SkipWithError("the list doesn't hold every transcript");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    if (mode == Mode::cold) tovix::hub::store_hub_index(nullptr);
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
    baseline += find_seconds(c.tree.projects);
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["find_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

void BM_ListProjectsCold(benchmark::State& state) { run(state, Mode::cold); }
void BM_ListProjectsWarm(benchmark::State& state) { run(state, Mode::warm); }
void BM_ListProjectsUnchanged(benchmark::State& state) { run(state, Mode::unchanged); }

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Repetitions with their spread; `iterations` per repetition.
void spread(benchmark::internal::Benchmark* b, int iterations) {
  b->UseManualTime()
      ->Iterations(iterations)
      ->Repetitions(7)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of);
}

BENCHMARK(BM_ListProjectsCold)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ListProjectsWarm)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ListProjectsUnchanged)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { spread(b, 20); });

}  // namespace
