#include "hub/watch_list.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "hub/events.h"
#include "hub/snapshot.h"
#include "hub/turn_limits.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

using Clock = runtime::Clock;

struct AgentsChannel {
  std::mutex publish;  // one compare-and-replace at a time
  runtime::WatchSender<json::Value> sender{json::Value::array()};
  std::mutex source_mutex;
  std::function<json::Value()> source;
  // The refresh task runs (on some runtime); cleared when its frame goes.
  std::atomic<bool> refreshing{false};
};

AgentsChannel& agents_channel() {
  static AgentsChannel channel;
  return channel;
}

// Clears the channel's refresh flag when the refresh task ends or is dropped
// with its runtime, so that a later stream starts it again.
struct RefreshMark {
  ~RefreshMark() { agents_channel().refreshing.store(false); }
};

// Rebuilds the agent list every few seconds while some watch_list stream is open.
runtime::Task<void> refresh_agents() {
  RefreshMark mark;
  auto& channel = agents_channel();
  for (;;) {
    if (channel.sender.receiver_count() > 0) {
      std::function<json::Value()> source;
      {
        std::lock_guard lock(channel.source_mutex);
        source = channel.source;
      }
      if (source) {
        try {
          auto entries = co_await runtime::run_blocking(std::move(source));
          publish_agents(std::move(entries));
        } catch (const std::exception&) {
          // Nothing this time; the next attempt comes after the pause.
        }
      }
    }
    co_await runtime::sleep_for(turn_limits().agents_refresh);
  }
}

// Sends the agent list to one stream whenever an accepted change comes.
runtime::Task<void> forward_agents(runtime::WatchReceiver<json::Value> agents, EventSender out) {
  for (;;) {
    auto list = agents.borrow_and_update();
    if (list->is_array() && !list->empty()) {
      if (!co_await out.send(events::agents(*list))) co_return;
    }
    auto changed = agents.wait_changed();
    auto closed = out.closed();
    auto next = co_await runtime::race(std::move(changed), std::move(closed));
    if (next.index() == 1 || !std::get<0>(next)) co_return;
  }
}

}  // namespace

void publish_agents(json::Value entries) {
  auto& channel = agents_channel();
  std::lock_guard lock(channel.publish);
  if (*channel.sender.borrow() == entries) return;
  channel.sender.send(std::move(entries));
}

runtime::WatchReceiver<json::Value> agents_receiver() { return agents_channel().sender.subscribe(); }

void set_agent_entries_source(std::function<json::Value()> source) {
  auto& channel = agents_channel();
  std::lock_guard lock(channel.source_mutex);
  channel.source = std::move(source);
}

runtime::Task<std::optional<ListTags>> list_tags(bool include_archived) {
  auto job = [include_archived]() -> std::optional<ListTags> {
    auto snapshot = build_hub_snapshot(include_archived);
    if (!snapshot) return std::nullopt;
    // The shape tag leaves out activity times (and the order they set): the
    // chats tag of the damping rule.
    return ListTags{snapshot->etag, snapshot->shape_tag};
  };
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::optional<std::string> note_list_tags(NotedList& noted, const ListTags& fresh, Clock::time_point now,
                                          Clock::duration damping) {
  if (noted.tags) {
    if (*noted.tags == fresh) return std::nullopt;
    // Only activity times moved: at most one report per damping period.
    if (noted.tags->chats_tag == fresh.chats_tag && now - noted.changed_at < damping) return std::nullopt;
  }
  noted.tags = fresh;
  noted.changed_at = now;
  return fresh.etag;
}

runtime::Task<void> stream_chat_list(bool include_archived, EventSender out) {
  auto executor = co_await runtime::asio::this_coro::executor;
  auto& channel = agents_channel();
  runtime::spawn(executor, forward_agents(agents_receiver(), out));
  if (!channel.refreshing.exchange(true)) runtime::spawn(executor, refresh_agents());

  NotedList noted;
  noted.tags = co_await list_tags(include_archived);
  noted.changed_at = Clock::now();
  auto last_write = Clock::now();
  for (;;) {
    const auto limits = turn_limits();
    co_await runtime::sleep_for(limits.list_check);
    // A stream whose phone is gone builds no more snapshots.
    if (out.is_closed()) co_return;
    auto fresh = co_await list_tags(include_archived);
    const auto now = Clock::now();
    if (fresh) {
      if (auto etag = note_list_tags(noted, *fresh, now, limits.list_damping)) {
        if (!co_await out.send(events::list_changed(*etag))) co_return;
        last_write = now;
        continue;
      }
    }
    if (now - last_write >= limits.ping_every) {
      if (!co_await out.send(events::ping())) co_return;
      last_write = now;
    }
  }
}

}  // namespace tovix::hub
