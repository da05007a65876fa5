/*
 * Passes a phone message to the app that holds a chat and streams its progress as delivery events.
 * `send_to_holder_app` first checks a process-wide registry keyed by chat and request id, and
 * answers a repeat with its stored event. Otherwise it spawns the agent's send and forwards each
 * relay note through `report_delivery`, which also updates the stored event. Once the send ends,
 * the notes still queued are drained, and a failed send removes its key.
 */
#include "hub/deliveries.h"

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "hub/events.h"
#include "hub/refusals.h"
#include "hub/turn_limits.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/mpsc.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

using Clock = std::chrono::steady_clock;

struct Delivery {
  Clock::time_point inserted;
  json::Value last_event;  // the last "delivery" event written for the request
};

struct Deliveries {
  std::mutex mutex;
  std::map<std::string, Delivery> by_key;
};
Deliveries& deliveries() {
  static Deliveries registry;
  return registry;
}

// Under the registry's lock: forgets what is request_memory old or older.
void prune_locked(Deliveries& registry, Clock::time_point now) {
  const auto memory = turn_limits().request_memory;
  // An entry exactly request_memory old is erased too: with 600 s, one inserted at t is gone for
  // any keyed send at t+600 s, and a repeat then reaches the app again. Pruning happens only here,
  // on sends that carry a request id.
  std::erase_if(registry.by_key, [&](const auto& entry) { return now - entry.second.inserted >= memory; });
}

void forget(const std::string& key) {
  auto& registry = deliveries();
  std::lock_guard lock(registry.mutex);
  registry.by_key.erase(key);
}

using SendResult = std::expected<void, i18n::Text>;

// The agent's passing-on as a task of its own holding the agent, so that its
// end can be raced against its notes.
runtime::Task<SendResult> pass_on(agents::AgentHandle agent, model::ChatSummary chat, std::string text,
                                  agents::RelayNoteSender notes) {
  std::vector<core::ImageArg> no_images;  // refused before: an app's chat takes text only
  co_return co_await agent->send_to_holder(chat, std::move(text), std::move(no_images), std::move(notes));
}

}  // namespace

runtime::Task<void> report_delivery(const agents::RelayNote& note, const model::ChatSummary& chat,
                                    const std::optional<std::string>& key, EventSender& out) {
  const bool held = note.kind == agents::RelayNote::Kind::held;
  json::Value event = events::delivery(chat.id, note.message_id, held ? "waiting" : "sent");
  if (key) {
    auto& registry = deliveries();
    std::lock_guard lock(registry.mutex);
    // The key may already have been pruned or forgotten; the event still goes out, but nothing is
    // remembered for it.
    if (auto it = registry.by_key.find(*key); it != registry.by_key.end()) it->second.last_event = event;
  }
  (void)co_await out.send(std::move(event));
}

runtime::Task<std::optional<core::PhoneError>> send_to_holder_app(agents::AgentHandle agent, model::ChatSummary chat,
                                                                 agents::TurnInput message, EventSender& out,
                                                                 std::optional<std::string> request_id) {
  // Photos are refused before the registry is touched, so a refused request leaves no key behind.
  if (!message.images.empty()) co_return core::PhoneError{i18n::Text(T_NO_PHOTOS_TO_HOLDER), core::code::kNotSent};

  std::optional<std::string> key;
  // For chat "c1" and request "r7" the key is "c1/r7", so the same request id in two chats doesn't
  // collide.
  if (request_id) key = fmt::format("{}/{}", chat.id, *request_id);
  if (key) {
    std::optional<json::Value> repeat;
    {
      auto& registry = deliveries();
      std::lock_guard lock(registry.mutex);
      const auto now = Clock::now();
      prune_locked(registry, now);
      if (auto it = registry.by_key.find(*key); it != registry.by_key.end()) {
        repeat = it->second.last_event;
      } else {
        // The new entry starts with a "sending" event, so a repeat that arrives while the send
        // still runs is answered with that.
        registry.by_key.emplace(*key, Delivery{now, events::delivery(chat.id, std::nullopt, "sending")});
      }
    }
    if (repeat) {
      log::out("{}send to the holder of {}: already sent or sending for this request\n", log::log_timestamp(),
               log::log_safe(chat.id));
      (void)co_await out.send(std::move(*repeat));
      co_return std::nullopt;
    }
  }
  (void)co_await out.send(events::delivery(chat.id, std::nullopt, "sending"));

  auto executor = co_await runtime::asio::this_coro::executor;
  auto [notes_tx, notes_rx] = runtime::unbounded_channel<agents::RelayNote>();
  const auto t0 = Clock::now();
  auto sending = runtime::spawn(executor, pass_on(agent, chat, std::move(message.text), std::move(notes_tx)));
  // Notes as they come, in the agent's order; the send's end when it comes.
  bool notes_open = true;
  std::minstd_rand shuffler(std::random_device{}());
  for (;;) {
    // The end and a waiting note are looked at in a fresh random order.
    const bool end_first = !notes_open || (shuffler() & 1U) != 0;
    // Leaving while notes are still queued loses nothing: the drain below reports them.
    if (end_first && sending.is_finished()) break;
    if (notes_open) {
      auto note = notes_rx.try_recv();
      if (note) {
        co_await report_delivery(*note, chat, key, out);
        continue;
      }
      if (note.error() == runtime::TryRecvError::closed) notes_open = false;
    }
    if (sending.is_finished()) break;
    // Nothing is ready yet: wait for whichever comes first, the send's end or a note, then look
    // again.
    auto done = sending.ready();
    if (notes_open) {
      auto note_ready = notes_rx.ready();
      (void)co_await runtime::race(std::move(done), std::move(note_ready));
    } else {
      co_await std::move(done);
    }
  }
  // What the agent sent last, after its end.
  for (;;) {
    auto note = notes_rx.try_recv();
    if (!note) break;
    co_await report_delivery(*note, chat, key, out);
  }

  auto joined = sending.try_join();
  // With no join result this default text stays; a join error gives its message; otherwise the
  // agent's own result stands.
  SendResult result = std::unexpected(i18n::Text::from("the message wasn't passed on"));
  if (joined && *joined) {
    result = std::move(**joined);
  } else if (joined) {
    result = std::unexpected(i18n::Text::from(joined->error().message));
  }
  if (!result && key) forget(*key);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  log::out("{}send to the holder of {}: {} ({} ms)\n", log::log_timestamp(), log::log_safe(chat.id),
           result ? "sent" : "not sent", ms);
  if (!result) co_return core::PhoneError{std::move(result.error()), core::code::kNotSent};
  co_return std::nullopt;
}

}  // namespace tovix::hub
