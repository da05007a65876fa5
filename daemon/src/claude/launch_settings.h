#pragma once
// The Claude launch settings ("claude-launch.json") as the Claude Code agent
// sees them. When the user set them, the agent runs Claude Code through them
// (their program, arguments and environment) and shows their version and
// sign-in state instead of the found program's.
//
// The settings are kept with the custom agents, which speak Claude Code's
// protocol and sit above this folder; their registry installs the source here
// when the program loads it. Until then, and in programs without it, there are
// no launch settings.
//
// Threads: any; the source is read under its own mutex and called outside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent.h"
#include "agents/status.h"
#include "claude/engine.h"
#include "i18n/text.h"

namespace tovix::claude {

// An agent that runs a Claude Code engine of its own (a custom agent, or the
// launch settings), with what the Claude Code agent shows of that engine.
class EngineAgent : public agents::Agent {
 public:
  virtual const ClaudeEngine& engine() const = 0;
  // The program as the user gave it.
  virtual const std::string& engine_command() const = 0;
  // The program file is an executable regular file.
  virtual bool program_present() const = 0;
  // The version text: none without the program, else the cached probe
  // ("unknown" while none is known).
  virtual std::optional<std::string> engine_version() const = 0;
  // The cached version as probed (may start a probe).
  virtual std::optional<std::string> cached_version() const = 0;
  // true / false / none (no program, or not known).
  virtual std::optional<bool> engine_program_state() const = 0;
  // The last failed start's text while it is recent.
  virtual std::optional<i18n::Text> recent_start_failure() const = 0;
  virtual agents::AgentStatus engine_status() const = 0;
};

// The current launch settings; none when they aren't set.
std::shared_ptr<const EngineAgent> launch_settings();
// Installs where launch_settings reads them (replacing an earlier source).
void set_launch_settings_source(std::function<std::shared_ptr<const EngineAgent>()> source);

// "2.1.295 (Claude Code)" reads "Claude Code 2.1.295"; other texts as they are.
std::optional<std::string> engine_version_text(const std::optional<std::string>& version);

}  // namespace tovix::claude
