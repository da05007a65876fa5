#include "hub/new_chats.h"

#include <chrono>
#include <exception>
#include <map>

#include <fmt/core.h>

#include "bus/bus.h"
#include "hub/busy.h"
#include "hub/events.h"
#include "hub/index.h"
#include "hub/pump.h"
#include "hub/refusals.h"
#include "hub/turn_limits.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "roster/roster.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

using Clock = std::chrono::steady_clock;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::pair<Clock::time_point, NewChatHandle>> by_request;
};
Registry& registry() {
  static Registry chats;
  return chats;
}

// Sends the event to the waiting stream (waiting for room) and lets it go;
// without a waiter the event is dropped.
runtime::Task<void> send_to_waiter(json::Value event, std::optional<EventSender> waiter) {
  if (!waiter) co_return;
  (void)co_await waiter->send(std::move(event));
}

// A refusal: the id is forgotten, so that a repeat starts afresh, and the
// stream waiting now gets the one error line.
runtime::Task<void> fail_new_chat(const std::optional<std::string>& request_id, NewChat& entry,
                                  core::PhoneError refusal) {
  if (request_id) forget_new_chat(*request_id);
  co_await send_to_waiter(bus::error_event(refusal.text, refusal.code), entry.take_waiter());
}

}  // namespace

std::optional<std::string> NewChat::join(EventSender out) {
  std::optional<EventSender> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  if (chat_id_) return chat_id_;
  dropped = std::move(waiter_);
  waiter_ = std::move(out);
  return std::nullopt;
}

std::optional<EventSender> NewChat::take_waiter() {
  std::optional<EventSender> waiter;
  {
    std::lock_guard lock(mutex_);
    waiter.swap(waiter_);
  }
  if (waiter && waiter->is_closed()) return std::nullopt;
  return waiter;
}

std::optional<EventSender> NewChat::complete(std::string chat_id) {
  std::optional<EventSender> waiter;
  std::lock_guard lock(mutex_);
  waiter.swap(waiter_);
  if (!waiter || waiter->is_closed()) return std::nullopt;
  chat_id_ = std::move(chat_id);
  return waiter;
}

std::optional<std::string> NewChat::chat_id() const {
  std::lock_guard lock(mutex_);
  return chat_id_;
}

NewChatClaim claim_new_chat(const std::string& request_id, EventSender out) {
  auto& chats = registry();
  std::lock_guard lock(chats.mutex);
  const auto now = Clock::now();
  const auto memory = turn_limits().request_memory;
  std::erase_if(chats.by_request, [&](const auto& entry) { return now - entry.second.first >= memory; });
  if (auto it = chats.by_request.find(request_id); it != chats.by_request.end()) {
    if (auto chat_id = it->second.second->join(out)) return NewChatExists{std::move(*chat_id), std::move(out)};
    return NewChatJoined{};
  }
  auto entry = std::make_shared<NewChat>(std::move(out));
  chats.by_request.emplace(request_id, std::make_pair(now, entry));
  return NewChatStart{std::move(entry)};
}

void forget_new_chat(const std::string& request_id) {
  NewChatHandle forgotten;  // released after the lock
  auto& chats = registry();
  std::lock_guard lock(chats.mutex);
  if (auto it = chats.by_request.find(request_id); it != chats.by_request.end()) {
    forgotten = std::move(it->second.second);
    chats.by_request.erase(it);
  }
}

runtime::Task<void> create_session(std::string agent_id, std::string folder, core::MessageInput message,
                                   core::RequestedSettings settings, std::optional<std::string> request_id,
                                   EventSender out) {
  // 1. The request id: start, join or answer from what exists.
  NewChatHandle entry;
  if (request_id) {
    auto claim = claim_new_chat(*request_id, std::move(out));
    if (std::holds_alternative<NewChatJoined>(claim)) co_return;
    if (auto* exists = std::get_if<NewChatExists>(&claim)) {
      (void)co_await exists->out.send(events::session_created(agent_id, exists->chat_id));
      co_return;
    }
    entry = std::move(std::get<NewChatStart>(claim).entry);
  } else {
    entry = std::make_shared<NewChat>(std::move(out));
  }

  // 2-4. The agent and the folder.
  agents::AgentHandle agent = roster::agent_by_id(agent_id);
  if (!agent) {
    core::PhoneError refusal{i18n::Text(T_AGENT_GONE, {{"agent", i18n::Text::from(agent_id)}}), core::code::kUnknown};
    co_await fail_new_chat(request_id, *entry, std::move(refusal));
    co_return;
  }
  if (auto refused = co_await agent_availability(agent)) {
    co_await fail_new_chat(request_id, *entry, std::move(*refused));
    co_return;
  }
  bool listed = false;
  try {
    auto check = [folder] { return is_folder_for_new_chat(folder); };
    listed = co_await runtime::run_blocking(std::move(check));
  } catch (const std::exception&) {
    listed = false;
  }
  if (!listed) {
    core::PhoneError refusal{i18n::Text(T_FOLDER_NOT_LISTED), core::code::kUnknownChat};
    co_await fail_new_chat(request_id, *entry, std::move(refusal));
    co_return;
  }

  // 5-6. The session, and a phone still waiting for it.
  const auto t0 = Clock::now();
  agents::StartMode mode = agents::StartNew{!message.images.empty()};
  auto started = co_await agent->start_turn(std::move(mode), folder);
  if (!started) {
    core::PhoneError refusal{std::move(started.error()), core::code::kUnknown};
    co_await fail_new_chat(request_id, *entry, std::move(refusal));
    co_return;
  }
  const auto took = runtime::ms_since(t0);
  agents::TurnDriverHandle session = std::move(*started);
  const std::string chat_id = session->chat_id();
  auto waiter = entry->complete(chat_id);
  if (!waiter) {
    log::out("{}[turns] new {} chat {}: the phone stopped waiting before it started; not started\n",
             log::log_timestamp(), log::log_safe(agent->id()), log::log_safe(chat_id));
    if (request_id) forget_new_chat(*request_id);
    co_await session->close();
    co_return;
  }

  // 7-9. The chat is "running" from its first moment, before the phone learns its id.
  auto live = LiveChat::create(agent, session);
  live->turn_running = true;
  ++live->turn_claims;
  chat_state(*live);
  put_live_chat(live);
  log::out("{}[turns] new {} chat {} in {}\n", log::log_timestamp(), log::log_safe(agent->id()),
           log::log_safe(chat_id), log::log_safe(folder, log::kLogLongTextLimit));
  (void)co_await waiter->send(events::session_created(agent->id(), chat_id));

  // 10-12. The first turn, like any later one.
  const TurnEnd end = co_await run_turn(fmt::format("New session ({} ms)", took), live, turn_input(std::move(message)),
                                        turn_settings(std::move(settings)), std::move(*waiter));
  // A finished turn gave its claim back with its final event (a newer turn
  // may hold the chat by now); the others end here.
  if (end != TurnEnd::finished) {
    live->turn_running = false;
    chat_state(*live);
  }
  switch (end) {
    case TurnEnd::finished:
      break;  // the id stays known until it is pruned, so repeats get the chat
    case TurnEnd::opened_elsewhere:
      co_await close_opened_elsewhere(chat_id);
      request_hub_rescan();
      break;
    case TurnEnd::abandoned:
      log::out("{}[turns] new chat {}: its first message didn't go in; not started\n", log::log_timestamp(),
               log::log_safe(chat_id));
      if (request_id) forget_new_chat(*request_id);
      remove_live_chat_if_current(chat_id, *live);
      co_await session->close();
      break;
  }
}

}  // namespace tovix::hub
