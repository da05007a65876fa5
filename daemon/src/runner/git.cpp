#include "runner/git.h"

#include <chrono>

#include "platform/process.h"
#include "runner/command.h"

namespace tovix::runner {

std::optional<std::string> git_command(const std::filesystem::path& folder,
                                       std::initializer_list<std::string_view> args,
                                       unsigned limit_secs) {
  platform::Command cmd("git");
  cmd.arg("-C").arg(folder.string()).arg("-c").arg("core.quotePath=false").args(args);
  cmd.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_TERMINAL_PROMPT", "0");
  auto out = run_with_time_limit(std::move(cmd), std::chrono::seconds(limit_secs));
  if (!out || !out->success()) return std::nullopt;
  return lossy_utf8(out->stdout);
}

std::optional<std::string> git_hooks_path(const std::filesystem::path& folder) {
  auto out = git_command(folder, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"}, 2);
  if (!out) return std::nullopt;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  if (out->empty()) return std::nullopt;
  return out;
}

}  // namespace tovix::runner
