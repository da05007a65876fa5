#pragma once
// A Claude Code configuration of a heavy user, written at run time under
// /var/tmp: `folders` project folders of `per_folder` transcripts each (about
// 10 KB apiece: a dozen turns of a prompt and a reply), every project's working
// folder present. HOME and TOVIX_HOME point into it while it lives; it is
// removed with the object. Shared by the benchmarks of the Claude listing and
// of the phone's project list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "claude/paths.h"
#include "json/value.h"

namespace tovix::bench {

namespace fs = std::filesystem;

inline std::string filler(int n, int seed) {
  static constexpr char kWords[][9] = {"the", "build", "fails", "when", "tests", "run", "in", "parallel", "fix", "it"};
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += kWords[(seed + i * 7) % 10];
    text += ' ';
  }
  return text;
}

// One transcript of a chat in `cwd`: a prompt and replies, about 10 KB.
inline std::string transcript_text(const std::string& cwd, const std::string& id, int seed) {
  constexpr int kTurns = 12;
  using json::Value;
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
    out += json::write(user) + "\n" + json::write(assistant) + "\n";
    parent = a;
  }
  return out;
}

struct ClaudeTree {
  fs::path root;
  fs::path projects;  // $HOME/.claude/projects
  std::vector<fs::path> files;
  int touches = 0;

  ClaudeTree(const std::string& name, int folders, int per_folder) {
    root = fs::path("/var/tmp") / (name + "-" + std::to_string(::getpid()));
    const fs::path home = root / "home";
    projects = home / ".claude/projects";
    fs::create_directories(root / "tovix");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TOVIX_HOME", (root / "tovix").c_str(), 1);
    ::unsetenv("CLAUDE_CONFIG_DIR");
    for (int f = 0; f < folders; ++f) {
      const fs::path work = root / "work" / ("project-" + std::to_string(f));
      fs::create_directories(work);
      const fs::path folder = projects / claude::project_dir_name(work.string());
      fs::create_directories(folder);
      for (int t = 0; t < per_folder; ++t) {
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
    std::fprintf(stderr, "corpus: %zu transcripts in %d folders under %s\n", files.size(), folders, root.c_str());
  }
  ClaudeTree(const ClaudeTree&) = delete;
  ClaudeTree& operator=(const ClaudeTree&) = delete;
  ~ClaudeTree() {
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

// The baseline of both benchmarks: `find <projects> -name '*.jsonl'
// -printf '%s\n'`, a stat of each transcript, its output read to the end.
// Seconds; a count other than `expected` is reported on stderr.
inline double find_stat_seconds(const fs::path& projects, std::size_t expected) {
  using Clock = std::chrono::steady_clock;
  const std::string command = "find '" + projects.string() + "' -name '*.jsonl' -printf '%s\\n'";
  const auto start = Clock::now();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char buffer[1 << 16];
  std::size_t lines = 0;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
    lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
  }
  ::pclose(pipe);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (lines != expected) std::fprintf(stderr, "find listed %zu files\n", lines);
  return seconds;
}

}  // namespace tovix::bench
