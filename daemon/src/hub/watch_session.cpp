#include "hub/watch_session.h"

#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "bus/bus.h"
#include "hub/events.h"
#include "hub/index.h"
#include "hub/lock_fields.h"
#include "hub/refusals.h"
#include "hub/turn_limits.h"
#include "lib/keys.h"
#include "model/history.h"
#include "roster/roster.h"
#include "runtime/oneshot.h"
#include "runtime/time.h"

namespace tovix::hub {
namespace {

using Clock = runtime::Clock;
namespace asio = runtime::asio;

// The last `limit` messages (all when fewer).
std::vector<model::Message> last_messages(const std::vector<model::Message>& messages, std::size_t limit) {
  const std::size_t from = messages.size() > limit ? messages.size() - limit : 0;
  return {messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()};
}

json::Value reset_of(const agents::ChatHistory& history) {
  const bool cut = history.messages.size() > kWatchPageLimit;
  return events::reset(last_messages(history.messages, kWatchPageLimit), cut || history.truncated);
}

// The chat's history read on the blocking pool; none when the job itself
// failed, else the reader's answer.
using HistoryRead = std::optional<std::expected<agents::ChatHistory, i18n::Text>>;
runtime::Task<HistoryRead> read_history(model::ChatSummary chat) {
  auto job = [chat = std::move(chat)] { return roster::chat_agent(chat.agent)->read_chat(chat); };
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

struct ReaderSlot {
  std::mutex mutex;
  StoreTimeReader reader;  // empty: the file system's
};
ReaderSlot& reader_slot() {
  static ReaderSlot slot;
  return slot;
}

// One watch_session stream's state; owned by its task.
class ChatWatch {
 public:
  ChatWatch(std::string phone_id, std::string chat_id, std::optional<std::string> after, EventSender out)
      : chat_id_(std::move(chat_id)),
        after_(std::move(after)),
        out_(std::move(out)),
        subscription_(bus::subscribe(phone_id, chat_id_)),
        bus_(bus::bus_receiver()) {}

  runtime::Task<void> run() {
    if (!co_await start()) co_return;
    auto limits = turn_limits();
    runtime::Interval ticks(co_await asio::this_coro::executor, limits.store_poll);
    for (;;) {
      auto bus_ready = bus_.ready();
      auto tick = ticks.tick();
      auto next = co_await runtime::race(std::move(bus_ready), std::move(tick));
      if (next.index() == 0) {
        if (!co_await take_bus_events()) co_return;
      } else if (!co_await on_tick()) {
        co_return;
      }
      if (dirty_) {
        dirty_ = false;
        if (!co_await rebuild_state()) co_return;
      }
    }
  }

 private:
  // Writes one line; false when the phone link is gone.
  runtime::Task<bool> write(json::Value line) {
    auto sent = co_await out_.send(std::move(line));
    if (!sent) co_return false;
    last_write_ = Clock::now();
    co_return true;
  }

  runtime::Task<bool> start() {
    // The chat, or a chat that runs but isn't listed yet: look again until it is.
    std::optional<model::ChatSummary> chat;
    for (;;) {
      chat = co_await fetch_chat(chat_id_);
      if (chat) break;
      if (!chat_states().contains(chat_id_) || out_.is_closed()) {
        i18n::Text gone(T_CHAT_GONE);
        (void)co_await write(bus::error_event(gone, "unknown_chat"));
        co_return false;
      }
      co_await runtime::sleep_for(turn_limits().state_every);
    }
    summary_ = *chat;
    read_summary_ = *chat;
    store_path_ = chat->store_path;

    // Taken before the read: a write during the start-up is read at the first tick.
    // The awaitable is made first and awaited by name: g++ 12 may destroy the
    // arguments of a call made inside a co_await expression twice.
    auto reading = watched_store_time(store_path_);
    const auto time_before_read = co_await std::move(reading);
    auto history = co_await read_history(read_summary_);
    if (!history) co_return false;
    if (!*history) {
      (void)co_await write(bus::error_event(history->error(), "unknown"));
      co_return false;
    }
    auto& read = **history;
    turn_over_ = read.turn_over;
    tasks_ = read.tasks;
    co_await refresh_git();
    git_time_ = Clock::now();
    git_turn_flag_ = turn_over_;

    auto state = co_await build_state();
    if (!state) co_return false;
    last_state_ = *state;
    if (!co_await write(std::move(*state))) co_return false;

    for (auto& line : first_picture(read, after_)) {
      if (!co_await write(std::move(line))) co_return false;
    }
    if (auto live = live_chat(chat_id_)) {
      for (auto& event : live->pending_events()) {
        if (!co_await write(std::move(event))) co_return false;
      }
    }

    known_ = KnownMessages::of(read.messages);
    store_time_ = time_before_read;
    refresh_time_ = Clock::now();
    last_write_ = refresh_time_;
    co_return true;
  }

  // Handles every bus event waiting now; false when the stream must end.
  runtime::Task<bool> take_bus_events() {
    for (;;) {
      auto next = bus_.try_recv();
      if (!next) {
        switch (next.error().kind) {
          case runtime::RecvError::closed:
            co_return false;
          case runtime::RecvError::lagged:
            dirty_ = true;  // what was missed may have been this chat's
            continue;
          case runtime::RecvError::empty:
          default:
            co_return true;
        }
      }
      if (next->topic != chat_id_) continue;
      const auto type = next->event.is_object() ? next->event.value("type", "") : std::string();
      if (type == "permission" || type == "permission_resolved") {
        if (!co_await write(std::move(next->event))) co_return false;
      }
      dirty_ = true;
    }
  }

  runtime::Task<bool> on_tick() {
    if (out_.is_closed()) co_return false;
    const auto limits = turn_limits();
    auto reading = watched_store_time(store_path_);
    auto time = co_await std::move(reading);
    if (out_.is_closed()) co_return false;
    if (time != store_time_) {
      // Kept even when the read fails, so one change is read once.
      store_time_ = time;
      auto history = co_await read_history(read_summary_);
      if (history && *history) {
        auto& read = **history;
        turn_over_ = read.turn_over;
        tasks_ = read.tasks;
        for (auto& line : history_changes(known_, read)) {
          if (!co_await write(std::move(line))) co_return false;
        }
        known_ = KnownMessages::of(read.messages);
        last_write_ = Clock::now();
        dirty_ = true;
      }
    }
    const auto now = Clock::now();
    if (now - refresh_time_ >= limits.state_every) dirty_ = true;
    if (now - last_write_ >= limits.ping_every) {
      if (!co_await write(events::ping())) co_return false;
    }
    co_return true;
  }

  runtime::Task<bool> rebuild_state() {
    refresh_time_ = Clock::now();
    auto chat = co_await fetch_chat(chat_id_);
    if (!chat) co_return true;  // gone from the index: the last state stands
    summary_ = std::move(*chat);
    if (std::filesystem::path(summary_.store_path) != std::filesystem::path(store_path_)) {
      store_path_ = summary_.store_path;
      store_time_.reset();
      read_summary_ = summary_;
    }
    if (parked_git_) {
      auto result = parked_git_->try_recv();
      if (result) {
        git_ = std::move(*result);
        parked_git_.reset();
      } else if (result.error() == runtime::TryRecvError::closed) {
        git_.reset();  // the read failed
        parked_git_.reset();
      }
    }
    if (!parked_git_ && (Clock::now() - git_time_ >= turn_limits().git_every || turn_over_ != git_turn_flag_)) {
      co_await refresh_git();
      git_time_ = Clock::now();
      git_turn_flag_ = turn_over_;
    }
    auto state = co_await build_state();
    if (!state || *state == last_state_) co_return true;
    last_state_ = *state;
    co_return co_await write(std::move(*state));
  }

  // Reads the chat folder's git facts on the blocking pool, waiting at most
  // the git wait; a slower read is parked and its old value stays.
  runtime::Task<void> refresh_git() {
    auto [done, result] = runtime::oneshot<std::optional<WorktreeBranch>>();
    auto job = [done = std::move(done), chat = summary_]() mutable {
      try {
        (void)done.send(read_repo_status(chat));
      } catch (const std::exception&) {
        // Dropping `done` unsent counts as no result.
      }
    };
    asio::post(runtime::current_blocking_pool(), std::move(job));
    auto ready = result.ready();
    if (co_await runtime::with_timeout(std::move(ready), turn_limits().git_wait)) {
      auto value = result.try_recv();
      git_ = value ? std::move(*value) : std::nullopt;
    } else {
      parked_git_.emplace(std::move(result));
    }
  }

  // The watch form of the "state" event; none when building it failed.
  runtime::Task<std::optional<json::Value>> build_state() {
    auto mode = co_await mode_cache_.get(summary_);
    auto job = [chat = summary_, git = git_, tasks = tasks_, mode = std::move(mode)] {
      model::BackgroundTaskSources sources;
      sources.live_tasks = [](std::string_view id) { return live_background_tasks(id); };
      auto agent = roster::chat_agent(chat.agent);
      sources.live_started_at = [agent](const model::ChatSummary& c) { return agent->live_started_at(c); };
      sources.now_ms = core::now_ms();
      auto background = model::background_tasks(chat, tasks, sources);
      return watch_state_event(chat, git, background, live_prompt_suggestion(chat), mode);
    };
    try {
      co_return co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }

  const std::string chat_id_;
  const std::optional<std::string> after_;  // the phone's newest message id
  EventSender out_;
  bus::Subscription subscription_;  // the phone counts as watching while it lives
  bus::BusReceiver bus_;            // taken before the first lookup

  model::ChatSummary summary_;       // as last read from the index
  model::ChatSummary read_summary_;  // whose store the history reads use
  std::string store_path_;
  // The store's time as last acted on; none: the file is missing.
  std::optional<platform::FileTime> store_time_;
  KnownMessages known_;
  std::vector<model::Task> tasks_;
  bool turn_over_ = false;

  std::optional<WorktreeBranch> git_;
  // A git read that outlived its wait; its value is collected at a later rebuild.
  std::optional<runtime::OneshotReceiver<std::optional<WorktreeBranch>>> parked_git_;
  Clock::time_point git_time_{};
  bool git_turn_flag_ = false;  // turn_over_ when git was last read

  ChatModeCache mode_cache_;
  json::Value last_state_;
  Clock::time_point refresh_time_{};
  Clock::time_point last_write_{};
  bool dirty_ = false;
};

}  // namespace

void merge_json_fields(json::Value& target, const json::Value& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) target[it.key()] = it.value();
}

json::Value watch_state_event(const model::ChatSummary& chat, const std::optional<WorktreeBranch>& git,
                              const std::optional<model::BackgroundTasks>& background,
                              const std::optional<std::string>& prompt_suggestion,
                              const std::optional<std::string>& mode) {
  json::Value event = json::Value::object();
  event["type"] = "state";
  event["chatId"] = chat.id;
  std::optional<json::Value> git_json;
  if (git) git_json = git->to_json();
  merge_json_fields(event, chat_lock_info(chat, git_json, background, prompt_suggestion, mode));
  return event;
}

std::vector<json::Value> first_picture(const agents::ChatHistory& history, const std::optional<std::string>& after) {
  std::vector<json::Value> lines;
  auto page = model::messages_after(history.messages, after);
  // More than a page after the phone's newest message: a page alone would leave
  // a hole in the phone's list, so it starts over from the last page.
  if (page.reset || page.truncated) {
    lines.push_back(events::reset(page.messages, page.truncated || history.truncated));
    return lines;
  }
  for (const auto& m : page.messages) lines.push_back(events::message(m));
  return lines;
}

KnownMessages KnownMessages::of(const std::vector<model::Message>& messages) {
  KnownMessages known;
  known.ids.reserve(messages.size());
  known.by_id.reserve(messages.size());
  for (const auto& m : messages) {
    known.ids.push_back(m.id);
    known.by_id.insert_or_assign(m.id, m);
  }
  return known;
}

std::vector<json::Value> history_changes(const KnownMessages& known, const agents::ChatHistory& fresh) {
  std::vector<json::Value> lines;
  bool reset = false;
  if (!known.ids.empty()) {
    std::unordered_map<std::string_view, const model::Message*> now;
    now.reserve(fresh.messages.size());
    for (const auto& m : fresh.messages) now.emplace(m.id, &m);
    if (fresh.truncated) {
      reset = !now.contains(known.ids.back());
    } else {
      for (const auto& id : known.ids) {
        if (!now.contains(id)) {
          reset = true;
          break;
        }
      }
    }
  }
  if (reset) {
    lines.push_back(reset_of(fresh));
    return lines;
  }
  for (const auto& m : fresh.messages) {
    auto it = known.by_id.find(m.id);
    if (it == known.by_id.end() || !(it->second == m)) lines.push_back(events::message(m));
  }
  return lines;
}

void set_store_time_reader(StoreTimeReader reader) {
  auto& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  slot.reader = std::move(reader);
}

runtime::Task<std::optional<platform::FileTime>> watched_store_time(std::string path) {
  StoreTimeReader reader;
  {
    auto& slot = reader_slot();
    std::lock_guard lock(slot.mutex);
    reader = slot.reader;
  }
  auto job = [reader = std::move(reader), path = std::move(path)] {
    return reader ? reader(path) : platform::mtime_with_wal(path);
  };
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

runtime::Task<std::optional<std::string>> ChatModeCache::get(const model::ChatSummary& chat) {
  auto reading = watched_store_time(chat.store_path);
  auto time = co_await std::move(reading);
  Key key{chat.store_path, chat.read_only, std::move(time)};
  if (key_ && *key_ == key) co_return mode_;
  std::optional<std::string> mode;
  if (chat.read_only) {
    auto job = [chat] { return roster::chat_agent(chat.agent)->chat_mode(chat); };
    try {
      mode = co_await runtime::run_blocking(std::move(job));
    } catch (const std::exception&) {
      mode.reset();
    }
  }
  key_ = std::move(key);
  mode_ = mode;
  co_return mode;
}

runtime::Task<void> stream_chat(std::string phone_id, std::string chat_id, std::optional<std::string> after,
                                EventSender out) {
  ChatWatch watch(std::move(phone_id), std::move(chat_id), std::move(after), std::move(out));
  co_await watch.run();
}

}  // namespace tovix::hub
