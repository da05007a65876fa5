#include "state/mac_name.h"

#include "platform/host.h"
#include "platform/process.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::state {

namespace {

// Without the tool's answer the computer is called by its host name, which is
// how a machine without `scutil` names itself; "Mac" only when it has none.
std::string fallback_name() { return platform::host_name().value_or("Mac"); }

}  // namespace

std::string mac_name(std::chrono::nanoseconds limit) {
  platform::Command command("scutil");
  command.args({"--get", "ComputerName"});
  auto output = runner::run_with_time_limit(std::move(command), limit);
  // The exit status is not looked at: what the tool printed is the name.
  if (!output) return fallback_name();
  std::string text = runner::lossy_utf8(output->stdout);
  std::string name(util::trim(text));
  return name.empty() ? fallback_name() : name;
}

}  // namespace tovix::state
