#pragma once
// The hook command's side of a phone turn (`tovix cursor-hook <event>`, `tovix
// antigravity-hook <event>`): its input, read only in a phone turn and only as
// much as a phone request can carry, and the daemon's answer through the turn's
// hook socket (agents/hook_socket.h).
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "agents/hook_socket.h"

namespace tovix::agents {

// The most a hook command reads of its standard input: what the largest phone
// request can carry.
inline constexpr std::size_t kMaxHookInputBytes = 16 * 1024 * 1024;

// The command's answer in a phone turn: reads its input from `input_fd` (to its
// end, at most kMaxHookInputBytes; a read error keeps what was read) and asks
// the daemon with hook_client_request. A larger input is answered
// refuse(event, kHookUnrecognized) without asking: the phone couldn't be shown
// it. Commands call it only in a phone turn; outside one their input is never
// read. Blocking.
HookReply hook_command_request(int input_fd, const std::filesystem::path& socket_path, std::string_view secret,
                               std::string_view event, const HookRefusal& refuse);

}  // namespace tovix::agents
