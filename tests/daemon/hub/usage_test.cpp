/*
 * Exercises the per-agent usage cache behind get_usage: when a check is due and why, how long a
 * recorded outcome keeps the next check away, the growing wait after failures, an hourly budget of
 * checks shared by all agents, windows stored from turns, and get_usage through the hub index. The
 * cache is process-wide, so the fixture empties it before and after each test. Each helper holds
 * usage_cache_mutex around the call the way callers of these functions must. Times are offsets
 * from one t0 per test.
 */
#include "hub/usage.h"

#include "claude/usage.h"
#include "index_fixture.h"

namespace tovix::hub {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<std::vector<model::UsageLimit>, std::string>;

// resets is the second at which the window resets; a window is no longer answered once the second
// passed to cached_usage_limits reaches it (4'999 answers it, 5'000 doesn't).
model::UsageLimit window(std::string name, double used, std::optional<std::int64_t> resets = std::nullopt) {
  return model::UsageLimit{i18n::Text::from(std::move(name)), used, resets};
}

class UsageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_usage_cache(); }
  void TearDown() override { reset_usage_cache(); }

  // Null means no check is due. `second` is the current time in seconds compared with the windows'
  // resets; its default of 1'000 lies before the 5'000 used below.
  std::optional<std::string> reason(UsageClock::time_point now, std::int64_t second = 1'000) {
    std::lock_guard lock(usage_cache_mutex());
    return usage_check_reason(usage_cache(), "agent", now, second);
  }
  // Returns how many seconds the next check waits: 300 after a success, longer after failures or
  // an empty answer.
  std::int64_t record(UsageClock::time_point now, const Outcome& outcome) {
    std::lock_guard lock(usage_cache_mutex());
    return record_usage_check(usage_cache(), "agent", now, outcome);
  }
  std::vector<model::UsageLimit> cached(std::int64_t second = 1'000) {
    std::lock_guard lock(usage_cache_mutex());
    return cached_usage_limits(usage_cache(), "agent", second);
  }

  const UsageClock::time_point t0 = UsageClock::now();
};

TEST_F(UsageCacheTest, ChecksWhenDueAndBacksOffAfterFailures) {
  EXPECT_EQ(reason(t0), "nothing cached");
  EXPECT_EQ(record(t0, Outcome{{window("Week", 10, 5'000)}}), 300);
  EXPECT_EQ(reason(t0 + 120s), std::nullopt) << "fresh for five minutes";
  EXPECT_EQ(reason(t0 + 301s), "cached 5 min ago");
  // At the same age, a window whose reset has come is the reason given instead of the age.
  EXPECT_EQ(reason(t0 + 301s, 5'000), "a window reset");
  EXPECT_EQ(cached(4'999).size(), 1u);
  EXPECT_TRUE(cached(5'000).empty()) << "a window past its reset isn't answered";

  // Failures in a row: 300, 900, 1,800, 1,800 s; the windows stay.
  auto now = t0 + 301s;
  // Each failure is recorded when the previous wait has just run out, so the waits grow 300, 900,
  // 1'800 and stay at 1'800.
  for (std::int64_t expected : {300, 900, 1'800, 1'800}) {
    EXPECT_EQ(record(now, std::unexpected(std::string("no"))), expected);
    EXPECT_EQ(reason(now + std::chrono::seconds(expected - 1)), std::nullopt) << "backing off";
    now += std::chrono::seconds(expected);
  }
  EXPECT_EQ(cached().size(), 1u);
  // A success replaces the kept windows and sets the wait back to 300, and the failure count
  // starts again from the first step.
  EXPECT_EQ(record(now, Outcome{{window("5h", 1)}}), 300);
  EXPECT_EQ(record(now, std::unexpected(std::string("no"))), 300) << "a success resets the count";

  // An empty answer keeps the windows and waits 30 minutes.
  EXPECT_EQ(record(now, Outcome{std::vector<model::UsageLimit>{}}), 1'800);
  EXPECT_EQ(cached().size(), 1u);
}

// Twelve different agents each get a reason at t0, which uses up the hour's checks; a thirteenth
// agent with nothing cached then gets none until t0 + 3'600 s.
TEST_F(UsageCacheTest, TwelveChecksAnHourForAllAgents) {
  for (int i = 0; i < 12; ++i) {
    std::lock_guard lock(usage_cache_mutex());
    EXPECT_TRUE(usage_check_reason(usage_cache(), "agent-" + std::to_string(i), t0, 1'000));
  }
  EXPECT_EQ(reason(t0 + 10s), std::nullopt);
  EXPECT_EQ(reason(t0 + 3'600s), "nothing cached") << "the hour has passed";
}

// A window with a name already stored is replaced (Week 10 becomes Week 30), and the five-hour
// window, shown as "5h", comes first though it arrived second.
TEST_F(UsageCacheTest, TurnsReplaceWindowsByNameFiveHoursFirst) {
  store_turn_usage("agent", window("Week", 10));
  store_turn_usage("agent", model::UsageLimit{claude::claude_usage_label("five_hour"), 20, std::nullopt});
  store_turn_usage("agent", window("Week", 30));
  auto windows = cached();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].name.to_string(), "5h");
  EXPECT_EQ(windows[1].used_percent, 30);
  EXPECT_EQ(reason(UsageClock::now()), std::nullopt) << "a turn's report counts as fresh";
}

// a and b are the index fixture's fake agents, and usage_calls counts how often each was asked.
TEST_F(HubIndexTest, GetUsageAsksTheAgentOnlyWhenDueAndNeverHangs) {
  reset_usage_cache();
  auto refused = call("get_usage", [] {
    core::Args args;
    args.agent = "no-such-agent";
    return args;
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsupported");

  core::Args args;
  args.agent = "fake-a";
  auto answer = call("get_usage", args);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json::Value{{"windows", json::Value::array()}}));
  // Without "usage" among its words the agent is never asked and the answer is an empty window
  // list.
  EXPECT_EQ(a->usage_calls, 0) << "no usage capability";

  a->words = {"usage"};
  a->usage_answer = std::vector<model::UsageLimit>{window("Week", 42.5)};
  answer = call("get_usage", args);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["windows"].size(), 1u);
  EXPECT_EQ((*answer)["windows"][0]["usedPercent"], 42.5);
  answer = call("get_usage", args);
  // The second call falls inside the 300 s freshness, so the agent is asked once in all.
  EXPECT_EQ(a->usage_calls, 1) << "answered from the cache";

  // A read that hangs is abandoned at the limit and counts as a failure.
  b->words = {"usage"};
  // The 60 s read is far beyond the 100 ms read limit, so the call returns empty windows instead
  // of waiting, and the second call falls inside the failure wait.
  b->usage_delay = 60s;
  UsageLimits limits;
  limits.read_limit = 100ms;
  set_usage_limits(limits);
  args.agent = "fake-b";
  const auto start = std::chrono::steady_clock::now();
  answer = call("get_usage", args);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["windows"], json::Value::array());
  answer = call("get_usage", args);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(b->usage_calls, 1) << "backing off after the failure";
  // The limits and the cache are process-wide, so both go back to their defaults for the tests
  // that follow.
  set_usage_limits(UsageLimits{});
  reset_usage_cache();
}

}  // namespace
}  // namespace tovix::hub
