#include "agents/turn_waits.h"

#include "runtime/time.h"

namespace tovix::agents {

runtime::Task<void> never() { co_await runtime::sleep_for(std::chrono::hours(24 * 365)); }

runtime::Task<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> when) {
  if (when) {
    co_await runtime::sleep_until(*when);
  } else {
    co_await never();
  }
}

std::optional<int> pick_ready_source(std::minstd_rand& random, bool line_ready, bool hook_ready, bool wake_ready) {
  const bool ready[3] = {line_ready, hook_ready, wake_ready};
  const int first = static_cast<int>(random() % 3);
  for (int k = 0; k < 3; ++k) {
    if (ready[(first + k) % 3]) return (first + k) % 3;
  }
  return std::nullopt;
}

}  // namespace tovix::agents
