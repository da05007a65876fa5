/*
 * Decides on each run which chats finished on the Mac, among chats that have no entry in
 * hub::chat_states(). scan_finished_on_mac gathers the chats a phone turn touched, builds the hub
 * snapshot and records which of these chats show as running. It then asks finished_on_mac about
 * each of the others against the previous run's state. Its result replaces the caller's ScanState,
 * so every run is judged against the one before it.
 */
#include "push/activity_scan.h"

#include <algorithm>

#include "agents/agent.h"
#include "hub/live.h"
#include "hub/snapshot.h"
#include "model/times.h"
#include "platform/files.h"
#include "roster/roster.h"

namespace tovix::push {

bool finished_on_mac(const model::ChatSummary& chat, const std::set<std::string>& previous_running,
                     const std::set<std::string>& recent, std::optional<std::int64_t> last_scan) {
  const agents::AgentHandle agent = roster::chat_agent(chat.agent);
  // An agent that can't tell keeps the chat from being reported.
  if (previous_running.contains(chat.id)) return agent->is_running(chat) == false;

  if (!last_scan) return false;
  if (chat.store_path.empty()) return false;
  const auto stored = platform::mtime_with_wal(chat.store_path);
  const auto stored_ms = stored ? stored->to_ms() : std::nullopt;
  if (!stored_ms || *stored_ms <= *last_scan) return false;
  if (recent.contains(chat.id)) return false;
  if (agent->is_running(chat) != false) return false;
  auto history = agent->read_chat(chat);
  if (!history) return false;
  std::optional<std::int64_t> newest;
  for (const auto& message : history->messages) {
    if (!message.at) continue;
    if (auto seconds = model::parse_rfc3339_seconds(*message.at)) newest = std::max(newest.value_or(*seconds), *seconds);
  }
  // Message times have whole-second resolution, so the newest second counts when any part of it
  // reaches the scan start. With last_scan 10_000_500 ms, a message at second 10_000 passes
  // (10_000_000 > 9_999_500); one at second 9_999 does not.
  return newest && *newest * 1000 > *last_scan - 1000;
}

std::optional<ScanResult> scan_finished_on_mac(const ScanState& previous) {
  const auto states = hub::chat_states();
  ScanResult result;
  result.live_ids = hub::live_chat_ids();

  // The chats a phone turn ran in, or may just have run in.
  std::set<std::string> recent = result.live_ids;
  recent.insert(previous.live_ids.begin(), previous.live_ids.end());
  if (previous.last_scan) recent.merge(hub::recent_turn_ids(*previous.last_scan));

  const auto snapshot = hub::build_hub_snapshot(false);
  if (!snapshot) return std::nullopt;
  std::vector<const model::ChatSummary*> idle;
  for (const auto& project : snapshot->projects) {
    for (const auto& chat : project.chats) {
      // Chats with an entry in chat_states() are neither recorded as running nor judged.
      if (!states.contains(chat.id)) idle.push_back(&chat);
    }
  }
  for (const auto* chat : idle) {
    if (chat->state == "running") result.running_ids.insert(chat->id);
  }
  // Running ids are collected over all candidates first, so a chat showing running now is skipped
  // before any store time or message is read.
  for (const auto* chat : idle) {
    if (result.running_ids.contains(chat->id)) continue;
    if (finished_on_mac(*chat, previous.running_ids, recent, previous.last_scan)) result.finished.push_back(chat->id);
  }
  return result;
}

}  // namespace tovix::push
