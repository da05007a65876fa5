#include "agents/hook_command.h"

#include "platform/process.h"

namespace tovix::agents {

HookReply hook_command_request(int input_fd, const std::filesystem::path& socket_path, std::string_view secret,
                               std::string_view event, const HookRefusal& refuse) {
  auto input = platform::read_to_end(input_fd, kMaxHookInputBytes);
  if (input.over_limit) return refuse(event, kHookUnrecognized);
  return hook_client_request(socket_path, secret, event, input.bytes, refuse);
}

}  // namespace tovix::agents
