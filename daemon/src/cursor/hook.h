#pragma once
// Cursor's answers to its hook events, the plugin folder through which Cursor
// learns of the hooks (passed with "--plugin-dir"), and the `cursor-hook
// <EVENT>` subcommand that its hooks run.
//
// The plugin folder, home_dir()/"cursor-plugin", holds
// ".cursor-plugin/plugin.json" and "hooks/hooks.json" (pretty JSON, two-space
// indentation, keys sorted, no final newline). It is rewritten before every
// phone turn under a process-wide mutex; its content depends only on the
// daemon's own path, and its fingerprint decides whether the self-test runs
// again.
#include <expected>
#include <filesystem>
#include <string>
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

// The command a hook of the plugin runs: the program path in single quotes ('\''
// for a quote in it), " cursor-hook " and the event.
std::string cursor_hook_command(const std::filesystem::path& own_program, std::string_view event);
// The two files' texts.
std::string cursor_plugin_json();
std::string cursor_hooks_json(const std::filesystem::path& own_program);
// The first 8 bytes of SHA-256("{plugin.json}\n{hooks.json}") as 16 hex digits.
std::string cursor_plugin_fingerprint(std::string_view plugin_json, std::string_view hooks_json);
// Writes both files into `folder` and checks each (agents::write_verified_file);
// the fingerprint, or the first file's error. Blocking; any thread.
std::expected<std::string, std::string> install_cursor_plugin(const std::filesystem::path& folder,
                                                              const std::filesystem::path& own_program);

// Reads the event's input from standard input, asks the phone turn named by the two
// variables (or answers by itself when they aren't both set: no phone turn runs),
// prints the answer as one line of JSON and returns the exit code.
int cursor_hook_main(std::string_view event);

}  // namespace tovix::cursor
