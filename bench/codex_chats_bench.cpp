// Codex chats for the phone, over files written at run time under /var/tmp:
//   ListWarm        list_projects over 2,000 Codex threads (a state database,
//                   rollouts in day folders) after the index went stale: the
//                   rescan, the snapshot and the answer to a phone that holds
//                   the list; ratio to a `find` stat pass over the rollouts
//   CodexListingAlone  the Codex agent's share of it: its thread listing
//   ListUnchanged   a fresh index: the "unchanged" answer (absolute time too)
//   ColdRead        the messages of a 300 MB rollout, nothing cached; ratio to
//                   `tail -c 8MiB` of the file
//   ZstColdRead     the same chat compressed (.jsonl.zst); ratio to
//                   `zstd -dc | tail -c 8MiB`
//   AfterTenLines   the cached chat after 10 appended lines; ratio to
//                   `tail -c 8MiB` of the file
//   ZstBomb         the messages of an 8 MB .jsonl.zst that inflates to 256
//                   GiB, which a read inflates up to its budget; ratio to
//                   `zstd -dc | tail -c 64MiB` of the 300 MB rollout's twin
// Every figure is measured beside its baseline in the same iteration ("ratio").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codex/history.h"
#include "codex/index.h"
#include "hub/index.h"
#include "list_projects.h"
#include "json/value.h"
#include "model/history.h"
#include "spread.h"
#include "support/codex_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tovix::json::Value;

constexpr int kThreads = 2000;
constexpr std::uint64_t kRolloutBytes = 300'000'000;

using tovix::bench::command_seconds;
using tovix::bench::spread;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

Value record(const std::string& type, Value payload, int second) {
  char at[32];
  std::snprintf(at, sizeof at, "2026-01-02T%02d:%02d:%02d.000Z", second / 3600 % 24, second / 60 % 60, second % 60);
  return Value{{"timestamp", at}, {"type", type}, {"payload", std::move(payload)}};
}

// Rollout lines as Codex writes them for one turn: the raw model items and the
// app-server items of a prompt, three commands with their output, reasoning,
// an answer and the token counts. Every 24th turn carries a pasted image of 1
// to 5 MB, which Codex keeps twice (in the raw prompt and in its item): the
// same share of image data per turn as the Claude transcript benchmark's.
class RolloutWriter {
 public:
  explicit RolloutWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::app) {}

  void turn() {
    const std::string turn_id = "turn-" + std::to_string(turns_);
    const std::string prompt = "Please look at step " + std::to_string(turns_) + " of the build and fix what fails. " +
                               std::string(200 + turns_ % 300, 'p');
    line(record("event_msg", {{"type", "task_started"}, {"turn_id", turn_id}}, turns_));
    Value content = Value::array({{{"type", "input_text"}, {"text", prompt}}});
    Value item_content = Value::array({{{"type", "text"}, {"text", prompt}}});
    if (turns_ % 24 == 5) {
      const std::string url = "data:image/png;base64," + image_data();
      content.push_back({{"type", "input_image"}, {"image_url", url}});
      item_content.push_back({{"type", "image"}, {"url", url}});
    }
    line(record("response_item", {{"type", "message"}, {"role", "user"}, {"content", content}}, turns_));
    line(record("event_msg", {{"type", "item_completed"},
                              {"item", {{"type", "UserMessage"}, {"id", "u-" + std::to_string(turns_)},
                                        {"content", item_content}}}},
                turns_));
    line(record("response_item", {{"type", "reasoning"}, {"encrypted_content", std::string(1500, 'e')}}, turns_));
    for (int c = 0; c < 3; ++c) {
      const std::string call = "call-" + std::to_string(turns_) + "-" + std::to_string(c);
      const std::string command = "cargo test --package step" + std::to_string(c);
      const std::string output = std::string(1800 + 97 * c, 'o') + "\n";
      line(record("response_item", {{"type", "function_call"}, {"name", "exec_command"}, {"call_id", call},
                                    {"arguments", tovix::json::write(Value{{"cmd", command}})}},
                  turns_));
      line(record("response_item", {{"type", "function_call_output"}, {"call_id", call}, {"output", output}}, turns_));
      line(record("event_msg", {{"type", "item_completed"},
                                {"item", {{"type", "CommandExecution"}, {"id", call},
                                          {"command", Value::array({"/bin/bash", "-lc", command})},
                                          {"parsed_cmd", Value::array({{{"type", "unknown"}, {"cmd", command}}})},
                                          {"status", "completed"}, {"aggregated_output", output}}}},
                  turns_));
    }
    const std::string answer = "Fixed step " + std::to_string(turns_) + ": " + std::string(600, 'a');
    line(record("response_item", {{"type", "message"}, {"role", "assistant"},
                                  {"content", Value::array({{{"type", "output_text"}, {"text", answer}}})}},
                turns_));
    line(record("event_msg", {{"type", "item_completed"},
                              {"item", {{"type", "AgentMessage"}, {"id", "a-" + std::to_string(turns_)},
                                        {"content", Value::array({{{"type", "Text"}, {"text", answer}}})}}}},
                turns_));
    line(record("event_msg", {{"type", "token_count"}, {"info", {{"total", turns_}, {"pad", std::string(500, 't')}}}},
                turns_));
    line(record("event_msg", {{"type", "task_complete"}, {"turn_id", turn_id}}, turns_));
    ++turns_;
  }
  // Ten lines of a running turn: its start, a prompt and commands.
  void ten_lines() {
    for (int i = 0; i < 10; ++i) {
      line(record("event_msg", {{"type", "item_completed"},
                                {"item", {{"type", "AgentMessage"}, {"id", "x-" + std::to_string(appended_++)},
                                          {"text", "a progress note"}}}},
                  turns_));
    }
    out_.flush();
  }
  std::uint64_t offset() const { return offset_; }
  void flush() { out_.flush(); }

 private:
  void line(const Value& value) {
    const std::string text = tovix::json::write(value) + "\n";
    out_ << text;
    offset_ += text.size();
  }
  std::string image_data() {
    // 1 to 5 MB of base64 text of random bytes: as little compressible as a
    // real image's.
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uniform_int_distribution<std::size_t> size(1'000'000, 5'000'000);
    std::string data(size(rng_), 'A');
    std::uint64_t x = rng_();
    for (std::size_t i = 0; i + 10 <= data.size(); i += 10) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (std::size_t k = 0; k < 10; ++k) data[i + k] = kDigits[(x >> (6 * k)) & 63];
    }
    return data;
  }

  std::ofstream out_;
  std::uint64_t offset_ = 0;
  int turns_ = 0;
  int appended_ = 0;
  std::mt19937_64 rng_{20260102};
};

// The files of one part of the benchmark, made on first use and removed at
// the end: the Codex home of 2,000 threads, or the 300 MB rollout and its twin.
struct Corpus {
  fs::path root;
  fs::path codex;
  fs::path sessions;
  fs::path big;       // the 300 MB rollout
  fs::path big_zst;   // its compressed twin
  fs::path bomb;      // 8 MB of zstd that inflate to 256 GiB
  std::unique_ptr<RolloutWriter> writer;

  explicit Corpus(bool threads) {
    root = fs::path("/var/tmp") /
           ("tovix-bench-codex-" + std::string(threads ? "list-" : "rollout-") + std::to_string(::getpid()));
    codex = root / "user/.codex";
    sessions = codex / "sessions";
    fs::create_directories(root / "tovix");
    if (threads) {
      ::setenv("HOME", (root / "user").c_str(), 1);
      ::setenv("TOVIX_HOME", (root / "tovix").c_str(), 1);
      ::unsetenv("CODEX_HOME");
      ::unsetenv("CLAUDE_CONFIG_DIR");
      make_threads();
    } else {
      make_big_rollout();
    }
  }
  ~Corpus() {
    writer.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void make_threads() {
    std::string sql = std::string(tovix::test::kCodexThreadsTable) + tovix::test::kCodexProjectTables + "BEGIN;";
    for (int p = 0; p < 20; ++p) {
      const fs::path folder = root / "user/code" / ("project-" + std::to_string(p));
      fs::create_directories(folder);
      if (p < 10) {
        sql += "INSERT INTO projects VALUES ('p" + std::to_string(p) + "', 'Project " + std::to_string(p) + "', " +
               std::to_string(p) + ");";
        sql += "INSERT INTO project_roots VALUES ('p" + std::to_string(p) + "', 0, '" + folder.string() + "');";
      }
    }
    const std::string line =
        tovix::json::write(record("event_msg", {{"type", "item_completed"},
                                                {"item", {{"type", "UserMessage"}, {"id", "u"},
                                                          {"content", Value::array({{{"type", "text"}, {"text", "hi"}}})}}}},
                                  0)) + "\n";
    for (int i = 0; i < kThreads; ++i) {
      const fs::path day = sessions / "2026/01" / fmt_two(1 + i % 28);
      fs::create_directories(day);
      const std::string id = "019a0000-0000-7000-8000-" + std::to_string(100000000000 + i);
      const fs::path rollout = day / ("rollout-2026-01-02T03-04-05-" + id + ".jsonl");
      std::ofstream(rollout, std::ios::binary) << line;
      // Threads of the last two months, one every 45 minutes or so.
      const auto age = std::chrono::minutes(45) * (kThreads - i);
      fs::last_write_time(rollout, fs::file_time_type::clock::now() - age);
      const fs::path cwd = root / "user/code" / ("project-" + std::to_string(i % 20));
      sql += "INSERT INTO threads (id, rollout_path, cwd, source, title, model, created_at_ms, updated_at_ms) VALUES ('" +
             id + "', '" + rollout.string() + "', '" + cwd.string() + "', 'cli', 'Chat " + std::to_string(i) +
             "', 'gpt-5', 1767322800000, " + std::to_string(1767322800000 + i) + ");";
    }
    sql += "COMMIT;";
    if (auto error = tovix::test::run_sql(codex / "state_5.sqlite", sql)) std::fprintf(stderr, "%s\n", error->c_str());
  }
  static std::string fmt_two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  void make_big_rollout() {
    const fs::path folder = root / "big";
    fs::create_directories(folder);
    big = folder / "rollout-2026-01-02T03-04-05-big.jsonl";
    writer = std::make_unique<RolloutWriter>(big);
    while (writer->offset() < kRolloutBytes) writer->turn();
    writer->flush();
    big_zst = folder / "rollout-2026-01-02T03-04-05-zst.jsonl.zst";
    std::system(("zstd -q -1 -T0 -c " + quoted(big) + " > " + quoted(big_zst)).c_str());
    bomb = folder / "rollout-2026-01-02T03-04-05-bomb.jsonl.zst";
    std::ofstream(bomb, std::ios::binary) << tovix::test::zstd_run_frame(std::uint64_t{256} << 30, 'x');
    std::fprintf(stderr, "rollout: %.0f MB, compressed %.0f MB\n", static_cast<double>(fs::file_size(big)) / 1e6,
                 static_cast<double>(fs::file_size(big_zst)) / 1e6);
  }
};

Corpus& list_corpus() {
  static Corpus c(true);
  return c;
}
Corpus& rollout_corpus() {
  static Corpus c(false);
  return c;
}

// ---- the project list ----

using tovix::bench::list_projects;

double find_seconds(const Corpus& c) {
  std::size_t bytes = 0;
  const double seconds = command_seconds("find " + quoted(c.sessions) + " -name '*.jsonl*' -printf '%s\\n'", &bytes);
  benchmark::DoNotOptimize(bytes);
  return seconds;
}

void list(benchmark::State& state, bool unchanged) {
  auto& c = list_corpus();
  std::size_t chats = 0;
  std::string etag = list_projects(std::nullopt, chats);
  if (etag.empty() || chats < kThreads) {
    state.SkipWithError("the Codex threads weren't listed");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    if (!unchanged) tovix::hub::request_rescan();
    const auto start = Clock::now();
    auto now = list_projects(etag, chats);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (now.empty()) {
      state.SkipWithError("no snapshot");
      return;
    }
    etag = now;
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += find_seconds(c);
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["find_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
  state.counters["chats"] = static_cast<double>(chats);
}

void BM_ListWarm(benchmark::State& state) { list(state, false); }

// The Codex agent's part of it: the listing of the state database's threads.
void BM_CodexListingAlone(benchmark::State& state) {
  auto& c = list_corpus();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto chats = tovix::codex::list_codex_chats();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (chats.size() < kThreads) {
      state.SkipWithError("the Codex threads weren't listed");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += find_seconds(c);
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
}
void BM_ListUnchanged(benchmark::State& state) { list(state, true); }

// ---- one chat's messages ----

// What get_messages does with the history: read it and page it for a phone
// that has nothing yet.
bool read_page(const fs::path& rollout) {
  auto history = tovix::codex::load_codex_history(rollout);
  if (!history || history->messages.size() < 200) return false;
  auto page = tovix::model::message_page(history->messages, std::nullopt, std::nullopt);
  benchmark::DoNotOptimize(page);
  return true;
}

double tail_seconds(const fs::path& path) { return tovix::bench::tail_seconds(path.string()); }
double zstd_tail_seconds(const fs::path& path) {
  return command_seconds("zstd -dc " + quoted(path) + " | tail -c 8388608");
}

template <class Prepare, class Baseline>
void messages(benchmark::State& state, const fs::path& rollout, Prepare prepare, Baseline baseline_of) {
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    prepare();
    const auto start = Clock::now();
    if (!read_page(rollout)) {
      state.SkipWithError("the read failed or found fewer than 200 messages");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += baseline_of();
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["baseline_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

void BM_ColdRead(benchmark::State& state) {
  auto& c = rollout_corpus();
  messages(
      state, c.big, [] { tovix::codex::clear_codex_history_cache(); }, [&] { return tail_seconds(c.big); });
}

void BM_ZstColdRead(benchmark::State& state) {
  auto& c = rollout_corpus();
  messages(
      state, c.big_zst, [] { tovix::codex::clear_codex_history_cache(); },
      [&] { return zstd_tail_seconds(c.big_zst); });
}

void BM_AfterTenLines(benchmark::State& state) {
  auto& c = rollout_corpus();
  messages(
      state, c.big,
      [&] {
        (void)tovix::codex::load_codex_history(c.big);
        c.writer->ten_lines();
      },
      [&] { return tail_seconds(c.big); });
}

void BM_ZstBomb(benchmark::State& state) {
  auto& c = rollout_corpus();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    tovix::codex::clear_codex_history_cache();
    const auto start = Clock::now();
    auto history = tovix::codex::load_codex_history(c.bomb);
    if (!history || !history->truncated) {
      state.SkipWithError("the bomb wasn't read as a cut history");
      return;
    }
    auto page = tovix::model::message_page(history->messages, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(page);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += command_seconds("zstd -dc " + quoted(c.big_zst) + " | tail -c 67108864");
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["baseline_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ListWarm)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_CodexListingAlone)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ListUnchanged)->Unit(benchmark::kMicrosecond)->Apply([](auto* b) { spread(b, 20); });
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 3); });
BENCHMARK(BM_ZstColdRead)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 3); });
BENCHMARK(BM_AfterTenLines)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ZstBomb)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 3); });

}  // namespace
