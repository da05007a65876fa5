/*
 * Serves get_usage: a per-agent async lock lets only one check per agent run at a time, and the
 * cache mutex is taken three times in short scopes, never across a co_await. Under the cache
 * mutex, usage_check_reason decides whether a check is due and charges it to the hourly budget.
 * The agent is then asked through bounded_usage with no mutex held, record_usage_check stores the
 * outcome and its back-off, and cached_usage_limits picks the windows that have not reset.
 * store_turn_usage writes the same cache from turns, outside the check lock.
 */
#include "hub/usage.h"

#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "lib/keys.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

constexpr std::int64_t kFreshSeconds = 300;
constexpr std::int64_t kEmptyBackOff = 1'800;
// Indexed by failures in a row, capped at the last entry: the first failure backs off 300 s, the
// second 900 s, the third and later 1,800 s.
constexpr std::int64_t kBackOffs[] = {300, 900, 1'800};
constexpr std::size_t kChecksPerHour = 12;
constexpr std::int64_t kHour = 3'600;

// Truncates to whole seconds, so 299.9 s counts as 299 and is still fresh.
std::int64_t usage_seconds(UsageClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

struct UsageLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<runtime::AsyncMutex>, std::less<>> locks;  // never removed
};

// The mutex is shared so the caller can hold it across awaits. Entries are kept, so every call for
// one id returns the same mutex.
std::shared_ptr<runtime::AsyncMutex> usage_lock(const std::string& agent_id) {
  static UsageLocks registry;
  std::lock_guard lock(registry.mutex);
  auto& slot = registry.locks[agent_id];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

std::mutex& usage_limits_mutex() {
  static std::mutex mutex;
  return mutex;
}

UsageLimits& usage_limits_slot() {
  static UsageLimits limits;
  return limits;
}

using UsageOutcome = std::expected<std::vector<model::UsageLimit>, std::string>;

// Wrapped as a task of its own so bounded_usage can spawn it and abort it.
runtime::Task<UsageOutcome> read_usage(agents::AgentHandle agent) { co_return co_await agent->usage(); }

// The agent's usage read, abandoned after the limit: its task is told to stop
// and left to end on its own, so a read that hangs can't hold the agent's check
// lock.
runtime::Task<UsageOutcome> bounded_usage(agents::AgentHandle agent, std::chrono::milliseconds limit) {
  auto executor = co_await runtime::asio::this_coro::executor;
  auto read = runtime::spawn(executor, read_usage(std::move(agent)));
  // Index 1 means the sleep ended first. The message shows whole seconds: 30,000 ms gives "no
  // answer in 30 s".
  auto first = co_await runtime::race(read.ready(), runtime::sleep_for(limit));
  if (first.index() == 1) {
    read.abort();
    co_return std::unexpected(fmt::format("no answer in {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  auto done = read.try_join();
  if (!done) co_return std::unexpected(std::string("no answer"));
  if (!*done) co_return std::unexpected(done->error().message);
  co_return std::move(**done);
}

json::Value windows_answer(const std::vector<model::UsageLimit>& windows) {
  json::Value list = json::Value::array();
  for (const auto& window : windows) list.push_back(window.to_json());
  json::Value answer = json::Value::object();
  answer["windows"] = std::move(list);
  return answer;
}

}  // namespace

UsageCache& usage_cache() {
  static UsageCache cache;
  return cache;
}

std::mutex& usage_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

// operator[] creates an entry for a new agent, which then has no windows and no updated_at, so the
// reason is "nothing cached". The reason is chosen first, and a fresh cache returns before the
// back-off test. For example, an age of 600 s gives "cached 10 min ago". A running back-off holds
// off even a reset. Times an hour old or more are dropped from the budget. The check is counted
// before it runs, so failed checks use up budget too.
std::optional<std::string> usage_check_reason(UsageCache& cache, std::string_view agent_id,
                                              UsageClock::time_point now, std::int64_t now_seconds) {
  auto& entry = cache.entries[std::string(agent_id)];
  std::string reason;
  const bool reset = std::any_of(entry.windows.begin(), entry.windows.end(), [&](const model::UsageLimit& window) {
    return window.resets_at && now_seconds >= *window.resets_at;
  });
  if (reset) {
    reason = entry.updated_at ? "a window reset" : "nothing cached";
  } else if (entry.updated_at) {
    const auto age = usage_seconds(now - *entry.updated_at);
    if (age < kFreshSeconds) return std::nullopt;
    reason = fmt::format("cached {} min ago", age / 60);
  } else {
    reason = "nothing cached";
  }
  if (entry.next_check_at && now < *entry.next_check_at) return std::nullopt;
  while (!cache.check_times.empty() && usage_seconds(now - cache.check_times.front()) >= kHour) {
    cache.check_times.pop_front();
  }
  if (cache.check_times.size() >= kChecksPerHour) {
    log::out("{}usage check for {} skipped ({}): {} checks in the last hour\n", log::log_timestamp(),
             log::log_safe(agent_id), reason, kChecksPerHour);
    return std::nullopt;
  }
  cache.check_times.push_back(now);
  return reason;
}

std::int64_t record_usage_check(UsageCache& cache, std::string_view agent_id, UsageClock::time_point now,
                                const std::expected<std::vector<model::UsageLimit>, std::string>& outcome) {
  auto& entry = cache.entries[std::string(agent_id)];
  std::int64_t back_off = 0;
  if (!outcome) {
    // The index is read before failures is incremented, so a first failure uses 300 s.
    back_off = kBackOffs[std::min<std::size_t>(entry.failures, std::size(kBackOffs) - 1)];
    ++entry.failures;
  } else if (!outcome->empty()) {
    entry.failures = 0;
    entry.windows = *outcome;
    entry.updated_at = now;
    back_off = kBackOffs[0];
  } else {
    entry.failures = 0;
    // An empty answer keeps the old windows and their age, so they are not made fresh by it.
    if (!entry.updated_at) entry.updated_at = now;
    back_off = kEmptyBackOff;
  }
  entry.next_check_at = now + std::chrono::seconds(back_off);
  return back_off;
}

std::vector<model::UsageLimit> cached_usage_limits(const UsageCache& cache, std::string_view agent_id,
                                            std::int64_t now_seconds) {
  std::vector<model::UsageLimit> out;
  // std::less<> allows the lookup by string_view without creating an entry.
  auto it = cache.entries.find(agent_id);
  if (it == cache.entries.end()) return out;
  for (const auto& window : it->second.windows) {
    // The test is strict, so a window whose resets_at equals now_seconds is dropped, which agrees
    // with the >= reset test.
    if (!window.resets_at || *window.resets_at > now_seconds) out.push_back(window);
  }
  return out;
}

void store_turn_usage(std::string_view agent_id, model::UsageLimit window) {
  std::lock_guard lock(usage_cache_mutex());
  auto& entry = usage_cache().entries[std::string(agent_id)];
  // The new window replaces any window of the same name. stable_partition then moves "5h" to the
  // front and keeps the rest in their order. Failures and back-off are left as they were.
  std::erase_if(entry.windows, [&](const model::UsageLimit& stored) { return stored.name == window.name; });
  entry.windows.push_back(std::move(window));
  if (entry.windows.size() > 1) {
    std::stable_partition(entry.windows.begin(), entry.windows.end(),
                          [](const model::UsageLimit& stored) { return stored.name.to_string() == "5h"; });
  }
  // Makes every stored window count as fresh for the next 300 s.
  entry.updated_at = UsageClock::now();
}

UsageLimits usage_limits() {
  std::lock_guard lock(usage_limits_mutex());
  return usage_limits_slot();
}

void set_usage_limits(const UsageLimits& limits) {
  std::lock_guard lock(usage_limits_mutex());
  usage_limits_slot() = limits;
}

runtime::Task<json::Value> get_usage_windows(agents::AgentHandle agent) {
  const auto capabilities = agent->capabilities();
  if (std::find(capabilities.begin(), capabilities.end(), "usage") == capabilities.end()) {
    co_return windows_answer({});
  }
  const std::string id = agent->id();
  auto check_lock = usage_lock(id);
  // A second request for the same agent waits here, then usually finds the cache fresh and skips
  // its own check.
  auto held = co_await check_lock->lock();

  std::optional<std::string> reason;
  {
    std::lock_guard lock(usage_cache_mutex());
    // Window resets are compared with wall-clock seconds, while ages and back-offs use the steady
    // clock.
    reason = usage_check_reason(usage_cache(), id, UsageClock::now(), core::now_ms() / 1'000);
  }
  if (reason) {
    log::out("{}usage check for {} ({})\n", log::log_timestamp(), log::log_safe(id), *reason);
    const auto started = UsageClock::now();
    auto outcome = co_await bounded_usage(agent, usage_limits().read_limit);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(UsageClock::now() - started).count();
    std::int64_t back_off = 0;
    {
      std::lock_guard lock(usage_cache_mutex());
      back_off = record_usage_check(usage_cache(), id, UsageClock::now(), outcome);
    }
    const std::string result =
        outcome ? fmt::format("{} windows", outcome->size()) : "failed: " + log::log_safe(outcome.error());
    log::out("{}usage check for {}: {} in {} ms; next in {} min at the earliest\n", log::log_timestamp(),
             log::log_safe(id), result, elapsed, back_off / 60);
  }
  std::vector<model::UsageLimit> windows;
  {
    std::lock_guard lock(usage_cache_mutex());
    windows = cached_usage_limits(usage_cache(), id, core::now_ms() / 1'000);
  }
  held.unlock();
  co_return windows_answer(windows);
}

void reset_usage_cache() {
  std::lock_guard lock(usage_cache_mutex());
  // Clears the check budget as well as the entries. The per-agent locks and the limits are kept.
  usage_cache() = UsageCache{};
}

}  // namespace tovix::hub
