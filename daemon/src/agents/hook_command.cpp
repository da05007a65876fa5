#include "agents/hook_command.h"

#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace tovix::agents {

HookReply hook_command_request(int input_fd, const std::filesystem::path& socket_path, std::string_view secret,
                               std::string_view event, const HookRefusal& refuse) {
  auto input = platform::read_to_end(input_fd, kMaxHookInputBytes);
  if (input.over_limit) return refuse(event, kHookUnrecognized);
  return hook_client_request(socket_path, secret, event, input.bytes, refuse);
}

void drop_hook_input(int input_fd) {
  char buf[65536];
  std::size_t taken = 0;
  // Like the read in a turn: up to one byte past the limit, which tells it is reached.
  while (taken <= kMaxHookInputBytes) {
    const std::size_t room = kMaxHookInputBytes - taken + 1;
    const ssize_t n = ::read(input_fd, buf, room < sizeof buf ? room : sizeof buf);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace tovix::agents
