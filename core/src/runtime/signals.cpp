/*
 * Waits for one operating-system signal through a signal_set that lives only for this wait, on the
 * caller's executor.
 */
#include "runtime/signals.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovix::runtime {

namespace asio = boost::asio;

asio::awaitable<int> wait_for_signal(int signo) {
  asio::signal_set set(co_await asio::this_coro::executor);
  set.add(signo);  // throws on failure
  // Completes with the delivered signal number.
  co_return co_await set.async_wait(asio::use_awaitable);
}

}  // namespace tovix::runtime
