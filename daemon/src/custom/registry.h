#pragma once
// The custom agents as the rest of the framework sees them: the live list, in
// the order of "custom-agents.json" (agents/custom/store.h keeps it; the first
// call reads the file).
#include <filesystem>
#include <string_view>
#include <vector>

#include "agents/agent.h"

namespace tovix::custom {

// The live custom agents in list order.
std::vector<agents::AgentHandle> custom_agents();
// The custom agent with exactly this id (also one removed while the daemon
// runs, so that its chats can still be shown), or none.
agents::AgentHandle custom_agent_by_id(std::string_view id);
// Each custom agent's data folder (its Claude config folder), in list order.
std::vector<std::filesystem::path> custom_agent_data_folders();
// Forgets the cached version and sign-in checks of the custom agents' and the
// Claude launch settings' engines (a user recheck).
void reset_engine_caches();

}  // namespace tovix::custom
