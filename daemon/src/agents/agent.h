#pragma once
// The interface through which everything outside the agent modules reaches an
// agent kind, and the registry that finds agents.
//
// Only the operations that the daemon frame uses are declared so far; the agent
// modules add the rest as they land.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::agents {

class Agent {
 public:
  virtual ~Agent() = default;

  // "claude", "codex", "cursor", "antigravity", or a custom agent's id.
  virtual std::string id() const = 0;
  // Display name ("Claude Code", ...).
  virtual std::string name() const = 0;
  // The word for the agent in short notes ("Claude", ...).
  virtual std::string short_name() const = 0;
  // True when chats of this agent can be open in a desktop app.
  virtual bool has_app_chats() const = 0;
  // The name of the app that holds the chat open on the Mac, or none.
  virtual std::optional<std::string> holder_app(std::string_view chat_id) const = 0;
};

using AgentHandle = std::shared_ptr<Agent>;

// Claude Code, Codex, Cursor, Antigravity, then the custom agents in list order.
std::vector<AgentHandle> all_agents();
// The agent with exactly this id (case-sensitive), or none.
AgentHandle agent_by_id(std::string_view id);

}  // namespace tovix::agents
