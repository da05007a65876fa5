/*
 * Coroutines that close or stop live chat sessions: a periodic sweep, a watch for chats opened
 * elsewhere on the Mac, retirement after an agent's start command changes, and shutdown. Each pass
 * first collects its chats, either as ids and handles to check or by taking them out of the
 * live-chat map, and then acts on each chat. The sweep and shutdown spawn one close task per chat
 * on the caller's executor and join them in start order. Retirement spawns its closes without
 * waiting for them, and each close releases the chat's lock when it ends.
 */
#include "hub/housekeeping.h"

#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "hub/index.h"
#include "hub/live.h"
#include "hub/pump.h"
#include "hub/stopping.h"
#include "hub/turn_limits.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

runtime::Task<void> close_for_sweep(LiveChatHandle live, std::string reason) {
  // The running turn is interrupted first, and the close starts only after that is awaited.
  co_await interrupt_turn(live);
  co_await close_live_chat(live);
  log::out("{}[turns] closed conversation {}: {}\n", log::log_timestamp(), log::log_safe(live->chat_id),
           log::log_safe(reason));
}

runtime::Task<void> close_for_retirement(LiveChatHandle live, HeldChatLock held) {
  co_await close_live_chat(live);
  log::out("{}[turns] closed conversation {}: its agent's start command changed\n", log::log_timestamp(),
           log::log_safe(live->chat_id));
  // The chat's lock is held through the whole close, so no other path decides about this chat
  // while its session closes.
  held.unlock();
}

runtime::Task<void> close_quietly(LiveChatHandle live) { co_await close_live_chat(std::move(live)); }

// Waits for the tasks in the order they were started; one that failed or was
// cancelled counts as ended.
runtime::Task<void> join_in_order(std::vector<runtime::JoinHandle<void>>& tasks) {
  // The join results are dropped, so a failed close doesn't stop the later joins.
  for (auto& task : tasks) (void)co_await task.join();
}

// Whether the chat's agent app has taken it back; a failed lookup counts as no.
runtime::Task<bool> in_use_on_mac(std::string chat_id) {
  try {
    auto chat = co_await fetch_chat(std::move(chat_id));
    // A chat the index no longer finds counts as not taken back.
    co_return chat && chat->in_use_on_mac;
  } catch (const std::exception&) {
    co_return false;
  }
}

// The session is busy but no phone turn is running: the agent is running a turn of its own.
bool runs_own_turn(const LiveChat& live) { return !live.turn_running.load() && live.session->is_busy(); }

}  // namespace

runtime::Task<void> sweep_pass() {
  auto executor = co_await runtime::asio::this_coro::executor;
  std::unordered_set<std::string> taken_back;
  for (const auto& id : live_chat_ids()) {
    // The lookups run one at a time, each awaited before the next id.
    if (co_await in_use_on_mac(id)) taken_back.insert(id);
  }
  std::vector<runtime::JoinHandle<void>> closing;
  for (auto& [live, reason] : take_closing_live_chats(taken_back)) {
    closing.push_back(runtime::spawn(executor, close_for_sweep(std::move(live), std::move(reason))));
  }
  co_await join_in_order(closing);
}

runtime::Task<void> sweep_live_sessions() {
  for (;;) {
    co_await runtime::sleep_for(turn_limits().sweep_every);
    co_await sweep_pass();
  }
}

runtime::Task<void> opened_elsewhere_pass() {
  std::vector<LiveChatHandle> candidates;
  for (auto& live : live_chat_list()) {
    if (runs_own_turn(*live) && !live->agent->skip_elsewhere_watch()) candidates.push_back(std::move(live));
  }
  for (auto& live : candidates) {
    std::optional<std::uint8_t> holder;
    try {
      holder = co_await check_opened_elsewhere(live->chat_id);
    } catch (const std::exception&) {
      // A failed check skips the chat for this pass only; the next pass asks again.
      continue;
    }
    if (!holder) continue;
    HeldChatLock held = co_await lock_chat(live->chat_id);
    // This is checked again under the lock, because a phone turn may have started while the lock
    // was awaited; only a chat still running its own turn is removed.
    if (remove_live_chat_if(*live, runs_own_turn)) {
      log::out("{}[turns] {} was opened elsewhere ({}): stopping the agent's own turn\n", log::log_timestamp(),
               log::log_safe(live->chat_id), *holder == agents::holder::kTerminal ? "terminal" : "app");
      co_await stop_live_chat(live);
    }
    held.unlock();
  }
}

runtime::Task<void> watch_opened_elsewhere_turns() {
  for (;;) {
    co_await runtime::sleep_for(turn_limits().elsewhere_watch_every);
    co_await opened_elsewhere_pass();
  }
}

runtime::Task<void> retire_agent_sessions(std::string agent_id) {
  auto executor = co_await runtime::asio::this_coro::executor;
  std::vector<LiveChatHandle> chats;
  for (auto& live : live_chat_list()) {
    if (live->agent->id() == agent_id) chats.push_back(std::move(live));
  }
  for (auto& live : chats) {
    // The mark is set before waiting for the lock, so a busy chat that isn't closed here still
    // sees it before its next turn.
    live->command_changed = true;
    HeldChatLock held = co_await lock_chat(live->chat_id);
    // The chat must be idle and must still be this map entry, or it is left in place and its lock
    // released.
    if (!live->any_turn_running() && remove_live_chat_if_current(live->chat_id, *live)) {
      runtime::spawn(executor, close_for_retirement(live, std::move(held)));
    } else {
      held.unlock();
    }
  }
}

runtime::Task<void> close_all_live_sessions() {
  auto executor = co_await runtime::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> closing;
  for (auto& live : take_all_live_chats()) closing.push_back(runtime::spawn(executor, close_quietly(std::move(live))));
  co_await join_in_order(closing);
}

}  // namespace tovix::hub
