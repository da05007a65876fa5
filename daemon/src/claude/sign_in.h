#pragma once
// Sign-in checks of a Claude Code engine (a program with its launch settings),
// for custom agents and the Claude launch settings, through the process-wide
// sign-in cache of agents/sign_in.h.
#include <cstdint>
#include <string>

#include "claude/engine.h"

namespace tovix::claude {

// The engine variant: custom agents and the Claude launch settings; the probe
// is `probe_sign_in` of the engine.
std::uint8_t refresh_sign_in_status(const std::string& key, bool hold, const ClaudeEngine& engine);

// `auth status` of the engine's program (its probe command, standard error
// discarded, working folder $HOME, 20 s, process group killed): kUnknown when
// it has no program or no answer, else read_logged_in of the output.
std::uint8_t probe_sign_in(const ClaudeEngine& engine);

}  // namespace tovix::claude
