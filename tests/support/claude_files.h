#pragma once
// Claude Code's files as the end-to-end tests lay them out in a config folder
// ("~/.claude" or a custom agent's data folder): a finished chat's transcript,
// and the live session file of a chat that the desktop app holds open.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace tovix::test {

// A transcript of one prompt and its answer in `project`, under
// "<config>/projects"; its path.
inline std::filesystem::path write_claude_chat(const std::filesystem::path& config, const std::filesystem::path& project,
                                               const std::string& id, const std::string& text) {
  using nlohmann::json;
  std::string folder = project.string();
  for (char& ch : folder) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  }
  const std::filesystem::path path = config / "projects" / folder / (id + ".jsonl");
  std::filesystem::create_directories(path.parent_path());
  json prompt{{"type", "user"},  {"uuid", "u-" + id},  {"parentUuid", nullptr}, {"cwd", project.string()},
              {"sessionId", id}, {"entrypoint", "cli"}, {"timestamp", "2026-01-02T03:04:05.000Z"},
              {"message", {{"role", "user"}, {"content", text}}}};
  json reply{{"type", "assistant"}, {"uuid", "a-" + id}, {"parentUuid", "u-" + id}, {"cwd", project.string()},
             {"sessionId", id},     {"timestamp", "2026-01-02T03:04:06.000Z"},
             {"message",
              {{"role", "assistant"}, {"stop_reason", "end_turn"}, {"content", {{{"type", "text"}, {"text", "Done."}}}}}}};
  write_file(path, prompt.dump() + "\n" + reply.dump() + "\n");
  return path;
}

// The live session file "<config>/sessions/<pid>.json" of a desktop-app
// session of process `pid` that holds chat `id`, with its messaging socket.
inline void write_desktop_session(const std::filesystem::path& config, pid_t pid, const std::string& id,
                                  const std::filesystem::path& socket) {
  using nlohmann::json;
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::filesystem::create_directories(config / "sessions");
  write_file(config / "sessions" / (std::to_string(pid) + ".json"),
             json{{"pid", pid},
                  {"sessionId", id},
                  {"startedAt", now.count()},
                  {"entrypoint", "claude-desktop"},
                  {"messagingSocketPath", socket.string()}}
                 .dump());
}

}  // namespace tovix::test
