#pragma once
// The usage cache: every agent's usage windows, asked of the agent only when
// there is a reason and the budget allows, backed off after failures, and also
// filled by the windows agents report during ordinary turns. Nothing is written
// to disk; the cache starts empty with every run.
//
// Budget: at most 12 checks per rolling hour for all agents together. A check
// is due when nothing is cached, a window has reset, or the windows are 300 s
// old, and no back-off runs (300, 900, then 1,800 s after failures in a row;
// 1,800 s after an empty answer, 300 s after a good one).
//
// The cache is one process-wide record behind one mutex, held only for the
// short calls below and never across a wait. Three cache operations take the
// record with its mutex held by the caller; `store_turn_usage` and
// `get_usage_windows` lock it themselves.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "json/value.h"
#include "model/usage_limit.h"
#include "runtime/runtime.h"

namespace tovix::hub {

using UsageClock = std::chrono::steady_clock;

struct UsageCacheEntry {
  std::vector<model::UsageLimit> windows;               // as last learned; empty: none yet
  std::optional<UsageClock::time_point> updated_at;     // none: never learned
  std::optional<UsageClock::time_point> next_check_at;  // none: no back-off
  unsigned failures = 0;                          // failed checks in a row
};

struct UsageCache {
  std::deque<UsageClock::time_point> check_times;      // starts of the checks of the last hour
  std::map<std::string, UsageCacheEntry, std::less<>> entries;  // by agent id; never removed
};

// The process-wide cache (created empty on first use) and its mutex; hold the
// mutex around every use of the cache.
UsageCache& usage_cache();
std::mutex& usage_cache_mutex();

// Why to ask the agent now ("nothing cached", "a window reset", "cached {} min
// ago"), or none. A reason counts the check against the hourly budget; a check
// the budget refuses is logged ("usage check for {} skipped ({}): 12 checks in
// the last hour").
std::optional<std::string> usage_check_reason(UsageCache& cache, std::string_view agent_id,
                                              UsageClock::time_point now, std::int64_t now_seconds);
// Records a check's outcome; answers the back-off in whole seconds.
std::int64_t record_usage_check(UsageCache& cache, std::string_view agent_id, UsageClock::time_point now,
                                const std::expected<std::vector<model::UsageLimit>, std::string>& outcome);
// The agent's windows that have not reset by `now_seconds`, in stored order.
std::vector<model::UsageLimit> cached_usage_limits(const UsageCache& cache, std::string_view agent_id,
                                            std::int64_t now_seconds);
// A window an agent reported during a turn: replaces the stored window of the
// same name, "5h" first. Any thread.
void store_turn_usage(std::string_view agent_id, model::UsageLimit window);

// The limits of a check; tests shorten them.
struct UsageLimits {
  // An agent's usage read that runs longer counts as failed ("no answer in {}
  // s") and is abandoned, so that it can't hold up later requests.
  std::chrono::milliseconds read_limit{30'000};
};
UsageLimits usage_limits();
void set_usage_limits(const UsageLimits& limits);

// The get_usage answer {"windows": [...]} for the agent: empty without the
// "usage" capability; otherwise, under the agent's check lock, one check when
// one is due (logged with its reason and outcome), then the cached windows. A
// failed check is never an error. Resumes on the caller's executor.
runtime::Task<json::Value> get_usage_windows(agents::AgentHandle agent);

// Tests: empties the cache.
void reset_usage_cache();

}  // namespace tovix::hub
