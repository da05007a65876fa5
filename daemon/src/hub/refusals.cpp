/*
 * Builds the refusal texts the hub hands back to the phone by filling an entry's "{agent}" or
 * "{app}" slot. continue_refusal checks a chat in a fixed order and returns its error with the
 * busy code.
 */
#include "hub/refusals.h"

#include "hub/index.h"
#include "roster/roster.h"

namespace tovix::hub {
namespace {

i18n::Text with_agent(const i18n::TextEntry& entry, const agents::Agent& agent) {
  return i18n::Text(entry, {{"agent", i18n::Text::from(agent.name())}});
}

}  // namespace

i18n::Text busy_text(const agents::Agent& agent) { return with_agent(T_BUSY, agent); }

i18n::Text fork_first_turn_text(const agents::Agent& agent) { return with_agent(T_FORK_FIRST_TURN, agent); }

i18n::Text fork_turn_start_text(const agents::Agent& agent) { return with_agent(T_FORK_TURN_START, agent); }

std::optional<core::PhoneError> continue_refusal(const model::ChatSummary& chat) {
  // The two-agent case is tested first, so an ambiguous chat gets this refusal even when it is
  // also open on the Mac.
  if (is_ambiguous_chat(chat)) return core::PhoneError{i18n::Text(T_TWO_AGENTS), core::code::kBusy};
  if (!is_open_on_mac(chat)) return std::nullopt;
  i18n::Text app = roster::chat_agent(chat.agent)->app_text();
  return core::PhoneError{i18n::Text(T_APP_MAY_BE_USING, {{"app", std::move(app)}}), core::code::kBusy};
}

}  // namespace tovix::hub
