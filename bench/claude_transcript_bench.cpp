// Reading a long Claude Code chat for the phone: a 300 MB transcript of over a
// thousand turns with 1-5 MB image lines, written at run time under /var/tmp.
// Each figure is also given as a ratio to reading the file's last 8 MiB with
// `tail -c` in the same iteration ("ratio" counter): the cold read of the chat
// (nothing cached), the read after 10 lines were appended to a cached chat,
// the page of messages before the oldest one of the first page, and a deep
// page about 48 MiB back from the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "claude/cache.h"
#include "claude/turn_state.h"
#include "claude_transcript_gen.h"
#include "spread.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace claude = tovix::claude;

constexpr std::uint64_t kTargetBytes = 300'000'000;
constexpr std::uint64_t kDeepBack = 48ull << 20;

struct Corpus {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::unique_ptr<tovix::bench::TranscriptWriter> writer;
  std::string deep_id;  // a prompt about 48 MiB before the end
  std::string page_id;  // the oldest message of the cold read's page

  Corpus() {
    dir = std::filesystem::path("/var/tmp") / ("tovix-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = dir / "chat.jsonl";
    writer = std::make_unique<tovix::bench::TranscriptWriter>(path, 20250301);
    // About 100 images over 1,200 turns make up most of the 300 MB.
    std::uint64_t deep_offset = 0;
    while (writer->offset() < kTargetBytes || writer->turns() < 1'000) {
      writer->turn(0.085);
      if (writer->offset() < kTargetBytes - kDeepBack) {
        deep_id = writer->last_prompt_uuid() + ":0";
        deep_offset = writer->offset();
      }
    }
    writer->flush();
    std::fprintf(stderr, "transcript: %.0f MB, %d turns; deep page at %.1f MiB back\n",
                 static_cast<double>(writer->offset()) / 1e6, writer->turns(),
                 static_cast<double>(writer->offset() - deep_offset) / (1 << 20));
    claude::clear_transcript_cache();
    auto first = claude::load_transcript_cached(path);
    if (first && !first->messages.empty()) page_id = first->messages.front().id;
  }
  ~Corpus() {
    writer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// The baseline: `tail -c 8388608` of the file, its output read to the end.
double tail_seconds(const std::filesystem::path& path) { return tovix::bench::tail_seconds(path.string()); }

template <class Read>
void measure(benchmark::State& state, Read&& read, bool warm_up_cache = false,
             void (*before_each)(Corpus&) = nullptr) {
  Corpus& c = corpus();
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    if (warm_up_cache) (void)claude::load_transcript_cached(c.path);
    if (before_each != nullptr) before_each(c);
    const auto start = Clock::now();
    if (!read(c)) {
      state.SkipWithError("the read failed or found nothing");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    baseline += tail_seconds(c.path);
  }
  state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
  state.counters["tail_ms"] = baseline * 1e3 / static_cast<double>(state.iterations());
}

void BM_ColdRead(benchmark::State& state) {
  measure(state, [](Corpus& c) {
    claude::clear_transcript_cache();
    auto h = claude::load_transcript_cached(c.path);
    return h && h->messages.size() >= 200;
  });
}

void BM_AfterTenAppendedLines(benchmark::State& state) {
  measure(
      state,
      [](Corpus& c) {
        auto h = claude::load_transcript_cached(c.path);
        return h && h->messages.size() >= 200;
      },
      /*warm_up_cache=*/true,
      [](Corpus& c) {
        c.writer->ten_lines();
        c.writer->flush();
      });
}

void BM_PageBefore(benchmark::State& state) {
  measure(state, [](Corpus& c) {
    auto page = claude::read_messages_before(c.path, c.page_id);
    return page && *page && !(*page)->messages.empty();
  });
}

void BM_DeepPageBefore(benchmark::State& state) {
  measure(state, [](Corpus& c) {
    auto page = claude::read_messages_before(c.path, c.deep_id);
    return page && *page && !(*page)->messages.empty();
  });
}

void rounds(benchmark::internal::Benchmark* b) { tovix::bench::spread(b->Unit(benchmark::kMillisecond), 5); }

BENCHMARK(BM_ColdRead)->Apply(rounds);
BENCHMARK(BM_AfterTenAppendedLines)->Apply(rounds);
BENCHMARK(BM_PageBefore)->Apply(rounds);
BENCHMARK(BM_DeepPageBefore)->Apply(rounds);

}  // namespace
