#pragma once
// The hook command's side of a phone turn (`tovix cursor-hook <event>`, `tovix
// antigravity-hook <event>`): its input, read only as much as a phone request
// can carry, and the daemon's answer through the turn's hook socket
// (agents/hook_socket.h).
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
// it. Blocking.
HookReply hook_command_request(int input_fd, const std::filesystem::path& socket_path, std::string_view secret,
                               std::string_view event, const HookRefusal& refuse);

// Outside a phone turn the answer needs no input, but the agent writes it all
// the same: reads `input_fd` to its end and drops what it reads, so that an
// agent writing more than a pipe holds isn't met by a closed pipe. Stops after
// kMaxHookInputBytes (the rest is the agent's to lose, as in a turn) and at a
// read error. Keeps no more than one small buffer. Blocking.
void drop_hook_input(int input_fd);

}  // namespace tovix::agents
