/*
 * Builds the phone's notes about where a chat is open on the Mac and why a phone turn stopped.
 * Each text is chosen by the place kind, by whether the agent is working, and, for an app, by
 * whether that app has the agent's own short name. The notes that end in joined_note pass their
 * first sentence through agents::with_close_hint. open_elsewhere_note finds the chat's agent
 * through the roster and asks it which app holds the chat.
 */
#include "hub/notices.h"

#include "roster/roster.h"

namespace tovix::hub {
namespace {

using i18n::Text;

Text joined_note(Text first) { return agents::with_close_hint(std::move(first)); }

Text agent_name(const agents::Agent& agent) { return Text::from(agent.name()); }

}  // namespace

Text chat_in_use_text(const agents::Agent& agent, const OpenedIn& opened_in, bool working) {
  switch (opened_in.kind) {
    case OpenedIn::Kind::Terminal:
      // The open-in-terminal text takes no arguments; only the working variant names the agent.
      if (!working) return Text(T_OPEN_TERMINAL);
      return Text(T_WORKING_TERMINAL, {{"agent", agent_name(agent)}});
    case OpenedIn::Kind::App:
      if (!working) return Text(T_OPEN_APP, {{"app", Text::from(opened_in.app)}});
      // The app holding the chat has the agent's own short name, so the text names only the agent,
      // not the app.
      if (opened_in.app == agent.short_name()) {
        return Text(T_WORKING_OWN_APP, {{"agent", agent_name(agent)}});
      }
      return Text(T_WORKING_APP, {{"agent", agent_name(agent)}, {"app", Text::from(opened_in.app)}});
    case OpenedIn::Kind::OtherApp:
      if (!working) return Text(T_OPEN_OTHER_APP);
      return Text(T_WORKING_OTHER_APP, {{"agent", agent_name(agent)}});
  }
  // Every case above returns, so this line is reached only for a Kind value outside the three
  // enumerators, and it falls back to the unnamed-app text.
  return Text(T_OPEN_OTHER_APP);
}

Text turn_stopped_text(const agents::Agent& agent, const OpenedIn& opened_in) {
  switch (opened_in.kind) {
    case OpenedIn::Kind::Terminal:
      return Text(T_STOPPED_TERMINAL, {{"agent", agent_name(agent)}});
    case OpenedIn::Kind::App:
      return Text(T_STOPPED_APP, {{"app", Text::from(opened_in.app)}});
    case OpenedIn::Kind::OtherApp:
      return Text(T_STOPPED_OTHER_APP);
  }
  return Text(T_STOPPED_OTHER_APP);
}

Text open_on_mac_note(const agents::Agent& agent) {
  // An agent that has app chats gets the note naming both places; any other agent gets the
  // terminal note.
  if (agent.has_app_chats()) return joined_note(Text(T_OPEN_TERMINAL_OR_APP));
  return joined_note(chat_in_use_text(agent, OpenedIn::terminal(), false));
}

Text chat_open_text(const OpenedIn& opened_in) {
  switch (opened_in.kind) {
    case OpenedIn::Kind::Terminal:
      return agents::chat_open_in_terminal_text();
    case OpenedIn::Kind::App:
      return joined_note(Text(T_OPEN_APP, {{"app", Text::from(opened_in.app)}}));
    case OpenedIn::Kind::OtherApp:
      return joined_note(Text(T_OPEN_OTHER_APP));
  }
  return joined_note(Text(T_OPEN_OTHER_APP));
}

std::optional<Text> open_elsewhere_note(const model::ChatSummary& summary) {
  // A summary without a read-only marker is not held by the Mac, so there is no note.
  if (!summary.read_only) return std::nullopt;
  agents::AgentHandle agent = roster::chat_agent(summary.agent);
  OpenedIn opened_in = OpenedIn::terminal();
  // Only the marker "app" means an app; any other marker value keeps the terminal place. An app
  // the agent can't name becomes the unnamed other app.
  if (*summary.read_only == "app") {
    auto holder = agent->holder_app(summary.id);
    opened_in = holder ? OpenedIn::in_app(std::move(*holder)) : OpenedIn::other_app();
  }
  // The note always uses the "open" wording (working = false), never the "working" wording.
  return joined_note(chat_in_use_text(*agent, opened_in, false));
}


}  // namespace tovix::hub
