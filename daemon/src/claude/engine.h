#pragma once
// How a Claude-compatible program is run (the `claude` program found on the
// Mac, or an explicit program of the launch settings or a custom agent), and
// how the `claude` program is found.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tovix::claude {

struct ClaudeEngine {
  // Placed on the command line before any argument the caller adds.
  std::vector<std::string> args;
  // Given to the child; applied only when `program` is set.
  std::vector<std::pair<std::string, std::string>> env;
  // The engine's Claude config folder ("projects", "sessions").
  std::filesystem::path config_dir;
  // An explicit program; none: the `claude` program found on the Mac.
  std::optional<std::filesystem::path> program;
  // The label of an explicit program whose path has no file name.
  std::string name = "claude";
};

// A program and the short text that says where it came from: "TOVIX_CLAUDE",
// "{version folder} (desktop app)", "PATH", or an explicit program's file name.
struct ProgramLocation {
  std::filesystem::path path;
  std::string label;
  bool operator==(const ProgramLocation&) const = default;
};

// No arguments or variables, config folder $HOME/.claude, the `claude` program.
ClaudeEngine default_claude_engine();

// Finds `claude`, first hit wins: TOVIX_CLAUDE when set (a regular file, else
// none, without searching further); the newest desktop-app copy under
// ~/Library/Application Support/{Claude,Claude-3p}/claude-code/<version>/...;
// then the PATH folders, ~/.local/bin, /opt/homebrew/bin, /usr/local/bin.
// Not cached; touches the file system.
std::optional<ProgramLocation> find_claude_binary();

// The program an engine runs; nothing on disk is checked for an explicit one.
std::optional<ProgramLocation> claude_engine_program(const ClaudeEngine& engine);

// The command of a Claude process for the engine: the program with the
// engine's arguments, the agent-child variables removed, and for an explicit
// program its variables (never HOME, CLAUDECODE or CLAUDE_CODE_ENTRYPOINT),
// the daemon's HOME, and a process group of its own. The caller adds its
// arguments, folder, variables and streams. Not killed when its child handle
// goes unless the caller asks for it.
platform::Command claude_command(const ClaudeEngine& engine, const std::filesystem::path& program);
// The same command for a short probe (`--version`, `auth status`).
platform::Command claude_probe_command(const ClaudeEngine& engine, const std::filesystem::path& program);

// For each name, the programs of the Claude desktop copies kept in
// base/name/"claude-code": for each version folder (by name), the first entry
// holding claude.app/Contents/MacOS/claude as a regular file. Unreadable
// folders are skipped.
std::vector<std::filesystem::path> collect_claude_app_binaries(const std::filesystem::path& base,
                                                               const std::vector<std::string>& names);

}  // namespace tovix::claude
