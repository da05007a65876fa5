// Cursor chats for the phone, over a configuration folder written at run time
// under /var/tmp:
//   ReadChat   the messages of a chat of 5,000 messages (users, answers, tool
//              calls and results) from its store.db; ratio to `sqlite3`
//              selecting the same blobs
//   ListWarm   the chat listing of 1,000 chats in 40 workspace folders, every
//              store's facts cached; ratio to a `find` stat pass over their
//              meta.json files
// Every figure is measured beside its baseline in the same iteration ("ratio").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cursor/index.h"
#include "cursor/messages.h"
#include "spread.h"
#include "support/cursor_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tovix::bench::command_seconds;
using tovix::bench::spread;

constexpr int kMessages = 5000;
constexpr int kWorkspaces = 40;
constexpr int kChatsPerWorkspace = 25;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A folder of its own under /var/tmp (the listing leaves temporary folders
// out), removed at exit.
struct Corpus {
  fs::path root;
  fs::path chat_store;
  fs::path config;
  Corpus() {
    root = fs::path("/var/tmp") / ("tovix-cursor-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    config = root / "cursor";
    ::setenv("CURSOR_CONFIG_DIR", config.c_str(), 1);
    ::setenv("TOVIX_HOME", (root / "tovix").c_str(), 1);
    fs::create_directories(root / "tovix");

    // A long chat: turns of a query, an answer, two tool calls and their results.
    std::vector<json> messages;
    for (int turn = 0; messages.size() < kMessages; ++turn) {
      messages.push_back(tovix::test::cursor_user("Step " + std::to_string(turn) + ": " + std::string(300, 'q'),
                                                  "Tuesday, Jan 6, 2026, 3:04 PM (UTC+1)"));
      messages.push_back(tovix::test::cursor_assistant("Looking at it. " + std::string(600, 'a')));
      for (int c = 0; c < 2; ++c) {
        const std::string id = "call-" + std::to_string(turn) + "-" + std::to_string(c);
        messages.push_back(tovix::test::cursor_tool_call(id, "Shell", {{"command", "make step" + std::to_string(c)}}));
        messages.push_back(tovix::test::cursor_tool_result(id, std::string(1500, 'o')));
      }
    }
    messages.resize(kMessages);
    chat_store = root / "long" / "store.db";
    tovix::test::write_cursor_store(chat_store, json::object(), messages);

    for (int w = 0; w < kWorkspaces; ++w) {
      const fs::path folder = root / "work" / ("project-" + std::to_string(w));
      fs::create_directories(folder);
      for (int c = 0; c < kChatsPerWorkspace; ++c) {
        const std::string id = fmt::format("{:08}-0000-4000-8000-{:012}", w, c);
        tovix::test::write_cursor_chat(config, folder.string(), id,
                                       {{"title", "Chat " + id}, {"updatedAtMs", 1'767'700'000'000 + c}},
                                       std::vector<json>{tovix::test::cursor_user("hello")},
                                       {{"lastUsedModel", "default"}});
      }
    }
  }
  ~Corpus() { fs::remove_all(root); }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// Times `ours` (false: skip the benchmark with `failure`) beside the shell
// command `baseline` in every iteration; "ratio" is ours over the baseline.
template <class Ours>
void against(benchmark::State& state, Ours ours_run, const std::string& baseline_command, const char* failure,
             const char* baseline_name) {
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool ok = ours_run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError(failure);
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += command_seconds(baseline_command);
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters[baseline_name] = baseline * 1e3 / static_cast<double>(state.iterations());
}

void BM_ReadChat(benchmark::State& state) {
  auto& c = corpus();
  const auto read = [&] {
    auto history = tovix::cursor::read_cursor_messages(c.chat_store);
    benchmark::DoNotOptimize(history);
    return history && !history->messages.empty();
  };
  against(state, read, "sqlite3 " + quoted(c.chat_store) + " 'SELECT data FROM blobs'", "the chat wasn't read",
          "sqlite3_ms");
}

void BM_ListWarm(benchmark::State& state) {
  auto& c = corpus();
  constexpr auto kAll = static_cast<std::size_t>(kWorkspaces * kChatsPerWorkspace);
  const auto list = [] {
    auto chats = tovix::cursor::list_cursor_chats();
    benchmark::DoNotOptimize(chats);
    return chats.size() == kAll;
  };
  list();  // fills the facts cache
  against(state, list, "find " + quoted(c.config / "chats") + " -name meta.json -printf '%T@\\n'",
          "the chats weren't listed", "find_ms");
}

}  // namespace

BENCHMARK(BM_ReadChat)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ListWarm)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 10); });
