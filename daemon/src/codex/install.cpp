/*
 * Locates Codex's home folder and program from environment variables, app bundles and search
 * folders, and asks the found program for its version and sign-in state by running it. Each call
 * reads the environment and the file system again.
 */
#include "codex/install.h"

#include <cstdlib>

#include "agents/commands.h"
#include "agents/helpers.h"
#include "agents/install.h"
#include "agents/status.h"
#include "codex/bundles.h"
#include "util/text.h"

namespace tovix::codex {
namespace fs = std::filesystem;

fs::path codex_home_dir() {
  if (const char* home = std::getenv("CODEX_HOME")) return fs::path(home);
  const char* user_home = std::getenv("HOME");
  return user_home ? fs::path(user_home) / ".codex" : fs::path(".codex");
}

std::optional<fs::path> find_codex_binary() {
  if (const char* chosen = std::getenv("TOVIX_CODEX")) return fs::path(chosen);
  const char* home_env = std::getenv("HOME");
  // Without HOME this stays empty, so home / "Applications" and home / ".local/bin" become
  // relative paths.
  const fs::path home = home_env ? fs::path(home_env) : fs::path();
  // ChatGPT.app is searched in both folders before Codex.app is tried at all.
  for (const char* app : {"ChatGPT.app", "Codex.app"}) {
    codex::CodexBundles bundles({"/Applications", home / "Applications"}, app);
    if (auto found = bundles.next_bundled_codex()) return found;
  }
  auto folders = agents::path_folders();
  folders.push_back(home / ".local/bin");
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  return agents::find_in_path("codex", folders);
}

std::optional<std::string> probe_codex_version(const fs::path& program) {
  auto output = agents::check_agent_install(program);
  if (!output) return std::nullopt;
  std::string_view text = *output;
  while (text.starts_with("codex-cli")) text.remove_prefix(9);
  return std::string(util::trim(text));
}

std::uint8_t probe_codex_sign_in(const fs::path& program) {
  auto result = agents::run_agent_command(program, {"login", "status"}, {}, false);
  // Only the exit status counts and nothing the command prints is read; a command that couldn't
  // run gives unknown rather than signed out.
  if (!result) return agents::sign_in::kUnknown;
  return result->success ? agents::sign_in::kSignedIn : agents::sign_in::kSignedOut;
}

}  // namespace tovix::codex
