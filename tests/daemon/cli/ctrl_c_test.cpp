#include <gtest/gtest.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/entry.h"

namespace tovix::cli {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Interrupts once the wait is set up (the first operand starts first, on this
// single thread), then idles far longer than the test takes.
asio::awaitable<void> interrupt_then_idle() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ::raise(SIGINT);
  asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await idle.async_wait(asio::use_awaitable);
}

TEST(WaitForCtrlC, CompletesAtAnInterruptInsteadOfEndingTheProcess) {
  asio::io_context io;
  bool interrupted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await (wait_for_ctrl_c() || interrupt_then_idle());
        interrupted = first.index() == 0 && std::get<0>(first).has_value();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(interrupted);
}

}  // namespace
}  // namespace tovix::cli
