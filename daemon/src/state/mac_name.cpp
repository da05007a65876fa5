#include "state/mac_name.h"

#include "platform/process.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::state {

std::string mac_name(std::chrono::nanoseconds limit) {
  platform::Command command("scutil");
  command.args({"--get", "ComputerName"});
  auto output = runner::run_with_time_limit(std::move(command), limit);
  // The exit status is not looked at: what the tool printed is the name.
  if (!output) return "Mac";
  std::string text = runner::lossy_utf8(output->stdout);
  std::string name(util::trim(text));
  return name.empty() ? "Mac" : name;
}

}  // namespace tovix::state
