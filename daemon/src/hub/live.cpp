/*
 * Keeps the process-wide records of chats the daemon drives for the phone. There are four of them,
 * each behind its own mutex: chat id to LiveChat record, the chats' non-idle states, when each
 * chat's last turn ended, and one async lock per chat. A LiveChat pairs an agent with its session
 * and guards its own small fields (last use, store time, pending permission requests, turn event
 * sender) with separate mutexes. claim_turn sets a record's running flag under the map mutex and
 * then calls chat_state, which derives "needsYou", "running" or "idle" and publishes a bus event
 * when the state changes. take_closing_live_chats removes the records for which
 * live_session_close_reason gives a reason.
 */
#include "hub/live.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

#include "bus/bus.h"
#include "hub/events.h"
#include "hub/index.h"
#include "lib/keys.h"

namespace tovix::hub {
namespace {

// An hour of recent turns: a note older than this is forgotten.
constexpr std::int64_t kRecentTurnMs = 3'599'999;
// A background task started within this time keeps an idle session open.
constexpr std::chrono::seconds kTaskHoldsSession{21'600};

// Handles are shared, so a caller keeps using a record after it left the map; identity checks
// below tell a removed or replaced record from the current one.
struct LiveMap {
  std::mutex mutex;
  std::unordered_map<std::string, LiveChatHandle> chats;
};
LiveMap& live_map() {
  static LiveMap map;
  return map;
}

// Holds only non-idle states. chat_state erases a chat that becomes idle, so an absent id means
// idle.
struct StateMap {
  std::mutex mutex;
  ChatStates states;
};
StateMap& state_map() {
  static StateMap map;
  return map;
}

// Chat id to the millisecond stamp of its last turn end; old stamps are pruned only when a new end
// is recorded.
struct RecentTurns {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> ended_at;
};
RecentTurns& recent_turns() {
  static RecentTurns turns;
  return turns;
}

// Entries live until chat_lock finds the map holding the only reference.
struct LockMap {
  std::mutex mutex;
  std::unordered_map<std::string, ChatLock> locks;
};
LockMap& lock_map() {
  static LockMap map;
  return map;
}

// The map's entry for the id, or null; under the map's mutex.
LiveChatHandle find_locked(LiveMap& map, std::string_view chat_id) {
  auto it = map.chats.find(std::string(chat_id));
  return it == map.chats.end() ? nullptr : it->second;
}

}  // namespace

// ---- LiveChat ----

std::shared_ptr<LiveChat> LiveChat::create(agents::AgentHandle agent, agents::TurnDriverHandle session) {
  return std::make_shared<LiveChat>(std::move(agent), std::move(session));
}

// chat_id is read from the session, so the session must be non-null. last_used starts at creation,
// so a new record gets a full idle timeout before the sweep can close it.
LiveChat::LiveChat(agents::AgentHandle agent_handle, agents::TurnDriverHandle session_handle)
    : chat_id(session_handle->chat_id()),
      agent(std::move(agent_handle)),
      session(std::move(session_handle)),
      last_used_(Clock::now()) {}

LiveChat::Instant LiveChat::last_used() const {
  std::lock_guard lock(last_used_mutex_);
  return last_used_;
}

void LiveChat::set_last_used(Instant when) {
  std::lock_guard lock(last_used_mutex_);
  last_used_ = when;
}

std::optional<StoreTime> LiveChat::store_time() const {
  std::lock_guard lock(store_time_mutex_);
  return store_time_;
}

void LiveChat::set_store_time(std::optional<StoreTime> time) {
  std::lock_guard lock(store_time_mutex_);
  store_time_ = time;
}

void LiveChat::add_pending(std::string id, PendingPermission request) {
  std::lock_guard lock(pending_mutex_);
  pending_.emplace_back(std::move(id), std::move(request));
}

// Takes the first request with the id and removes it, so taking the same id twice yields none
// unless it was added twice.
std::optional<PendingPermission> LiveChat::take_pending(std::string_view id) {
  std::lock_guard lock(pending_mutex_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& entry) { return entry.first == id; });
  if (it == pending_.end()) return std::nullopt;
  std::optional<PendingPermission> request(std::move(it->second));
  pending_.erase(it);
  return request;
}

std::vector<std::string> LiveChat::pending_ids() const {
  std::lock_guard lock(pending_mutex_);
  std::vector<std::string> ids;
  ids.reserve(pending_.size());
  for (const auto& entry : pending_) ids.push_back(entry.first);
  return ids;
}

std::vector<json::Value> LiveChat::pending_events() const {
  std::lock_guard lock(pending_mutex_);
  std::vector<json::Value> events;
  events.reserve(pending_.size());
  for (const auto& entry : pending_) events.push_back(entry.second.event);
  return events;
}

bool LiveChat::has_pending() const {
  std::lock_guard lock(pending_mutex_);
  return !pending_.empty();
}

void LiveChat::set_turn_sender(EventSender sender) {
  std::lock_guard lock(turn_sender_mutex_);
  turn_sender_ = std::move(sender);
}

void LiveChat::clear_turn_sender() {
  // dropped is declared before the lock, so the old sender is destroyed after the lock is
  // released.
  std::optional<EventSender> dropped;
  std::lock_guard lock(turn_sender_mutex_);
  dropped.swap(turn_sender_);
}

void LiveChat::push_to_turn(json::Value event) {
  std::lock_guard lock(turn_sender_mutex_);
  // Without a sender the event is dropped; the try_send result is ignored as well.
  if (!turn_sender_) return;
  (void)turn_sender_->try_send(std::move(event));
}

// Running means either the daemon's own claim flag or the session reporting busy.
bool LiveChat::any_turn_running() const { return turn_running.load() || session->is_busy(); }

// ---- the live-chat map ----

LiveChatHandle live_chat(std::string_view chat_id) {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  return find_locked(map, chat_id);
}

std::set<std::string> live_chat_ids() {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  std::set<std::string> ids;
  for (const auto& [id, live] : map.chats) ids.insert(id);
  return ids;
}

LiveChatHandle register_live_chat(LiveChatHandle live) {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  auto [it, inserted] = map.chats.try_emplace(live->chat_id, live);
  // On a clash the map keeps the existing record and returns it; the one passed in is not stored.
  // Null means it was inserted.
  return inserted ? nullptr : it->second;
}

void put_live_chat(LiveChatHandle live) {
  LiveChatHandle replaced;  // released after the lock
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  auto& slot = map.chats[live->chat_id];
  replaced = std::move(slot);
  slot = std::move(live);
}

LiveChatHandle take_live_chat(std::string_view chat_id) {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  auto it = map.chats.find(std::string(chat_id));
  if (it == map.chats.end()) return nullptr;
  LiveChatHandle live = std::move(it->second);
  map.chats.erase(it);
  return live;
}

bool remove_live_chat_if_current(std::string_view chat_id, const LiveChat& live) {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  auto it = map.chats.find(std::string(chat_id));
  // Comparing identities keeps a record that replaced this one from being removed.
  if (it == map.chats.end() || it->second.get() != &live) return false;
  map.chats.erase(it);
  return true;
}

bool remove_live_chat_if(const LiveChat& live, const std::function<bool(const LiveChat&)>& still) {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  auto it = map.chats.find(live.chat_id);
  // still is evaluated under the map mutex, so nothing can change the map between the check and
  // the erase.
  if (it == map.chats.end() || it->second.get() != &live || !still(live)) return false;
  map.chats.erase(it);
  return true;
}

std::vector<LiveChatHandle> live_chat_list() {
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  std::vector<LiveChatHandle> list;
  list.reserve(map.chats.size());
  for (const auto& [id, live] : map.chats) list.push_back(live);
  return list;
}

std::vector<LiveChatHandle> take_all_live_chats() {
  std::unordered_map<std::string, LiveChatHandle> taken;
  {
    auto& map = live_map();
    std::lock_guard lock(map.mutex);
    // Only the swap happens under the lock; the list is built afterwards.
    taken.swap(map.chats);
  }
  std::vector<LiveChatHandle> list;
  list.reserve(taken.size());
  for (auto& [id, live] : taken) list.push_back(std::move(live));
  return list;
}

std::vector<std::pair<LiveChatHandle, std::string>> take_closing_live_chats(
    const std::unordered_set<std::string>& taken_back, LiveChat::Instant now) {
  std::vector<std::pair<LiveChatHandle, std::string>> closing;
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  for (auto it = map.chats.begin(); it != map.chats.end();) {
    auto reason = live_session_close_reason(taken_back, it->first, *it->second, now);
    if (!reason) {
      ++it;
      continue;
    }
    // The record and the reason text move out, and erase returns the next position so the loop can
    // continue.
    closing.emplace_back(std::move(it->second), std::move(reason->second));
    it = map.chats.erase(it);
  }
  return closing;
}

TurnClaim claim_turn(LiveChat& live) {
  bool was_running = false;
  {
    auto& map = live_map();
    std::lock_guard lock(map.mutex);
    auto current = find_locked(map, live.chat_id);
    // Only the record currently in the map may claim. exchange both sets the flag and reports
    // whether a turn already held it, so turn_claims counts only new claims.
    if (current.get() != &live) return TurnClaim::not_current;
    was_running = live.turn_running.exchange(true);
    if (!was_running) ++live.turn_claims;
  }
  // chat_state takes the map mutex itself, so it runs only after this block released it;
  // std::mutex is not recursive.
  chat_state(live);
  return was_running ? TurnClaim::already_running : TurnClaim::claimed;
}

// ---- chat states ----

void chat_state(LiveChat& live) {
  {
    auto& map = live_map();
    std::lock_guard lock(map.mutex);
    auto current = find_locked(map, live.chat_id);
    // A record already taken out of the map still speaks for its chat; only a replaced one is
    // silenced.
    if (current && current.get() != &live) return;  // replaced: the newer record speaks for the chat
  }
  // Pending requests win over a running turn: a turn waiting on a permission reports "needsYou".
  std::string_view state = live.has_pending() ? "needsYou" : live.turn_running.load() ? "running" : "idle";
  std::optional<std::string> old;
  {
    auto& states = state_map();
    std::lock_guard lock(states.mutex);
    auto it = states.states.find(live.chat_id);
    if (it != states.states.end()) old = it->second;
    if (state == "idle") {
      if (it != states.states.end()) states.states.erase(it);
    } else if (it != states.states.end()) {
      it->second = std::string(state);
    } else {
      states.states.emplace(live.chat_id, std::string(state));
    }
  }
  // An absent old entry means idle. Old none and new idle publish nothing; old "running" and new
  // idle publish "idle".
  if (old ? *old == state : state == "idle") return;
  bus::publish(live.chat_id, events::state(live.chat_id, state));
}

ChatStates chat_states() {
  auto& states = state_map();
  std::lock_guard lock(states.mutex);
  return states.states;
}

StoreTimes live_store_times() {
  StoreTimes times;
  auto& map = live_map();
  std::lock_guard lock(map.mutex);
  for (const auto& [id, live] : map.chats) {
    // Only open sessions with no turn running report a time. A settling store reports a marker
    // without a time; a record with no known time reports nothing.
    if (!live->session->is_open() || live->any_turn_running()) continue;
    if (live->store_settling.load()) {
      times.emplace(id, StoreTime{.settling = true});
    } else if (auto time = live->store_time()) {
      times.emplace(id, *time);
    }
  }
  return times;
}

// ---- chat locks ----

ChatLock chat_lock(std::string_view chat_id) {
  auto& map = lock_map();
  std::lock_guard lock(map.mutex);
  // A lock whose only owner is the map is unused, because holders and waiters keep their own
  // ChatLock copies. Pruning such locks here keeps the map from growing with every chat seen.
  // Callers with the same id get the same mutex.
  std::erase_if(map.locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  auto& slot = map.locks[std::string(chat_id)];
  if (!slot) slot = std::make_shared<runtime::AsyncMutex>();
  return slot;
}

runtime::Task<HeldChatLock> lock_chat(std::string chat_id) {
  ChatLock lock = chat_lock(chat_id);
  auto guard = co_await lock->lock();
  // The ChatLock travels with the guard, so the mutex outlives the hold even if chat_lock prunes
  // the map meanwhile.
  co_return HeldChatLock(std::move(lock), std::move(guard));
}

// ---- recent phone turns ----

void record_turn_end(std::string_view chat_id, std::int64_t now) {
  auto& turns = recent_turns();
  std::lock_guard lock(turns.mutex);
  // Wide arithmetic: a clock far from the stamps can't overflow the difference.
  std::erase_if(turns.ended_at, [now](const auto& entry) {
    // With now at 10,000,000, a stamp of 6,400,000 differs by 3,600,000, which is more than
    // 3,599,999, so it is dropped. 6,400,001 is kept.
    return static_cast<__int128>(now) - entry.second > kRecentTurnMs;
  });
  turns.ended_at[std::string(chat_id)] = now;
}

void record_turn_end(std::string_view chat_id) { record_turn_end(chat_id, core::now_ms()); }

std::set<std::string> recent_turn_ids(std::int64_t since) {
  auto& turns = recent_turns();
  std::lock_guard lock(turns.mutex);
  std::set<std::string> ids;
  for (const auto& [id, at] : turns.ended_at) {
    // since is inclusive.
    if (at >= since) ids.insert(id);
  }
  return ids;
}

// ---- the sweep's rule ----

std::optional<std::pair<std::string, std::string>> live_session_close_reason(
    const std::unordered_set<std::string>& taken_back, std::string_view chat_id, const LiveChat& live,
    LiveChat::Instant now) {
  // The checks run in order. A running turn keeps the session, except that a takeback closes an
  // idle one first. Then an exited process, a changed start command, a background task started
  // within six hours, and finally the idle timeout. Idle counts from the later of the last use and
  // the session's last activity. Last use 40 min ago with activity 10 min ago gives idle 10 min.
  // Equal to the timeout still keeps the session.
  auto reason = [&](std::string text) { return std::make_pair(std::string(chat_id), std::move(text)); };
  const bool running = live.any_turn_running();
  if (!running && taken_back.contains(std::string(chat_id))) return reason("taken back by the app");
  if (running) return std::nullopt;
  if (!live.session->is_open()) return reason("its process exited");
  if (live.command_changed.load()) return reason("its agent's start command changed");
  auto newest_task = live.session->newest_task_started_at();
  if (newest_task && now - *newest_task < kTaskHoldsSession) return std::nullopt;
  auto idle = now - live.last_used();
  if (auto active = live.session->last_activity_at()) idle = std::min(idle, now - *active);
  if (idle <= live.agent->idle_timeout()) return std::nullopt;
  auto minutes = [](LiveChat::Clock::duration d) {
    // Whole minutes, truncated: 119 s shows as 1m.
    return std::chrono::duration_cast<std::chrono::seconds>(d).count() / 60;
  };
  std::string tasks = newest_task ? fmt::format("newest started {}m ago", minutes(now - *newest_task)) : "none";
  return reason(fmt::format("idle for {}m (background tasks: {})", minutes(idle), tasks));
}

// ---- lookups ----

std::optional<std::vector<model::Task>> live_background_tasks(std::string_view chat_id) {
  auto live = live_chat(chat_id);
  // None without a record or when its session is closed.
  if (!live || !live->session->is_open()) return std::nullopt;
  return live->session->background_tasks();
}

std::optional<std::string> live_prompt_suggestion(const model::ChatSummary& chat) {
  if (chat.read_only) return std::nullopt;
  auto live = live_chat(chat.id);
  // No suggestion for read-only chats, missing or closed sessions, running turns or open
  // permission requests.
  if (!live || !live->session->is_open() || live->any_turn_running() || live->has_pending()) {
    return std::nullopt;
  }
  return live->session->prompt_suggestion();
}

std::optional<model::ChatSummary> phone_chat_summary(std::string_view chat_id) {
  std::optional<std::string> state;
  {
    auto& states = state_map();
    std::lock_guard lock(states.mutex);
    if (auto it = states.states.find(std::string(chat_id)); it != states.states.end()) state = it->second;
  }
  // Only chats in a non-idle state with a current record get this minimal phone summary; idle ones
  // give none.
  if (!state) return std::nullopt;
  auto live = live_chat(chat_id);
  if (!live) return std::nullopt;
  model::ChatSummary chat;
  chat.id = std::string(chat_id);
  chat.agent = live->agent->id();
  chat.state = *state;
  chat.source = "phone";
  return chat;
}

std::optional<model::ChatSummary> lookup_chat(std::string_view chat_id, const HubIndex& index) {
  // States and store times are read once, before the search. The first chat with the id in index
  // order is copied and given its live facts.
  auto states = chat_states();
  auto store_times = live_store_times();
  for (const auto& chat : index.chats) {
    if (chat.id != chat_id) continue;
    model::ChatSummary found = chat;
    apply_live_state(found, index, states, store_times);
    return found;
  }
  return std::nullopt;
}

}  // namespace tovix::hub
