// Antigravity chats for the phone, over files written at run time under /var/tmp:
//   Listing     the chat list of 1,000 conversations in 40 folders from the
//               summaries database; ratio to the `sqlite3` shell running the
//               same query on the same file
//   ColdRead    the messages of a 100 MB transcript, read and paged for a phone
//               that has nothing yet; ratio to `tail -c 8MiB` of the file
// Every figure is measured beside its baseline in the same iteration ("ratio").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "antigravity/index.h"
#include "antigravity/transcript.h"
#include "model/history.h"
#include "spread.h"
#include "support/antigravity_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tovix::bench::command_seconds;
using tovix::bench::spread;

// Conversation n goes to folder n % 40, so each of the 40 folders holds 25 conversations.
constexpr int kConversations = 1000;
constexpr int kFolders = 40;
// make_transcript() stops at the first round that reaches this size, so the file can exceed it by
// up to one round.
constexpr std::uint64_t kTranscriptBytes = 100'000'000;

// The files of the benchmark, made on first use and removed at the end.
struct Corpus {
  // Named after the process id, so two runs at once use separate trees.
  fs::path root = fs::path("/var/tmp") / ("tovix-bench-agy-" + std::to_string(::getpid()));
  fs::path data = root / "agy";
  fs::path transcript = data / "brain/big/.system_generated/logs/transcript_full.jsonl";

  // The environment is set here, so it is in place on the first call of corpus(), before either
  // benchmark reaches its first measured call.
  Corpus() {
    fs::create_directories(root / "tovix");
    fs::create_directories(data);
    ::setenv("HOME", (root / "user").c_str(), 1);
    ::setenv("TOVIX_HOME", (root / "tovix").c_str(), 1);
    ::setenv("TOVIX_ANTIGRAVITY_DIR", data.c_str(), 1);
    ::unsetenv("TMPDIR");
    make_summaries();
    make_transcript();
  }
  // The error_code overload does not throw, so a failed removal cannot end the program during
  // static destruction.
  ~Corpus() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void make_summaries() {
    // All 1,000 inserts go inside one BEGIN/COMMIT, so SQLite commits once instead of once per
    // row.
    std::string sql = std::string(tovix::test::kAgySummariesTable) + "BEGIN;";
    for (int n = 0; n < kConversations; ++n) {
      // For example, n = 41 lands in "project 1".
      const fs::path folder = root / "user/code" / ("project " + std::to_string(n % kFolders));
      fs::create_directories(folder);
      tovix::test::AgyRow row;
      row.id = tovix::test::sql_text(tovix::test::agy_id(n));
      row.title = tovix::test::sql_text("Conversation " + std::to_string(n) + " about the build");
      row.preview = tovix::test::sql_text("Please look at step " + std::to_string(n));
      // Step counts run from 10 to 99; n = 95 gives 10 + 5 = 15.
      row.step_count = std::to_string(10 + n % 90);
      char at[40];
      // The quotes are part of the format, so the string is already an SQL literal. For n = 30 it
      // gives day 3 at 06:30:30.030.
      std::snprintf(at, sizeof at, "'2026-01-%02dT%02d:%02d:%02d.%03dZ'", 1 + n % 28, n % 24, n % 60, (n * 7) % 60,
                    n % 1000);
      row.modified = at;
      row.workspace = tovix::test::sql_text(tovix::test::agy_workspace(folder));
      sql += row.insert();
    }
    sql += "COMMIT;";
    (void)tovix::test::run_sql(data / "conversation_summaries.db", sql);
  }

  // Turns as the CLI writes them: a request, a planner response with three
  // tool calls, their results (a file's content, a command's output, a
  // listing), and an answer.
  void make_transcript() {
    fs::create_directories(transcript.parent_path());
    // The default open mode truncates, so the file starts empty.
    std::ofstream out(transcript, std::ios::binary);
    std::uint64_t written = 0;
    int step = 0;
    const std::string file_text(6000, 'x');
    const std::string command_output = "Created At: 2026-01-02T03:04:05Z\nCompleted At: 2026-01-02T03:04:06Z\n" +
                                       std::string(3000, 'o');
    // written includes each newline, and it is the byte count the loop below compares against the
    // target size.
    auto write = [&](const json& line) {
      const std::string text = line.dump() + "\n";
      out << text;
      written += text.size();
    };
    // Each round writes seven lines with step indices rising by one per line. The text alone is
    // about 11,000 characters per round (6,000 + 3,000 + 800 + 500 + 400 + 300), so the loop runs
    // at most about 9,100 times.
    while (written < kTranscriptBytes) {
      ++step;
      write(tovix::test::agy_user(step, "Please fix step " + std::to_string(step) + " " + std::string(300, 'p')));
      // At this point step equals planner, so the viewed file's name carries the planner's step
      // number.
      const int planner = ++step;
      write(tovix::test::agy_planner(
          planner, "Looking at it. " + std::string(400, 'a'),
          {tovix::test::agy_call("view_file", {{"AbsolutePath", "/Users/me/src/file" + std::to_string(step) + ".cc"}}),
           tovix::test::agy_call("run_command", json(R"({"CommandLine": "make test", "Cwd": "/Users/me/src"})")),
           tovix::test::agy_call("list_dir", {{"DirectoryPath", "/Users/me/src"}})}));
      write(tovix::test::agy_result(++step, file_text));
      write(tovix::test::agy_result(++step, command_output));
      write(tovix::test::agy_result(++step, std::string(800, 'l')));
      write(tovix::test::agy_planner(++step, "Fixed it. " + std::string(500, 'f')));
      write({{"step_index", ++step}, {"type", "SYSTEM_MESSAGE"}, {"source", "SYSTEM"}, {"content", "checkpoint"}});
    }
  }
};

// A function-local static, built on the first call and destroyed at exit, which removes the whole
// tree.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// The shell opens the same database read-only and runs the same columns and ordering as the
// listing, so both do the same query work.
double sqlite_seconds(const Corpus& c) {
  return command_seconds("sqlite3 -readonly '" + (c.data / "conversation_summaries.db").string() + "' 'SELECT " +
                         std::string(tovix::antigravity::kSummaryColumns) +
                         " FROM conversation_summaries ORDER BY last_modified_time DESC'");
}

// Only the listing call is timed for SetIterationTime. The sqlite3 baseline runs afterwards in the
// same iteration, outside that time.
void BM_Listing(benchmark::State& state) {
  auto& c = corpus();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto chats = tovix::antigravity::list_antigravity_chats();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Any count other than 1,000 ends the benchmark rather than reporting a partial listing.
    if (chats.size() != static_cast<std::size_t>(kConversations)) {
      state.SkipWithError("the conversations weren't all listed");
      return;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += sqlite_seconds(c);
  }
  // A ratio of the summed times: 30 ms of ours against 60 ms of sqlite3 gives 0.5. A zero baseline
  // reports 0 instead of dividing by zero.
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  // The mean baseline per iteration, in milliseconds.
  state.counters["sqlite3_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

void BM_ColdRead(benchmark::State& state) {
  auto& c = corpus();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto history = tovix::antigravity::antigravity_transcript_items(c.transcript);
    // Fewer than 200 messages from a 100 MB transcript means the read went wrong, so the benchmark
    // stops.
    if (!history || history->messages.size() < 200) {
      state.SkipWithError("the read failed or found fewer than 200 messages");
      return;
    }
    // With no cursor on either side, this builds the first page for a phone that holds nothing
    // yet. The paging is part of the measured time.
    auto page = tovix::model::message_page(history->messages, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(page);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    // Reads the file's last 8 MiB with tail, outside the measured time.
    baseline += tovix::bench::tail_seconds(c.transcript.string());
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["tail_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Listing)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 5); });
BENCHMARK(BM_ColdRead)->Unit(benchmark::kMillisecond)->Apply([](auto* b) { spread(b, 3); });
