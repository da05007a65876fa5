// What the phone's agent list costs once the agents' checks are cached: the
// list is rebuilt for every hello, so it must cost file look-ups and map
// lookups, never a program run. The baseline is one stat() of an agent program,
// measured in the same run.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agents/agent.h"
#include "agents/processes.h"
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
    (void)tovix::p2p::agent_entries(tovix::roster::all_agents());
    tovix::agents::wait_for_sign_in_checks(std::chrono::seconds(30));
    (void)tovix::p2p::agent_entries(tovix::roster::all_agents());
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
    auto entries = tovix::p2p::agent_entries(tovix::roster::all_agents());
    if (entries.size() != 4) state.SkipWithError("the agents aren't all installed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_AgentEntries);

// The process table, read on every scan of the chats for live sessions. The
// baseline is the least any reader of /proc does: one read of each process's
// stat and cmdline files, nothing kept.
void BM_ProcSyscallsOnly(benchmark::State& state) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char buffer[4096];
  char path[64];
  for (auto _ : state) {
    DIR* dir = ::opendir("/proc");
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      for (const char* file : {"stat", "cmdline"}) {
        std::snprintf(path, sizeof path, "%s/%s", entry->d_name, file);
        const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
        ::close(fd);
      }
    }
    ::closedir(dir);
  }
  ::close(proc);
}
BENCHMARK(BM_ProcSyscallsOnly)->Unit(benchmark::kMicrosecond);

void BM_ListProcesses(benchmark::State& state) {
  for (auto _ : state) {
    auto rows = tovix::agents::collect_ps_rows(tovix::agents::list_processes().value_or(""));
    if (rows.empty()) state.SkipWithError("no processes listed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListProcesses)->Unit(benchmark::kMicrosecond);

}  // namespace
