// What the phone's agent list costs once the agents' checks are cached: the
// list is rebuilt for every hello, so it must cost file look-ups and map
// lookups, never a program run. The baseline is one stat() of an agent program,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "agents/agent.h"
#include "agents/sign_in.h"
#include "p2p/agent_entries.h"
#include "roster/roster.h"

namespace {

namespace fs = std::filesystem;

// The stand-in agent programs on PATH, in a home of their own; every cache warm.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("tovix-bench-agents-" + std::to_string(::getpid()));
  fs::path bin = dir / "bin";
  Setup() {
    fs::create_directories(bin);
    fs::create_directories(dir / "home");
    const fs::path programs = fs::path(TOVIX_SOURCE_DIR) / "tests/agents";
    for (const char* name : {"claude", "codex", "cursor-agent", "agy"}) {
      fs::copy_file(programs / name, bin / name, fs::copy_options::overwrite_existing);
    }
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    for (const char* name : {"TOVIX_CLAUDE", "TOVIX_CODEX", "TOVIX_CURSOR", "TOVIX_ANTIGRAVITY"}) ::unsetenv(name);
    (void)tovix::p2p::agent_entries(roster::all_agents());
    tovix::agents::wait_for_sign_in_checks(std::chrono::seconds(30));
    (void)tovix::p2p::agent_entries(roster::all_agents());
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_StatOneProgram(benchmark::State& state) {
  const std::string program = (setup().bin / "claude").string();
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(program.c_str(), &st));
}
BENCHMARK(BM_StatOneProgram);

void BM_AgentEntries(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    auto entries = tovix::p2p::agent_entries(roster::all_agents());
    if (entries.size() != 4) state.SkipWithError("the agents aren't all installed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_AgentEntries);

}  // namespace
