/*
 * Finds the Claude Code program and builds the command that runs it. An explicit TOVIX_CLAUDE path
 * wins outright, and no other place is tried if it isn't a regular file. Next comes the newest
 * desktop-app copy under the home folder, then a `claude` in the PATH folders and three fixed
 * ones. For an engine with its own program, claude_command also copies that engine's environment,
 * with HOME and the Claude Code markers held back, and starts the child in a new process group.
 */
#include "claude/engine.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "agents/collections.h"
#include "agents/helpers.h"
#include "agents/processes.h"
#include "util/text.h"

namespace tovix::claude {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives none; a set but empty one gives an empty string.
  if (!value) return std::nullopt;
  return std::string(value);
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of a throw.
  return fs::is_regular_file(path, ec);
}

// A version folder's name as numbers: each part split at "." read as a decimal
// number (a leading "+" allowed); a part that isn't one counts as 0.
std::vector<std::uint64_t> version_numbers(std::string_view name) {
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = name.find('.');
    std::string_view part = name.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !part.empty();
    for (char c : part) {
      // The bound is checked before multiplying, so a part too long for 64 bits never wraps; it
      // counts as 0.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // For example "2.10.x" gives [2, 10, 0] and "+3" gives [3].
    numbers.push_back(ok ? value : 0);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return numbers;
}

struct DesktopCopy {
  fs::path program;
  std::string version;
  std::vector<std::uint64_t> numbers;
};

std::optional<ProgramLocation> newest_desktop_copy(const fs::path& home) {
  std::vector<DesktopCopy> found;
  for (auto& program : collect_claude_app_binaries(home / "Library/Application Support",
                                                           {"Claude", "Claude-3p"})) {
    // <version>/<entry>/claude.app/Contents/MacOS/claude
    const fs::path version_folder = program.parent_path().parent_path().parent_path().parent_path().parent_path();
    const std::string name = util::to_valid_utf8(version_folder.filename().native());
    found.push_back({std::move(program), name, version_numbers(name)});
  }
  if (found.empty()) return std::nullopt;
  // Vectors compare element by element, so [2, 10] sorts above [2, 9] and [2, 1] below [2, 1, 0];
  // equal versions keep collection order, so the later name's copy ("Claude-3p") wins a tie.
  std::stable_sort(found.begin(), found.end(),
                   [](const DesktopCopy& a, const DesktopCopy& b) { return a.numbers < b.numbers; });
  return ProgramLocation{found.back().program, found.back().version + " (desktop app)"};
}

}  // namespace

ClaudeEngine default_claude_engine() {
  ClaudeEngine engine;
  engine.config_dir = fs::path(env_var("HOME").value_or("")) / ".claude";
  return engine;
}

std::optional<ProgramLocation> find_claude_binary() {
  if (auto chosen = env_var("TOVIX_CLAUDE")) {
    if (regular_file(*chosen)) return ProgramLocation{*chosen, "TOVIX_CLAUDE"};
    return std::nullopt;
  }
  const auto home = env_var("HOME");
  // Without HOME nothing is found, not even on PATH.
  if (!home) return std::nullopt;
  if (auto desktop = newest_desktop_copy(*home)) return desktop;

  auto folders = agents::path_folders();
  // These three folders come after the PATH folders.
  folders.push_back(fs::path(*home) / ".local/bin");
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  if (auto found = agents::find_in_path("claude", folders)) return ProgramLocation{*found, "PATH"};
  return std::nullopt;
}

std::optional<ProgramLocation> claude_engine_program(const ClaudeEngine& engine) {
  if (!engine.program) return find_claude_binary();
  const fs::path file = engine.program->filename();
  // A program path with no file name, such as one ending in "/", is labelled with the engine's
  // name.
  std::string label = file.empty() ? engine.name : util::to_valid_utf8(file.native());
  return ProgramLocation{*engine.program, std::move(label)};
}

platform::Command claude_probe_command(const ClaudeEngine& engine, const fs::path& program) {
  return claude_command(engine, program);
}

platform::Command claude_command(const ClaudeEngine& engine, const fs::path& program) {
  platform::Command command(program.string());
  command.args(engine.args);
  agents::remove_child_env(command);
  // Only a configured program gets the engine's environment and a process group of its own.
  if (engine.program) {
    for (const auto& [name, value] : engine.env) {
      // These are skipped here; CLAUDECODE is then also removed from the inherited environment and
      // HOME reset to the daemon's own.
      if (name == "HOME" || name == "CLAUDECODE" || name == "CLAUDE_CODE_ENTRYPOINT") continue;
      command.env(name, value);
    }
    command.env_remove("CLAUDECODE");
    if (auto home = env_var("HOME")) command.env("HOME", *home);
    command.new_process_group();
  }
  return command;
}

std::vector<fs::path> collect_claude_app_binaries(const fs::path& base, const std::vector<std::string>& names) {
  // A folder's entries by name, so the order is the same on every file system.
  auto sorted_entries = [](const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // Listing stops at the first error, so a missing folder gives an empty list.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  std::vector<fs::path> found;
  for (const auto& name : names) {
    for (const auto& version : sorted_entries(base / name / "claude-code")) {
      for (const auto& entry : sorted_entries(version)) {
        fs::path program = entry / "claude.app/Contents/MacOS/claude";
        if (regular_file(program)) {
          found.push_back(std::move(program));
          // Within one version folder only the first entry by name that holds the binary is kept.
          break;
        }
      }
    }
  }
  return found;
}

}  // namespace tovix::claude
