#include "hub/rename.h"

#include "agents/agent.h"
#include "roster/roster.h"

namespace tovix::hub {

std::optional<i18n::Text> chat_open_elsewhere_text(const model::ChatSummary& chat) {
  auto agent = roster::agent_by_id(chat.agent);
  if (!agent) agent = roster::agent_by_id("claude");
  if (auto blocker = agent->rename_blocker(chat)) return blocker;
  if (chat.read_only) {
    if (*chat.read_only != "app") return i18n::Text(T_OPEN_IN_TERMINAL_SHORT);
    if (auto app = agent->holder_app(chat.id)) return i18n::Text(T_OPEN_IN_APP_SHORT, {{"app", i18n::Text::from(*app)}});
    return i18n::Text(T_OPEN_IN_OTHER_APP_SHORT);
  }
  if (chat.state == "running" || chat.state == "needsYou") return i18n::Text(T_WAIT_UNTIL_DONE);
  return std::nullopt;
}

}  // namespace tovix::hub
