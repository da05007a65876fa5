/*
 * Checks whether a Claude Code engine is signed in by running its `auth status` command. The probe
 * is handed to agents::refresh_sign_in_key under the caller's key.
 */
#include "claude/sign_in.h"

#include <cstdlib>

#include "agents/commands.h"
#include "agents/probe_answers.h"
#include "agents/sign_in.h"
#include "agents/status.h"

namespace tovix::claude {

std::uint8_t refresh_sign_in_status(const std::string& key, bool hold, const ClaudeEngine& engine) {
  // The lambda captures the engine by copy, so the probe does not refer to the caller's engine
  // object.
  return agents::refresh_sign_in_key(key, [engine] { return probe_sign_in(engine); }, hold);
}

std::uint8_t probe_sign_in(const ClaudeEngine& engine) {
  if (!engine.program) return agents::sign_in::kUnknown;
  auto command = claude_probe_command(engine, *engine.program);
  command.args({"auth", "status"});
  command.stdin_mode(platform::Stdio::null).stderr_mode(platform::Stdio::null).new_process_group();
  // When HOME is unset, no working folder is set here.
  if (const char* home = std::getenv("HOME")) command.cwd(home);
  auto result = agents::run_command_capture(std::move(command), agents::kAgentCommandLimit, true);
  if (!result) return agents::sign_in::kUnknown;
  return agents::read_logged_in(result->output);
}

}  // namespace tovix::claude
