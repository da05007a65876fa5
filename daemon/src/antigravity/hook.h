#pragma once
// The Antigravity CLI's answers to its hook events, and the `antigravity-hook
// <EVENT>` subcommand that it runs (through the hook file that phone turns install).
#include <string_view>

#include "agents/hook_socket.h"

namespace tovix::antigravity {

// The folder of the home folder that holds Antigravity turns' hook sockets, and the
// two variables through which a turn hands its socket to the hook command.
inline constexpr std::string_view kAntigravityHookFolder = "antigravity-sockets";
inline constexpr const char* kAntigravityHookEnv = "TOVIX_ANTIGRAVITY_HOOK";  // socket path
inline constexpr const char* kAntigravityTurnEnv = "TOVIX_ANTIGRAVITY_TURN";  // turn secret

// {"decision": "allow"}, exit 0.
agents::HookReply antigravity_allow_reply();
// {"decision": "deny", "reason": "{text} Don't retry it another way."}, exit 0.
agents::HookReply antigravity_deny_reply(std::string_view text);
// The hook socket's refusal: the deny answer for "PreToolUse", an empty object with
// exit code 2 for any other event.
agents::HookReply antigravity_refusal_reply(std::string_view event, std::string_view text);

// Reads the event's input from standard input, asks the phone turn named by the two
// variables (or answers by itself when they aren't both set: no phone turn runs),
// prints the answer as one line of JSON and returns the exit code.
int antigravity_hook_main(std::string_view event);

}  // namespace tovix::antigravity
