// The agents the daemon knows, in the one order every per-agent loop uses.
#include "agents/agent.h"
#include "agents/custom/registry.h"
#include "antigravity/agent.h"
#include "claude/agent.h"
#include "codex/agent.h"
#include "cursor/agent.h"

namespace tovix::agents {

// Built-ins come first in a fixed order (claude, codex, cursor, antigravity), then each custom
// agent in the order custom_agents() returns them; every call builds a fresh list.
std::vector<AgentHandle> all_agents() {
  std::vector<AgentHandle> list{claude::claude_agent(), codex::codex_agent(), cursor::cursor_agent(),
                                antigravity::antigravity_agent()};
  for (auto& custom : custom_agents()) list.push_back(std::move(custom));
  return list;
}

// Built-in ids are matched exactly and case-sensitively; every other id, a custom agent's
// included, goes to custom_agent_by_id, whose answer is returned as is.
AgentHandle agent_by_id(std::string_view id) {
  if (id == "claude") return claude::claude_agent();
  if (id == "codex") return codex::codex_agent();
  if (id == "cursor") return cursor::cursor_agent();
  if (id == "antigravity") return antigravity::antigravity_agent();
  return custom_agent_by_id(id);
}

}  // namespace tovix::agents
