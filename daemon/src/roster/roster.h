#pragma once
// Which agents the daemon knows: the built-in agents and the custom ones, in
// the one order every per-agent loop uses, and the lookups by id.
//
// Threads: every function may be called from any thread; the lists are built
// anew on each call (the custom-agent registry and the extra list have their
// own mutexes). recheck_agents and print_agent_listing block and belong on the
// blocking pool.
#include <string_view>
#include <vector>

#include "agents/agent.h"

namespace tovix::roster {

using agents::AgentHandle;

// Claude Code, Codex, Cursor, Antigravity, then every custom agent in the order
// of the custom-agent list; built anew on every call.
std::vector<AgentHandle> all_agents();
// Exactly "claude", "codex", "cursor" or "antigravity" gives that agent; any
// other id the custom agent with it. Byte for byte, case-sensitive; none when
// no agent has the id.
AgentHandle agent_by_id(std::string_view id);
// The agent of a chat: agent_by_id, or Claude Code when no agent has the id.
AgentHandle chat_agent(std::string_view id);
// Agents of the caller's own making that all_agents lists last and agent_by_id
// finds when no built-in or custom agent has the id; replaces the earlier list.
// The daemon never sets any: tests use it to reach an agent kind of their own
// through the code that looks agents up by id.
void set_extra_agents(std::vector<AgentHandle> agents);

// The control API's recheck: with `user` every entry is probed again at its
// next read (held ones too) and the custom agents' cached checks are
// forgotten; without, only the light invalidation. Then every agent's warm_up.
// Starts no probe itself.
void recheck_agents(bool user);

// Prints the listing of all_agents, each line after the log time stamp.
// Blocking (it asks every agent's version); the serve task runs it on the
// blocking pool without waiting for it.
void print_agent_listing();

}  // namespace tovix::roster
