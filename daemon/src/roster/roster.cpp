/*
 * Builds the daemon's agent list and its id lookups from the four built-in agents, the
 * custom-agent registry and a mutex-guarded extra list, always in that order. Rechecks and the
 * listing then run over that list.
 */
#include "roster/roster.h"

#include <mutex>

#include "agents/install.h"
#include "agents/sign_in.h"
#include "antigravity/agent.h"
#include "claude/agent.h"
#include "codex/agent.h"
#include "cursor/agent.h"
#include "custom/registry.h"
#include "log/log.h"

namespace tovix::roster {
namespace {

// The extra list carries its own mutex; all reads and the replacement take it.
struct ExtraAgents {
  std::mutex mutex;
  std::vector<AgentHandle> agents;
};
ExtraAgents& extra_agents() {
  static ExtraAgents extra;
  return extra;
}

}  // namespace

std::vector<AgentHandle> all_agents() {
  std::vector<AgentHandle> list{claude::claude_agent(), codex::codex_agent(), cursor::cursor_agent(),
                                antigravity::antigravity_agent()};
  for (auto& custom : custom::custom_agents()) list.push_back(std::move(custom));
  auto& extra = extra_agents();
  std::lock_guard lock(extra.mutex);
  // The handles are copied under the lock, so callers keep their list after the extras are
  // replaced.
  list.insert(list.end(), extra.agents.begin(), extra.agents.end());
  return list;
}

AgentHandle agent_by_id(std::string_view id) {
  if (id == "claude") return claude::claude_agent();
  if (id == "codex") return codex::codex_agent();
  if (id == "cursor") return cursor::cursor_agent();
  if (id == "antigravity") return antigravity::antigravity_agent();
  // Built-in ids are matched first, then custom agents, then extras. A custom agent therefore
  // hides an extra agent with the same id.
  if (auto custom = custom::custom_agent_by_id(id)) return custom;
  auto& extra = extra_agents();
  std::lock_guard lock(extra.mutex);
  for (const auto& agent : extra.agents) {
    if (agent->id() == id) return agent;
  }
  return nullptr;
}

AgentHandle chat_agent(std::string_view id) {
  if (auto agent = agent_by_id(id)) return agent;
  return claude::claude_agent();
}

void set_extra_agents(std::vector<AgentHandle> agents) {
  auto& extra = extra_agents();
  std::lock_guard lock(extra.mutex);
  // swap replaces the whole list in one step under the lock.
  extra.agents.swap(agents);
}

void recheck_agents(bool user) {
  agents::invalidate_sign_in_cache(user);
  if (user) custom::reset_engine_caches();
  // warm_up runs after the invalidation, on each agent of a freshly built list.
  for (const auto& agent : all_agents()) agent->warm_up();
}

void print_agent_listing() {
  for (const auto& line : agents::agent_listing_lines(all_agents())) {
    log::out_line(line);
  }
}

}  // namespace tovix::roster
