// The built-in agents with their constant answers. Their discovery (which app
// holds a chat) and the custom agents come with the agent modules; until then
// no chat is known to be held by an app and there are no custom agents.
#include <array>

#include "agents/agent.h"

namespace tovix::agents {
namespace {

struct BuiltinFacts {
  std::string_view id;
  std::string_view name;
  std::string_view short_name;
  bool has_app_chats;
};

constexpr std::array<BuiltinFacts, 4> kBuiltins{{
    {"claude", "Claude Code", "Claude", true},
    {"codex", "Codex", "Codex", true},
    {"cursor", "Cursor", "Cursor", false},
    {"antigravity", "Antigravity", "Antigravity", false},
}};

class BuiltinAgent final : public Agent {
 public:
  explicit BuiltinAgent(const BuiltinFacts& facts) : facts_(facts) {}
  std::string id() const override { return std::string(facts_.id); }
  std::string name() const override { return std::string(facts_.name); }
  std::string short_name() const override { return std::string(facts_.short_name); }
  bool has_app_chats() const override { return facts_.has_app_chats; }
  std::optional<std::string> holder_app(std::string_view) const override { return std::nullopt; }

 private:
  const BuiltinFacts& facts_;
};

const std::vector<AgentHandle>& builtins() {
  static const std::vector<AgentHandle> agents = [] {
    std::vector<AgentHandle> list;
    for (const auto& facts : kBuiltins) list.push_back(std::make_shared<BuiltinAgent>(facts));
    return list;
  }();
  return agents;
}

}  // namespace

std::vector<AgentHandle> all_agents() { return builtins(); }

AgentHandle agent_by_id(std::string_view id) {
  for (const auto& agent : builtins()) {
    if (agent->id() == id) return agent;
  }
  return nullptr;
}

}  // namespace tovix::agents
