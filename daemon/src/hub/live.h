#pragma once
// Live chats and chat states: the turn engine's process-wide registries.
//
// - The live-chat map: chat id -> the chat's `LiveChat`, one per chat whose
//   agent session is open in the daemon. send_message and new_session put
//   chats in; the busy checks, the sweep, the retirement and shutdown take them
//   out before they close the session, so nothing reuses a closing session.
// - The chat-state map: chat id -> "needsYou" or "running"; an idle chat has no
//   entry. Only `chat_state` writes it, and publishes every change on the bus.
// - The recent-turn map: chat id -> `now_ms` at the end of its last phone turn,
//   pruned to the last hour.
// - The chat-lock map: chat id -> the chat's async lock. It serialises whoever
//   decides about one chat's session (sending, new chats, busy checks,
//   retirement); entries nobody holds any more are dropped.
//
// Every map has its own blocking mutex, held only for one map operation and
// never across a wait. Lock order: a chat's async lock is taken before the
// live-chat map's mutex and never while holding it; the only nesting is the
// live-chat map's mutex around a live chat's own small mutexes
// (`live_store_times`). All functions may be called from any thread or task.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "agents/turn_driver.h"
#include "hub/store_time.h"
#include "json/value.h"
#include "model/model.h"
#include "runtime/mpsc.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace tovix::hub {

struct HubIndex;

// Where a phone turn's events go: the requesting stream's bounded channel.
using EventSender = runtime::Sender<json::Value>;

// An open permission request of a live chat.
struct PendingPermission {
  json::Value event;  // the "permission" event exactly as published
  // The session waits on the other end for the chosen option id (none: no choice).
  runtime::OneshotSender<std::optional<std::string>> reply;
};

// A chat whose agent session is live in the daemon. Always shared: the map
// holds one reference; a running turn, permission expiry tasks and closing
// tasks hold others, so a record may outlive its place in the map.
class LiveChat {
 public:
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  // `chat_id` from the session, `last_used` now, no store time, nothing
  // pending, no turn stream, both flags clear.
  static std::shared_ptr<LiveChat> create(agents::AgentHandle agent, agents::TurnDriverHandle session);
  LiveChat(agents::AgentHandle agent, agents::TurnDriverHandle session);
  LiveChat(const LiveChat&) = delete;
  LiveChat& operator=(const LiveChat&) = delete;

  const std::string chat_id;
  const agents::AgentHandle agent;
  const agents::TurnDriverHandle session;

  // Creation, then the end of every phone turn.
  Instant last_used() const;
  void set_last_used(Instant when);

  // The chat store's modification time as last recorded; none at creation and
  // when the chat has no store file.
  std::optional<StoreTime> store_time() const;
  void set_store_time(std::optional<StoreTime> time);

  // Open permission requests, by permission id.
  void add_pending(std::string id, PendingPermission request);
  // Removes and returns the request; none when it is not pending (any more).
  std::optional<PendingPermission> take_pending(std::string_view id);
  std::vector<std::string> pending_ids() const;
  // Copies of the stored "permission" events, oldest request first.
  std::vector<json::Value> pending_events() const;
  bool has_pending() const;

  // The stream of the phone turn running now (set by the turn pump for the
  // length of a turn). `push_to_turn` never waits: without a stream, or when
  // it is full or closed, the event is dropped.
  void set_turn_sender(EventSender sender);
  void clear_turn_sender();
  void push_to_turn(json::Value event);

  // A phone turn runs in this live chat. Set by the turn's starter with an
  // atomic swap (`claim_turn`), cleared when the turn ends (just before its
  // final event goes out) or is stopped.
  std::atomic<bool> turn_running{false};
  // Phone turns claimed in this live chat so far: a turn's late work (its
  // store's settling) gives way to a newer turn. Raised by every claim.
  std::atomic<std::uint64_t> turn_claims{0};
  // The last phone turn has ended and its store is still settling: what the
  // store shows meanwhile is that turn's writing, not a change made elsewhere.
  std::atomic<bool> store_settling{false};
  // The agent's start command changed after this session started: the next
  // turn restarts the session, and the sweep closes it once idle.
  std::atomic<bool> command_changed{false};

  // A turn runs, whoever started it: `turn_running` or the session's own.
  bool any_turn_running() const;

 private:
  mutable std::mutex last_used_mutex_;
  Instant last_used_;
  mutable std::mutex store_time_mutex_;
  std::optional<StoreTime> store_time_;
  mutable std::mutex pending_mutex_;
  std::vector<std::pair<std::string, PendingPermission>> pending_;  // oldest first
  mutable std::mutex turn_sender_mutex_;
  std::optional<EventSender> turn_sender_;
};

using LiveChatHandle = std::shared_ptr<LiveChat>;

// ---- the live-chat map ----

// The map's entry, or null.
LiveChatHandle live_chat(std::string_view chat_id);
std::set<std::string> live_chat_ids();
// Puts a new live chat in the map unless the chat already has one: returns
// null when `live` went in, else the entry found (the map is then unchanged).
LiveChatHandle register_live_chat(LiveChatHandle live);
// Puts the live chat in the map, replacing any entry of its chat.
void put_live_chat(LiveChatHandle live);
// Removes and returns the chat's entry; null when there is none.
LiveChatHandle take_live_chat(std::string_view chat_id);
// Removes the chat's entry only when it is this very record; true when it did.
bool remove_live_chat_if_current(std::string_view chat_id, const LiveChat& live);
// The same, only when `still` holds as well; it is asked under the map's
// mutex, so it must answer at once.
bool remove_live_chat_if(const LiveChat& live, const std::function<bool(const LiveChat&)>& still);
// Every live chat of the map, in no particular order.
std::vector<LiveChatHandle> live_chat_list();
// Takes every live chat out of the map, leaving it empty.
std::vector<LiveChatHandle> take_all_live_chats();
// The sweep's removal: under one hold of the map's mutex, takes out every live
// chat that `live_session_close_reason` gives a reason, with that reason.
std::vector<std::pair<LiveChatHandle, std::string>> take_closing_live_chats(
    const std::unordered_set<std::string>& taken_back, LiveChat::Instant now = LiveChat::Clock::now());

enum class TurnClaim {
  claimed = 0,          // the phone turn is this caller's now
  already_running = 1,  // a phone turn was already running
  not_current = 2,      // the map no longer holds this record: nothing changed
};
// Claims the live chat's phone turn: under the map's mutex, when the map's entry
// is this record, swaps `turn_running` to true; then `chat_state`.
TurnClaim claim_turn(LiveChat& live);

// ---- chat states ----

using ChatStates = std::map<std::string, std::string>;  // chat id -> "needsYou" / "running"
using StoreTimes = std::map<std::string, StoreTime>;

// Recomputes the chat's state ("needsYou" while a request is pending, else
// "running" while `turn_running`, else "idle"), stores it and publishes
// {"chatId", "state", "type": "state"} on the bus when it changed. A record the
// map has replaced with a newer one publishes nothing. Call it after every
// change of `turn_running` or of the pending requests.
void chat_state(LiveChat& live);
ChatStates chat_states();
// The store time of every live chat whose session is open and idle and whose
// time is known, or marked `settling` while its last phone turn's store
// settles. Asks the sessions under the map's mutex: `is_open` and `is_busy`
// must answer at once.
StoreTimes live_store_times();

// ---- chat locks ----

using ChatLock = std::shared_ptr<runtime::AsyncMutex>;
// The chat's lock, created when missing; first drops every entry whose lock
// nobody outside the map holds.
ChatLock chat_lock(std::string_view chat_id);

// A chat's lock, held. Move it into the task that must release it; dropping it
// (or `unlock`) releases the lock.
class HeldChatLock {
 public:
  HeldChatLock() = default;
  HeldChatLock(ChatLock lock, runtime::AsyncMutex::Guard guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}
  HeldChatLock(HeldChatLock&&) noexcept = default;
  HeldChatLock& operator=(HeldChatLock&&) noexcept = default;
  explicit operator bool() const { return static_cast<bool>(guard_); }
  void unlock() {
    guard_.unlock();
    lock_.reset();
  }

 private:
  ChatLock lock_;  // declared first: the guard goes before the lock it holds
  runtime::AsyncMutex::Guard guard_;
};
// Waits for the chat's lock; resumes on the caller's executor.
runtime::Task<HeldChatLock> lock_chat(std::string chat_id);

// ---- recent phone turns ----

// Notes that a phone turn of the chat ended at `now` (ms); first forgets every
// note older than an hour (now - time > 3,599,999).
void record_turn_end(std::string_view chat_id, std::int64_t now);
void record_turn_end(std::string_view chat_id);
// The chats whose last phone turn ended at or after `since` (ms).
std::set<std::string> recent_turn_ids(std::int64_t since);

// ---- the sweep's rule ----

// Whether the idle sweep closes this session now, and why: none keeps it.
// `taken_back` holds the chats that their agent's app has taken back.
std::optional<std::pair<std::string, std::string>> live_session_close_reason(
    const std::unordered_set<std::string>& taken_back, std::string_view chat_id, const LiveChat& live,
    LiveChat::Instant now = LiveChat::Clock::now());

// ---- lookups for the phone handlers and the hub ----

// The session's running background tasks while it is open; none without a
// live chat or session list.
std::optional<std::vector<model::Task>> live_background_tasks(std::string_view chat_id);
// The live session's prompt suggestion, only while nothing runs or waits and
// the chat is not held on the Mac.
std::optional<std::string> live_prompt_suggestion(const model::ChatSummary& chat);
// A chat the phone started that no agent file lists yet: it has a chat state
// and a live chat. Source "phone", every other field empty.
std::optional<model::ChatSummary> phone_chat_summary(std::string_view chat_id);
// The index's chat with its live fields filled in; none when not listed.
std::optional<model::ChatSummary> lookup_chat(std::string_view chat_id, const HubIndex& index);

}  // namespace tovix::hub
