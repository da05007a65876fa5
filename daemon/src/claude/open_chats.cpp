/*
 * Works out which Claude chats are open from a live scan. holder_bytes maps each chat the scan
 * holds to its holder byte. open_chats_of keeps only the listed chats, then lets each starting app
 * folder add its newest desktop chat. claude_chat_states keeps holder bytes per folder key behind
 * one mutex, so a call within 900 ms of the last successful scan of that folder skips the scan.
 */
#include "claude/open_chats.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "agents/collections.h"
#include "claude/live_cache.h"
#include "log/log.h"
#include "log/outside_text.h"

namespace tovix::claude {
namespace {

// An entry taken exactly 900 ms ago already counts as stale, since the test is "less than".
constexpr auto kStatesMaxAge = std::chrono::milliseconds(900);

struct StatesCache {
  std::mutex lock;
  // folder_key -> (when taken, the holder bytes then).
  std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, agents::OpenChats>> folders;
  // Where the time comes from; empty: the steady clock (tests drive their own).
  std::function<std::chrono::steady_clock::time_point()> clock;
};
StatesCache& states_cache() {
  static StatesCache cache;
  return cache;
}

}  // namespace

agents::OpenChats holder_bytes(const LiveFolder& live) {
  agents::OpenChats bytes;
  // A true terminal flag gives kTerminal; false gives kApp.
  for (const auto& [chat, terminal] : live.terminal_only) {
    bytes.emplace(chat, terminal ? agents::holder::kTerminal : agents::holder::kApp);
  }
  return bytes;
}

agents::OpenChats open_chats_of(const LiveFolder& live, const std::vector<model::ChatSummary>& chats) {
  const agents::OpenChats held = holder_bytes(live);
  agents::OpenChats open;
  for (const auto& chat : chats) {
    // Held chats that aren't in `chats` are left out.
    if (auto it = held.find(chat.id); it != held.end()) open.insert_or_assign(chat.id, it->second);
  }
  if (chats.empty()) return open;
  // Each start folder may add one chat. Folders are handled in order, and each sees the chats that
  // earlier folders added to `open`.
  for (const auto& folder : live.start_folders) {
    if (auto newest = agents::newest_desktop_chat(chats, folder, open)) {
      open.insert_or_assign(newest->id, agents::holder::kApp);
    }
  }
  return open;
}

std::optional<agents::OpenChats> open_claude_chats(const std::filesystem::path& folder,
                                                   const std::vector<model::ChatSummary>& chats,
                                                   agents::ProcessSnapshot& processes) {
  auto live = live_snapshot(processes, folder);
  if (!live) {
    log::err("{}[claude] can't tell which chats are open: {}\n", log::log_timestamp(),
             log::log_safe(live.error(), log::kLogLongTextLimit));
    return std::nullopt;
  }
  // A folder read failure gives none rather than a partial answer.
  if (live->folder_read_failed) return std::nullopt;
  return open_chats_of(*live, chats);
}

std::optional<agents::OpenChats> claude_chat_states(const std::filesystem::path& folder) {
  auto& cache = states_cache();
  const std::string key = folder_key(folder);
  std::lock_guard guard(cache.lock);
  const auto now = cache.clock ? cache.clock() : std::chrono::steady_clock::now();
  // A fresh entry is returned as a copy, with no scan.
  if (auto it = cache.folders.find(key); it != cache.folders.end() && now - it->second.first < kStatesMaxAge) {
    return it->second.second;
  }
  agents::ProcessSnapshot processes;
  auto live = live_snapshot(processes, folder);
  // A failed scan isn't cached, so the next call scans again.
  if (!live) return std::nullopt;
  // Stale entries of every folder are pruned only after a successful scan. The map therefore holds
  // only folders scanned within the last 0.9 s plus any stale ones not yet pruned.
  std::erase_if(cache.folders, [&](const auto& entry) { return now - entry.second.first >= kStatesMaxAge; });
  agents::OpenChats bytes = holder_bytes(*live);
  cache.folders.insert_or_assign(key, std::pair{now, bytes});
  return bytes;
}

void set_states_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  auto& cache = states_cache();
  std::lock_guard guard(cache.lock);
  cache.clock = std::move(clock);
}

}  // namespace tovix::claude
