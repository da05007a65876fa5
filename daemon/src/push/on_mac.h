#pragma once
// The on-Mac watch: chats run on the Mac itself (in a terminal or an agent's
// app, not through the daemon) that start waiting for the user
// ("needsYouOnMac") or finish ("finishedOnMac"). A task looks every 5 s while
// a phone is connected, else every 15 s; each look runs on the blocking pool
// and the task waits for it, so looks never overlap. A kind is looked for only
// while some phone with a push key asks for it; when none does, its state is
// dropped and the next look only records (no burst for what happened meanwhile).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "push/activity_scan.h"
#include "runtime/runtime.h"

namespace tovix::push {

struct OnMacTimings {
  std::chrono::milliseconds connected{5000};  // between looks while a phone is connected
  std::chrono::milliseconds idle{15000};      // between looks otherwise
};

// What the waiting look keeps from one look to the next.
struct WaitingState {
  // The chats found waiting at the last look; none before the first look (and
  // after a failed one): the next look only records.
  std::optional<std::set<std::string>> waiting;
  // Per agent id: what it reported at the last look, and whether that was kept
  // over an empty answer.
  struct AgentLook {
    std::set<std::string> ids;
    bool carried = false;
  };
  std::map<std::string, AgentLook> by_agent;
};

// One waiting look: asks each agent which of its chats wait for the user on
// the Mac, leaving out the chats that a phone session drives, and answers the
// ids that weren't waiting at the last look, in byte order (none at the first
// look). An empty answer of an agent that reported waiting chats at the last
// look counts as unsure once: an agent's read of its session files can come
// back empty only because it was slow, and dropping the chats would push them
// again as new at the next look. A second empty answer in a row is believed.
// Blocking.
std::vector<std::string> waiting_look(WaitingState& state, const std::vector<agents::AgentHandle>& agents,
                                      const std::set<std::string>& phone_sessions);

// One finished look around scan_finished_on_mac: `started` (now_ms before the
// scan) becomes the state's last scan time when the scan had a hub snapshot; a
// scan without one changes nothing. Answers the finished chats. Blocking.
std::vector<std::string> finished_look(ScanState& state, std::int64_t started);

// The watch task; never ends by itself.
runtime::Task<void> push_on_mac_states(std::function<bool()> any_phone_connected, OnMacTimings timings);

}  // namespace tovix::push
