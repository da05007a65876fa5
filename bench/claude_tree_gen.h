#pragma once
// Writes a Claude Code configuration folder with many chats, the way a heavy
// user's "~/.claude/projects" looks: `folders` project folders (named the way
// Claude Code names them after the working folder) of `per_folder` transcripts
// each, every transcript a few short turns with the chat's working folder,
// session id and time stamps. Modification times are spread over the last
// month so that lists sort as they would. Deterministic for a given seed.
// Shared by the benchmarks of the chat index and of the Claude listing.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace tovix::bench {

struct ClaudeTree {
  std::filesystem::path projects;  // <config>/projects
  int transcripts = 0;
};

// The folder name Claude Code gives a working folder: every character other
// than an ASCII letter or digit becomes "-".
inline std::string claude_dir_name(const std::string& folder) {
  std::string out = folder;
  for (auto& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) c = '-';
  }
  return out;
}

inline ClaudeTree write_claude_tree(const std::filesystem::path& config, const std::string& home, int folders,
                                    int per_folder, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  const auto hex = [&rng](int n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) out += kHex[rng() % 16];
    return out;
  };
  const auto uuid = [&] { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); };
  const std::time_t now = std::time(nullptr);
  ClaudeTree tree{config / "projects", 0};
  for (int f = 0; f < folders; ++f) {
    const std::string cwd = home + "/code/project-" + std::to_string(f);
    const auto dir = tree.projects / claude_dir_name(cwd);
    std::filesystem::create_directories(dir);
    for (int t = 0; t < per_folder; ++t) {
      const std::string session = uuid();
      const auto path = dir / (session + ".jsonl");
      std::FILE* out = std::fopen(path.c_str(), "wb");
      if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
      const std::time_t at = now - static_cast<std::time_t>(rng() % (30 * 86'400));
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&at));
      std::string parent = "null";
      for (int turn = 0; turn < 3; ++turn) {
        const std::string prompt = uuid(), reply = uuid();
        std::fprintf(out,
                     R"({"parentUuid":%s,"isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s",)"
                     R"("version":"1.0.51","gitBranch":"main","type":"user","message":{"role":"user","content":)"
                     R"("Please look at step %d of the build and tell me what fails"},"uuid":"%s","timestamp":"%s"})"
                     "\n",
                     parent.c_str(), cwd.c_str(), session.c_str(), turn, prompt.c_str(), stamp);
        std::fprintf(out,
                     R"({"parentUuid":"%s","isSidechain":false,"userType":"external","cwd":"%s","sessionId":"%s",)"
                     R"("version":"1.0.51","gitBranch":"main","type":"assistant","message":{"id":"msg_%s",)"
                     R"("type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text",)"
                     R"("text":"Step %d fails because the test data is missing; I added it."}],"stop_reason":)"
                     R"("end_turn","usage":{"input_tokens":12,"output_tokens":40}},"uuid":"%s","timestamp":"%s"})"
                     "\n",
                     prompt.c_str(), cwd.c_str(), session.c_str(), hex(24).c_str(), turn, reply.c_str(), stamp);
        parent = "\"" + reply + "\"";
      }
      std::fclose(out);
      struct timespec times[2] = {{at, 0}, {at, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      ++tree.transcripts;
    }
  }
  return tree;
}

}  // namespace tovix::bench
