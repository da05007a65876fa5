#pragma once
// Cursor's answers to its hook events, and the `cursor-hook <EVENT>` subcommand
// that Cursor runs (through the plugin that phone turns install) for every event.
#include <string_view>

#include "agents/hook_socket.h"

namespace tovix::cursor {

// The folder of the home folder that holds Cursor turns' hook sockets, and the two
// variables through which a turn hands its socket to the hook command.
inline constexpr std::string_view kCursorHookFolder = "cursor-hooks";
inline constexpr const char* kCursorHookEnv = "TOVIX_CURSOR_HOOK";  // the socket's path
inline constexpr const char* kCursorTurnEnv = "TOVIX_CURSOR_TURN";  // the turn's secret

// {"permission": "allow"}, exit 0.
agents::HookReply cursor_hook_allow();
// {"agent_message": "The user declined this action. Don't retry it another way.",
//  "permission": "deny", "user_message": text}, exit 0.
agents::HookReply cursor_hook_deny(std::string_view text);
// The hook socket's refusal: the deny answer for "preToolUse", an empty object with
// exit code 2 (not handled) for any other event.
agents::HookReply cursor_hook_refusal(std::string_view event, std::string_view text);

// Reads the event's input from standard input, asks the phone turn named by the two
// variables (or answers by itself when they aren't both set: no phone turn runs),
// prints the answer as one line of JSON and returns the exit code.
int cursor_hook_main(std::string_view event);

}  // namespace tovix::cursor
