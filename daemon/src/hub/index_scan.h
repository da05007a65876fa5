#pragma once
// Inside the hub index: the scan itself and the process-wide sets it publishes
// (hub/index.h has the contract).
#include <set>
#include <string>
#include <unordered_set>

#include "hub/index.h"
#include "platform/files.h"

namespace tovix::hub {

// One scan of all agents (see hub/index.h); never null. Blocking; no lock held.
HubIndexHandle scan_agents();
// apply_live_state for many chats at once: with the chat's agent resolved and
// its store's time (`platform::mtime_with_wal`, none without a store) read
// already by the caller.
void apply_live_state_with(model::ChatSummary& chat, const agents::Agent& agent, const agents::OpenChats& open,
                           const ChatStates& states, const StoreTimes& store_times,
                           const std::optional<platform::FileTime>& store_time);
// The last index stored, without scanning; null before the first scan.
HubIndexHandle last_index();
// Replaces the process-wide ambiguous-chat and unanswered-agent sets.
void publish_index_sets(std::unordered_set<std::string> ambiguous, std::set<std::string> unanswered);

}  // namespace tovix::hub
