#include "hub/stopping.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "hub/permissions.h"
#include "hub/turn_limits.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

// The session's calls run as tasks of their own holding the session, so that
// a caller that stops waiting leaves them to finish rather than cutting them
// off halfway.
runtime::Task<std::expected<void, i18n::Text>> ask_interrupt(agents::TurnDriverHandle session) {
  co_return co_await session->interrupt();
}
runtime::Task<void> close_session(agents::TurnDriverHandle session) { co_await session->close(); }
runtime::Task<void> yield_session(agents::TurnDriverHandle session) { co_await session->yield_chat(); }

// Seconds as a log line shows them: "10", or "0.05" for a shortened limit.
double seconds_of(std::chrono::milliseconds limit) { return std::chrono::duration<double>(limit).count(); }

// Settles the requests, clears the phone turn, publishes the state, then waits
// for `ending` at most the close wait.
runtime::Task<void> end_live_chat(LiveChatHandle live, runtime::Task<void> ending) {
  resolve_pending_permissions(*live, kCancelled);
  live->turn_running = false;
  chat_state(*live);
  const auto limit = turn_limits().close_wait;
  auto executor = co_await runtime::asio::this_coro::executor;
  auto task = runtime::spawn(executor, std::move(ending));
  auto ended = task.ready();
  if (!co_await runtime::with_timeout(std::move(ended), limit)) {
    log::out("{}[turns] {}'s process didn't stop within {} s\n", log::log_timestamp(),
             log::log_safe(live->chat_id), seconds_of(limit));
  }
}

}  // namespace

runtime::Task<void> interrupt_turn(LiveChatHandle live) {
  if (!live->any_turn_running()) co_return;
  resolve_pending_permissions(*live, kCancelled);
  const auto limits = turn_limits();
  auto executor = co_await runtime::asio::this_coro::executor;
  auto task = runtime::spawn(executor, ask_interrupt(live->session));
  auto answered = task.ready();
  if (co_await runtime::with_timeout(std::move(answered), limits.interrupt_wait)) {
    auto result = task.try_join();
    std::optional<std::string> failure;
    if (result && !*result) failure = result->error().message;
    if (result && *result && !**result) failure = (*result)->error().to_string();
    if (failure) {
      log::out("{}[turns] couldn't stop the turn in {}: {}\n", log::log_timestamp(), log::log_safe(live->chat_id),
               log::log_safe(*failure, log::kLogLongTextLimit));
    }
  }
  const auto deadline = runtime::Clock::now() + limits.interrupt_settle;
  for (;;) {
    if (!live->any_turn_running()) co_return;
    const auto now = runtime::Clock::now();
    if (now >= deadline) co_return;
    co_await runtime::sleep_for(std::min<runtime::Clock::duration>(limits.interrupt_poll, deadline - now));
  }
}

runtime::Task<void> close_live_chat(LiveChatHandle live) {
  auto session = live->session;
  co_await end_live_chat(std::move(live), close_session(std::move(session)));
}

runtime::Task<void> stop_live_chat(LiveChatHandle live) {
  auto session = live->session;
  co_await end_live_chat(std::move(live), yield_session(std::move(session)));
}

}  // namespace tovix::hub
