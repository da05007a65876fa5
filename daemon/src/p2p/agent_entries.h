#pragma once
// The phone's entry for each agent: installed or not, its status, what it can do.
#include <optional>
#include <vector>

#include "agents/agent.h"
#include "json/value.h"

namespace tovix::p2p {

// {"appChats", "capabilities", "id", "installed", "name", "problem",
// "readOnlyNote", "status"} (+ "base" for an agent that speaks another's
// protocol); none when the agent is left out of the phone's list. May block.
std::optional<json::Value> agent_entry_json(const agents::Agent& agent);
// The entries of the agents that have one, in the list's order (a JSON array).
json::Value agent_entries(const std::vector<agents::AgentHandle>& list);

}  // namespace tovix::p2p
