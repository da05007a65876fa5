/*
 * Helpers for a turn runner that races several sources: waits that never finish when a source is
 * absent, due checks for timers, and a fair pick among sources that are already ready.
 */
#include "agents/turn_waits.h"

namespace tovix::agents {

runtime::Task<void> never() { co_await runtime::sleep_for(std::chrono::hours(24 * 365)); }

runtime::Task<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> when) {
  if (when) {
    co_await runtime::sleep_until(*when);
  } else {
    co_await never();
  }
}

bool is_due(const runtime::Interval& interval, std::chrono::steady_clock::time_point now) {
  return interval.next_tick() <= now;
}

bool is_due(std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::steady_clock::time_point now) {
  return deadline && *deadline <= now;
}

std::optional<int> pick_ready_source(std::minstd_rand& random, std::span<const bool> ready) {
  const int count = static_cast<int>(ready.size());
  if (count == 0) return std::nullopt;
  // Starts at a random index and wraps; e.g. with count 3 and first 2, it checks 2, 0, then 1.
  const int first = static_cast<int>(random() % static_cast<unsigned>(count));
  for (int k = 0; k < count; ++k) {
    const int source = (first + k) % count;
    if (ready[static_cast<std::size_t>(source)]) return source;
  }
  return std::nullopt;
}

}  // namespace tovix::agents
