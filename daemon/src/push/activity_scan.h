#pragma once
// The chat activity scan: which chats that run on the Mac itself (in a
// terminal or an agent's app, not through the daemon) finished since the last
// scan, for the "finishedOnMac" notices. The push task runs it on the blocking
// pool again and again and keeps its state between runs. Chats in which the
// daemon ran, or may just have run, a phone turn are left out: their end is
// reported by the turn's own events.
//
// Blocking (it reads the hub snapshot, file times and, for candidates only,
// their messages); nothing here writes or publishes. Any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/model.h"

namespace tovix::push {

// What the caller keeps from one run to the next.
struct ScanState {
  std::optional<std::int64_t> last_scan;  // now_ms when the previous run started; none before the first
  std::set<std::string> live_ids;         // the live chats at the previous run
  std::set<std::string> running_ids;      // the chats the previous run saw running on the Mac
};

// One run's answer: the finished chats in hub order, and the sets to keep.
struct ScanResult {
  std::vector<std::string> finished;
  std::set<std::string> running_ids;
  std::set<std::string> live_ids;
};

// None means unchanged: no hub snapshot could be built, and the caller keeps
// its state as it was (no chat is reported on the strength of a missing index).
std::optional<ScanResult> scan_finished_on_mac(const ScanState& previous);

// Whether a chat that isn't running now finished since the last scan: it was
// running at the last scan and its agent says its last turn is closed; or it
// wasn't, and its store and its newest message are younger than the last scan,
// no phone turn ran in it (`recent`), and its agent says it isn't running.
bool finished_on_mac(const model::ChatSummary& chat, const std::set<std::string>& previous_running,
                     const std::set<std::string>& recent, std::optional<std::int64_t> last_scan);

}  // namespace tovix::push
