// The depth-limited parse of other programs' JSON (json/outside.h) on the lines
// of a generated Claude Code transcript, next to the JSON library's own parse of
// the same lines in the same round: the cost of the depth limit where the daemon
// parses most. Both parse the lines as the transcript readers do, with long
// image data cut first.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude/transcript.h"
#include "claude_transcript_gen.h"
#include "json/outside.h"
#include "rounds.h"

namespace {

// The lines of a transcript of 200 turns (about 50 MB with its images), each
// with its long image data already cut.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> cut = [] {
    const auto dir = std::filesystem::path("/var/tmp") / ("tovix-bench-json-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "chat.jsonl";
    {
      tovix::bench::TranscriptWriter writer(path, 20250301);
      for (int i = 0; i < 200; ++i) writer.turn(0.085);
    }
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string line, storage;
    while (std::getline(in, line)) out.emplace_back(tovix::claude::strip_inline_image_data(line, storage));
    std::filesystem::remove_all(dir);
    return out;
  }();
  return cut;
}

void set_bytes(benchmark::State& state) {
  std::int64_t bytes = 0;
  for (const auto& line : lines()) bytes += static_cast<std::int64_t>(line.size());
  state.SetBytesProcessed(bytes * state.iterations());
}

void BM_LibraryParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : lines()) {
      auto value = tovix::json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
      benchmark::DoNotOptimize(value);
    }
  }
  set_bytes(state);
}
BENCHMARK(BM_LibraryParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseOutside(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& line : lines()) {
      auto value = tovix::json::parse_outside(line);
      benchmark::DoNotOptimize(value);
    }
  }
  set_bytes(state);
}
BENCHMARK(BM_ParseOutside)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  lines();  // written and cut before any round is timed
  using tovix::bench::Comparison;
  return tovix::bench::run_rounds(
      argc, argv,
      {Comparison{"transcript lines, depth-limited parse vs the library's", "BM_ParseOutside", "BM_LibraryParse", true,
                  "≥ 0.9×"}});
}
