/*
 * Decides whether the phone may act on a chat. It reads the agent's status on the blocking pool,
 * then, under the chat's lock, either refuses a chat whose live session runs a turn or closes an
 * idle one. An idle session first leaves the live map and is then closed by a spawned task that
 * takes the chat's lock with it, so `ensure_chat_free` waits for the close by joining that task.
 * `close_opened_elsewhere` takes the same lock and ends the session whatever its state.
 */
#include "hub/busy.h"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "hub/live.h"
#include "hub/refusals.h"
#include "hub/stopping.h"
#include "log/log.h"
#include "log/outside_text.h"

namespace tovix::hub {
namespace {

// Closes the session that a busy check took out of the map, then lets the
// chat's lock go.
runtime::Task<void> close_idle_session(LiveChatHandle live, std::string chat_id, HeldChatLock held) {
  co_await close_live_chat(std::move(live));
  log::out("{}[turns] closed {}: no longer needed\n", log::log_timestamp(), log::log_safe(chat_id));
  held.unlock();
}

}  // namespace

runtime::Task<std::optional<core::PhoneError>> agent_availability(agents::AgentHandle agent) {
  std::optional<agents::AgentStatus> status;
  std::string failure;
  try {
    auto job = [agent] { return agent->status(); };
    status = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // No status means the read threw: its message, or "unknown error", goes back under the unknown
  // code.
  if (!status) co_return core::PhoneError{i18n::Text::from(std::move(failure)), core::code::kUnknown};
  // A status without a problem text always passes; with one, only ready, checking and unsure pass,
  // and every other state refuses with that problem text.
  if (!status->problem) co_return std::nullopt;
  switch (status->state) {
    case agents::AgentState::ready:
    case agents::AgentState::checking:
    case agents::AgentState::unsure:
      co_return std::nullopt;
    default:
      co_return core::PhoneError{*status->problem, core::code::kUnavailable};
  }
}

runtime::Task<std::expected<std::optional<runtime::JoinHandle<void>>, core::PhoneError>> check_chat_busy(
    std::string chat_id) {
  using Answer = std::expected<std::optional<runtime::JoinHandle<void>>, core::PhoneError>;
  HeldChatLock held = co_await lock_chat(chat_id);
  auto live = live_chat(chat_id);
  // An early answer releases the chat's lock when `held` is destroyed; only the spawned close
  // below takes the lock with it.
  if (!live) co_return Answer{};
  if (live->any_turn_running()) {
    co_return std::unexpected(core::PhoneError{busy_text(*live->agent), core::code::kBusy});
  }
  // Idle: out of the map first, so that nothing picks the session up while it closes.
  if (!remove_live_chat_if_current(chat_id, *live)) co_return Answer{};
  auto executor = co_await runtime::asio::this_coro::executor;
  auto closing = runtime::spawn(executor, close_idle_session(std::move(live), chat_id, std::move(held)));
  co_return Answer{std::move(closing)};
}

runtime::Task<std::optional<core::PhoneError>> ensure_chat_free(std::string chat_id) {
  auto checked = co_await check_chat_busy(std::move(chat_id));
  if (!checked) co_return std::move(checked.error());
  // A close that failed or was cancelled counts as finished.
  if (*checked) (void)co_await (*checked)->join();
  co_return std::nullopt;
}

runtime::Task<void> close_opened_elsewhere(std::string chat_id) {
  HeldChatLock held = co_await lock_chat(chat_id);
  auto live = take_live_chat(chat_id);
  if (!live) co_return;
  // A running turn is interrupted before its session closes; a session that is busy without a turn
  // is stopped instead.
  if (live->turn_running.load()) {
    co_await interrupt_turn(live);
    co_await close_live_chat(live);
  } else if (live->session->is_busy()) {
    co_await stop_live_chat(live);
  } else {
    co_await interrupt_turn(live);
    co_await close_live_chat(live);
  }
  log::out("{}[turns] closed {}: open in another process\n", log::log_timestamp(), log::log_safe(chat_id));
}

}  // namespace tovix::hub
