// The relay's count of live sessions, which stopped() waits on to reach 0:
// sessions end on several threads at once.
#include "relayd/state.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

namespace tovix::relayd {
namespace {

TEST(RelayLiveCount, EndsAtZeroWhenSessionsEndOnManyThreads) {
  asio::io_context io;
  Server::State st(io.get_executor(), ServerOptions{});
  constexpr int kThreads = 4, kRounds = 3000;
  // Each round the threads end one session each at the same moment.
  std::barrier start(kThreads + 1), ended(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        st.add_live(-1);
        ended.arrive_and_wait();
      }
    });
  int stale = 0;
  for (int r = 0; r < kRounds; ++r) {
    st.add_live(kThreads);
    start.arrive_and_wait();
    ended.arrive_and_wait();
    if (*st.active.borrow() != 0) ++stale;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0) << "rounds that ended with a stale count, of " << kRounds;
}

}  // namespace
}  // namespace tovix::relayd
