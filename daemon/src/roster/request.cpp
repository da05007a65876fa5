/*
 * Looks up the agent a phone request names; an unknown id gives a PhoneError with the unsupported
 * code and the id in its text.
 */
#include "roster/request.h"

#include <string>

namespace tovix::roster {

std::expected<AgentHandle, core::PhoneError> require_agent(const core::Args& args) {
  const std::string id = args.agent.value_or("");
  if (auto agent = agent_by_id(id)) return agent;
  return std::unexpected(core::PhoneError{
      i18n::Text(T_UNKNOWN_AGENT, {{"agent", i18n::Text::from(id)}}), core::code::kUnsupported});
}

}  // namespace tovix::roster
