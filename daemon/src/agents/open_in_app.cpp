#include "agents/open_in_app.h"

#include <exception>
#include <utility>

#include "platform/process.h"
#include "runtime/time.h"
#include "transport/child_io.h"

namespace tovix::agents {

runtime::Task<bool> open_link_in_background(std::string link, std::chrono::steady_clock::duration limit) {
  platform::Command command("open");
  command.args({"-g", link});
  command.stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::null)
      .stderr_mode(platform::Stdio::null)
      .kill_on_drop(true)
      .new_process_group();
  auto child = platform::spawn(command);
  if (!child) co_return false;
  if (!co_await runtime::with_timeout(transport::wait_child_exit(*child), limit)) {
    co_await transport::kill_and_reap(*child);
    co_return false;
  }
  (void)child->signal_group(SIGKILL);  // nothing of it outlives it
  auto status = child->wait();
  co_return status && status->success();
}

runtime::Task<bool> open_in_app_and_wait(std::string link, std::function<bool()> taken, OpenInAppLimits limits) {
  if (!co_await open_link_in_background(std::move(link), limits.open_wait)) co_return false;
  // Every check, the last one too, is followed by its wait: the app has all of
  // checks × interval to take the chat.
  for (int check = 0; check < limits.checks; ++check) {
    auto ask = [taken]() {
      try {
        return taken();
      } catch (const std::exception&) {
        return false;
      }
    };
    if (co_await runtime::run_blocking(std::move(ask))) co_return true;
    co_await limits.wait(limits.check_interval);
  }
  co_return false;
}

}  // namespace tovix::agents
