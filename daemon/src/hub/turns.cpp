#include "hub/turns.h"

#include <variant>

#include "bus/bus.h"
#include "hub/events.h"
#include "hub/index.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

runtime::WatchSender<json::Value>& agents_channel() {
  static runtime::WatchSender<json::Value> channel(json::Value::array());
  return channel;
}

// Writes one refusal as the stream's only line.
runtime::Task<void> refuse(EventSender& out, i18n::Text text, std::string_view code) {
  json::Value event = bus::error_event(text, code);
  co_await out.send(std::move(event));
}

}  // namespace

void publish_agents(json::Value entries) {
  auto& channel = agents_channel();
  if (*channel.borrow() == entries) return;
  channel.send(std::move(entries));
}

runtime::WatchReceiver<json::Value> agents_receiver() { return agents_channel().subscribe(); }

runtime::Task<void> stream_chat_list(bool /*include_archived*/, EventSender out) {
  // No agent lists chats yet, so the list never changes: only the agent list
  // and the pings that keep the stream alive go out.
  auto agents = agents_receiver();
  auto last_write = runtime::Clock::now();
  bool send_agents = true;
  for (;;) {
    if (send_agents) {
      auto list = agents.borrow_and_update();
      if (list->is_array() && !list->empty()) {
        json::Value event = events::agents(*list);
        if (!co_await out.send(std::move(event))) co_return;
        last_write = runtime::Clock::now();
      }
    }
    auto changed = agents.wait_changed();
    auto closed = out.closed();
    auto pause = runtime::sleep_until(last_write + kPingEvery);
    auto next = co_await runtime::race(std::move(changed), std::move(closed), std::move(pause));
    if (next.index() == 1) co_return;
    if (next.index() == 0) {
      if (!std::get<0>(next)) co_return;  // the channel is gone
      send_agents = true;
      continue;
    }
    send_agents = false;
    json::Value ping = events::ping();
    if (!co_await out.send(std::move(ping))) co_return;
    last_write = runtime::Clock::now();
  }
}

runtime::Task<void> stream_chat(std::string /*phone_id*/, std::string chat_id,
                                std::optional<std::string> /*after*/, EventSender out) {
  auto chat = co_await fetch_chat(chat_id);
  if (!chat) {
    i18n::Text gone(T_CHAT_GONE);
    co_await refuse(out, std::move(gone), "unknown_chat");
  }
}

}  // namespace tovix::hub
