/*
 * Locates the `cursor-agent` program, reads its version and probes its sign-in state, as thin
 * layers over the shared agents helpers.
 */
#include "cursor/locate.h"

#include "agents/commands.h"
#include "agents/helpers.h"
#include "agents/install.h"
#include "agents/status.h"
#include "util/text.h"

namespace tovix::cursor {
namespace fs = std::filesystem;

std::optional<fs::path> find_cursor_binary() { return agents::find_cli_program("TOVIX_CURSOR", "cursor-agent"); }

std::optional<std::string> cursor_agent_version(const fs::path& program) {
  const fs::path folder = program.parent_path();
  // For ".../versions/{V}/cursor-agent", the folder is {V} and its parent is named "versions", so
  // {V} is returned without running the program.
  if (folder.has_parent_path() && folder.parent_path().filename() == "versions") {
    if (folder.filename().empty()) return std::nullopt;
    return util::to_valid_utf8(folder.filename().native());
  }
  return agents::check_agent_install(program);
}

std::uint8_t probe_cursor_sign_in(const fs::path& program) {
  // Runs `cursor-agent status` with no extra input.
  auto result = agents::run_agent_command(program, {"status"}, {}, false);
  if (!result) return agents::sign_in::kUnknown;
  const std::string& out = result->output;
  // The capital "L" keeps "Not logged in" from matching here. "unable to fetch" turns an otherwise
  // logged-in reply into unsure.
  if (out.find("Logged in") != std::string::npos && out.find("unable to fetch") == std::string::npos) {
    return agents::sign_in::kSignedIn;
  }
  return out.find("Not logged in") != std::string::npos ? agents::sign_in::kSignedOut : agents::sign_in::kUnsure;
}

}  // namespace tovix::cursor
