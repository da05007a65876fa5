// Other processes as the system shows them: start times and liveness.
#include <gtest/gtest.h>

#include <unistd.h>

#include "agents/helpers.h"
#include "agents/processes.h"
#include "platform/proc_info.h"
#include "state/registries.h"

namespace tovix::agents {
namespace {

TEST(ProcInfo, StatLineStartTicks) {
  // The command name may hold blanks and parentheses.
  EXPECT_EQ(platform::stat_start_ticks("42 (a) b) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 100 1"),
            12345u);
  EXPECT_FALSE(platform::stat_start_ticks("42 (short) S 1 2").has_value());
  EXPECT_FALSE(platform::stat_start_ticks("no parenthesis").has_value());
}

TEST(ProcInfo, LiveSessionsOfThisProcess) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto started = platform::process_start_time_ms(::getpid());
  ASSERT_TRUE(started.has_value());
  EXPECT_LE(*started, now_ms + 1000);
  EXPECT_GT(*started, now_ms - 3'600'000);
  EXPECT_TRUE(platform::process_exists(::getpid()));
  EXPECT_FALSE(platform::process_start_time_ms(0).has_value());

  std::vector<LiveSessionEntry> entries{
      {::getpid(), *started + 5'000, "mine", 0},
      {::getpid(), *started + 61'000, "reused", 0},  // the id now belongs to a later process
      {::getpid(), std::nullopt, "no-start", 0},
      {::getpid(), *started, "no-process", 2},
      {1, std::nullopt, "init", 0},
      {std::nullopt, std::nullopt, "no-pid", 0},
  };
  ChatIdSet alive;
  collect_alive_session_ids(entries, alive);
  EXPECT_EQ(alive, (ChatIdSet{"mine", "no-start"}));
}

}  // namespace
}  // namespace tovix::agents
