#pragma once
// What the last live scan found per Claude config folder, and the lookups that
// answer at once from it (a chat summary for the phone, the chat-lock facts, a
// hook request ask these for every chat and must never touch files or the
// process table). Also the quick refresh of which chats wait for the user,
// straight from the session files, and the guarded folder read that keeps a
// folder that hangs (behind a privacy prompt, say) from piling up threads.
//
// A config folder is "$HOME/.claude" for the Claude agent or a custom agent's
// data folder, identified by its path compared component by component.
//
// Three process-wide maps, each behind its own mutex, held only for map work,
// never while a file is read or a thread waited for; no path holds two:
// - the live-session cache: folder -> LiveSessions, replaced whole by each scan
//   (store_live_sessions), no expiry;
// - the waiting-file cache: sessions folder -> (file -> its time and reading),
//   refreshed by update_live_sessions;
// - the guarded-read registry: key -> start instants of reads still running.
// All functions may be called from any thread; all but the lookups block.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "claude/live_files.h"

namespace tovix::claude {

// What one scan knows about one config folder's live chats.
struct LiveSessions {
  std::map<std::string, std::int64_t> started;  // chat id -> latest process start, ms
  std::map<std::string, Messaging> messaging;   // chat id -> of its highest-ranked process
  std::map<std::string, std::string> holder_app;  // chat id -> "VS Code" or "Claude"; none: a terminal
  std::set<std::string> waiting;                // chats whose file says they wait for the user
  bool operator==(const LiveSessions&) const = default;
};

// The text by which a folder is keyed: its components joined by "/" (repeated
// and trailing "/" and "." components dropped).
std::string folder_key(const std::filesystem::path& folder);

// Lookups; a folder never scanned or a chat not in it gives none (false).
std::optional<std::string> live_session_app(const std::filesystem::path& folder, std::string_view chat_id);
std::optional<Messaging> live_session_state(const std::filesystem::path& folder, std::string_view chat_id);
std::optional<std::int64_t> live_session_value(const std::filesystem::path& folder, std::string_view chat_id);
bool is_waiting_session(const std::filesystem::path& folder, std::string_view chat_id);

// Called by the scan: when every folder answered, the cache becomes exactly
// `fresh`; otherwise the entries of the folders in `unanswered` stay as they
// were (their last known state) and every other entry is replaced or dropped.
void store_live_sessions(const std::map<std::string, LiveSessions>& fresh,
                         const std::set<std::string>& unanswered);

// The chats of "<config>/sessions" whose file says they wait for the user and
// whose process is still the one that wrote the file. Re-reads only files whose
// modification time changed; an unlistable folder answers the empty set.
std::unordered_set<std::string> update_live_sessions(const std::filesystem::path& sessions_folder);

// Registry of the guarded reads (the template below does the rest).
namespace guarded {
using Instant = std::chrono::steady_clock::time_point;
// Registers a read of `key` starting now; none when a read of that key has
// been running for `limit` or longer (it is stuck; another thread would only
// pile up).
std::optional<Instant> enter(const std::string& key, std::chrono::milliseconds limit);
// Removes that read's instant (the key goes when its list empties).
void leave(const std::string& key, Instant started);
// Tests only: the registry's clock runs `offset` ahead of the steady clock
// from now on (reads already registered keep their instants, so they look
// that much older).
void set_clock_offset_for_tests(std::chrono::steady_clock::duration offset);
}  // namespace guarded

// Starts `body` on a detached thread of its own; false when the system can't
// start one (it is out of threads), so that a caller can undo what it
// registered for the thread instead of leaving it behind.
bool start_detached_thread(std::function<void()> body);
// Tests only: while set, starting a thread fails as it does on a system out
// of threads.
void set_thread_starts_fail(bool fail);

// Runs `job` on a thread of its own and waits for its answer at most `limit`;
// none when the answer came late (the thread still finishes; its answer is
// dropped) or no thread could be started. For file-system calls that may hang.
template <class T>
std::optional<T> answer_within(std::chrono::milliseconds limit, std::function<T()> job) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  if (!start_detached_thread([job = std::move(job), promise] { promise->set_value(job()); })) return std::nullopt;
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// answer_within for a read of the folder `key`: none at once, without a
// thread, while an earlier read of that key has been running for `limit` or
// longer; the thread clears its registry entry when its job ends, and a
// thread that couldn't start clears it at once.
template <class T>
std::optional<T> read_folder_guarded(const std::string& key, std::chrono::milliseconds limit,
                                     std::function<T()> job) {
  const auto started = guarded::enter(key, limit);
  if (!started) return std::nullopt;
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  auto body = [key, started = *started, job = std::move(job), promise] {
    T value = job();
    guarded::leave(key, started);
    promise->set_value(std::move(value));
  };
  if (!start_detached_thread(std::move(body))) {
    guarded::leave(key, *started);
    return std::nullopt;
  }
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace tovix::claude
