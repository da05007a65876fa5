#pragma once
// The custom agents as the rest of the framework sees them: the live list, in
// the order of "custom-agents.json".
//
// This build has no custom-agent store yet: the list is empty, so no id names a
// custom agent and there are no engine caches to forget.
#include <filesystem>
#include <string_view>
#include <vector>

#include "agents/agent.h"

namespace tovix::agents {

// The live custom agents in list order.
std::vector<AgentHandle> custom_agents();
// The custom agent with exactly this id, or none.
AgentHandle custom_agent_by_id(std::string_view id);
// Each custom agent's data folder (its Claude config folder), in list order.
std::vector<std::filesystem::path> custom_agent_data_folders();
// Forgets the cached version and sign-in checks of the custom agents' and the
// Claude launch settings' engines (a user recheck).
void reset_engine_caches();

}  // namespace tovix::agents
