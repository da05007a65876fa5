#pragma once
// The in-process event bus. Producers publish chat events under a topic (the
// chat id) without knowing who listens; each phone stream watching a chat and
// the push sender hold a receiver and keep what concerns them. Beside the
// channel, a registry records which phone watches which chat, so that push can
// skip phones that already see the chat.
#include <cstddef>
#include <string>
#include <string_view>

#include "i18n/text.h"
#include "json/value.h"
#include "runtime/broadcast.h"

namespace tovix::bus {

struct BusEvent {
  std::string topic;  // the chat id
  json::Value event;  // an object whose "type" names the chat event
};

// The channel holds the last 1024 events; a receiver that falls further behind
// loses the oldest and is told how many on its next receive.
inline constexpr std::size_t kBusCapacity = 1024;

using BusReceiver = runtime::BroadcastReceiver<BusEvent>;

// The process-wide sending end, created on first use.
runtime::BroadcastSender<BusEvent>& bus_sender();
// A receiver of every event published from now on.
BusReceiver bus_receiver();
// Sends the event to every receiver; never blocks. Without receivers it is dropped.
void publish(std::string_view topic, json::Value event);

// One phone watching one chat; dropping it ends that watch.
class Subscription {
 public:
  Subscription(std::string phone, std::string chat);
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  void release();
  std::string phone_;
  std::string chat_;
  bool active_ = false;
};

// Counts one more watch of the chat by the phone. A phone that watches the
// same chat through two streams stays registered until both have ended.
Subscription subscribe(std::string_view phone, std::string_view chat);
// Counts one watch less (what a dropped Subscription does); unknown pairs are ignored.
void unsubscribe(std::string_view phone, std::string_view chat);
// True while the phone watches the chat.
bool is_subscribed(std::string_view phone, std::string_view chat);

// A phone error as a chat event: {"code", "message" (the text's JSON form,
// rendered when the line goes out), "type": "error"}.
json::Value error_event(const i18n::Text& text, std::string_view code);

}  // namespace tovix::bus
