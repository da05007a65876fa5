/*
 * Maps an agent's install state, sign-in cache value and own problem to the state, texts and JSON
 * values the phone and the menu-bar app read. sign_in_status_text picks the state by precedence: a
 * missing install first, then the agent's own problem, then the cached sign-in byte.
 */
#include "agents/status.h"

#include <nlohmann/json.hpp>

namespace tovix::agents {

std::string_view state_name(AgentState state) {
  switch (state) {
    case AgentState::ready: return "ready";
    case AgentState::checking: return "checking";
    case AgentState::not_installed: return "notInstalled";
    case AgentState::signed_out: return "signedOut";
    case AgentState::unsure: return "unsure";
    case AgentState::problem: return "problem";
  }
  // Reached only for a value outside the enumerators, since the switch has no default, so a stray
  // byte reads as checking.
  return "checking";
}

std::string_view turns_off_key(TurnsOff reason) {
  return reason == TurnsOff::ran_unasked ? "ranUnasked" : "hooksNotLoaded";
}

AgentStatus sign_in_status_text(std::string_view agent_name, bool installed, std::uint8_t sign_in_state,
                                std::optional<std::pair<std::string, i18n::Text>> extra_problem) {
  const i18n::Text name = i18n::Text::from(std::string(agent_name));
  if (!installed) return {AgentState::not_installed, i18n::Text(T_NOT_INSTALLED, {{"agent", name}}), std::nullopt};
  if (extra_problem) return {AgentState::problem, std::move(extra_problem->second), std::move(extra_problem->first)};
  switch (sign_in_state) {
    case sign_in::kSignedIn: return {AgentState::ready, std::nullopt, std::nullopt};
    case sign_in::kSignedOut: return {AgentState::signed_out, i18n::Text(T_SIGNED_OUT, {{"agent", name}}), std::nullopt};
    case sign_in::kUnsure: return {AgentState::unsure, i18n::Text(T_SIGN_IN_UNSURE, {{"agent", name}}), std::nullopt};
    // kUnknown (255) and any other byte land here, giving checking with no text.
    default: return {AgentState::checking, std::nullopt, std::nullopt};
  }
}

nlohmann::json signed_in_json(std::optional<std::uint8_t> state) {
  if (state == sign_in::kSignedIn) return true;
  if (state == sign_in::kSignedOut) return false;
  // kUnsure, kUnknown and an empty optional all give null.
  return nullptr;
}

std::pair<nlohmann::json, nlohmann::json> status_fields(const AgentStatus& status) {
  nlohmann::json problem = status.problem ? status.problem->to_json() : nlohmann::json(nullptr);
  return {nlohmann::json(std::string(state_name(status.state))), std::move(problem)};
}

}  // namespace tovix::agents
