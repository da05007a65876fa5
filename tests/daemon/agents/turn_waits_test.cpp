// Which of a turn runner's sources it takes first.
#include "agents/turn_waits.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "runtime/runtime.h"

namespace tovix::agents {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every source that is ready is taken first now and then, so a flood on one
// can't starve another; none ready gives none.
TEST(TurnWaits, ReadySourcesAreTakenFairly) {
  std::minstd_rand random(7);
  const std::array<bool, 5> all = {true, true, true, true, true};
  std::vector<int> taken(all.size());
  for (int pass = 0; pass < 500; ++pass) ++taken[static_cast<std::size_t>(*pick_ready_source(random, all))];
  for (std::size_t source = 0; source < all.size(); ++source) EXPECT_GT(taken[source], 50) << source;

  const std::array<bool, 6> one = {false, false, false, false, false, true};
  for (int pass = 0; pass < 20; ++pass) EXPECT_EQ(pick_ready_source(random, one), 5);
  const std::array<bool, 3> none = {false, false, false};
  EXPECT_EQ(pick_ready_source(random, none), std::nullopt);
}

TEST(TurnWaits, TimersAreDueOnceTheirTimeHasCome) {
  const auto now = Clock::now();
  EXPECT_FALSE(is_due(std::nullopt, now));
  EXPECT_TRUE(is_due(now - 1ms, now));
  EXPECT_TRUE(is_due(now, now));
  EXPECT_FALSE(is_due(now + 1ms, now));

  runtime::Runtime rt{runtime::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  runtime::Interval soon(rt.executor(), 1h, Clock::duration::zero());
  EXPECT_TRUE(is_due(soon, Clock::now()));
  rt.block_on(soon.tick());  // at once: it was due
  EXPECT_FALSE(is_due(soon, Clock::now()));
  EXPECT_TRUE(is_due(soon, Clock::now() + 2h));
}

}  // namespace
}  // namespace tovix::agents
