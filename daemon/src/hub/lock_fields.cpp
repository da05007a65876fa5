/*
 * Builds the flat JSON lock fields the phone reads for one chat. It finds the chat's agent, works
 * out from `read_only` where the chat is held on the Mac, then picks translatable texts: a lock
 * title and hint, and a send hint when messages go to the holder. For a chat that is not held, it
 * uses the agent's origin note instead. Every field is always present, with null standing for an
 * absent value.
 */
#include "hub/lock_fields.h"

#include "agents/agent.h"
#include "hub/notices.h"
#include "hub/rename.h"
#include "roster/roster.h"

namespace tovix::hub {
namespace {

using i18n::Text;

// An absent text becomes JSON null, so the phone always sees the key.
json::Value text_or_null(const std::optional<Text>& text) { return text ? text->to_json() : json::Value(nullptr); }

}  // namespace

json::Value chat_lock_info(const model::ChatSummary& chat, const std::optional<json::Value>& git,
                           const std::optional<model::BackgroundTasks>& background,
                           const std::optional<std::string>& prompt_suggestion, const std::optional<std::string>& mode) {
  // An agent id missing from the roster falls back to the "claude" agent's names and texts.
  auto agent = roster::agent_by_id(chat.agent);
  if (!agent) agent = roster::agent_by_id("claude");
  const auto short_name = Text::from(agent->short_name());

  // Where the chat is held, when it is.
  std::optional<OpenedIn> held;
  // Any `read_only` value means held; it counts as a terminal unless it is exactly "app".
  if (chat.read_only) {
    held = OpenedIn::terminal();
    if (*chat.read_only == "app") {
      // When the agent can't name the holding app, the chat shows as open in some other app.
      auto app = agent->holder_app(chat.id);
      held = app ? OpenedIn::in_app(std::move(*app)) : OpenedIn::other_app();
    }
  }

  std::optional<Text> lock_title, lock_hint, send_note, send_note_short, send_hint;
  if (held) {
    // Waiting on the Mac outranks the in-use texts.
    if (chat.waiting_on_mac) {
      lock_title = Text(T_WAITING_ON_MAC, {{"agent", short_name}});
      lock_hint = Text(T_ANSWER_THERE);
    } else {
      // Only "running" and "needsYou" count as working; "idle" or "inUseOnMac" get the
      // close-to-continue hint instead.
      const bool working = chat.state == "running" || chat.state == "needsYou";
      lock_title = chat_in_use_text(*agent, *held, working);
      lock_hint = working ? Text(T_WATCH_LIVE) : Text(T_CLOSE_TO_CONTINUE);
    }
    // The hint goes in this order: waiting, then terminal, then a named app, then any other app.
    if (chat.send_to_holder) {
      if (chat.waiting_on_mac) {
        send_hint = Text(T_WAITING_ON_MAC, {{"agent", short_name}});
      } else if (held->kind == OpenedIn::Kind::Terminal) {
        send_hint = Text(T_SENT_TERMINAL, {{"agent", short_name}});
      } else if (held->kind == OpenedIn::Kind::App) {
        // When the app's name equals the agent's short name, the agent name is left out of the
        // text.
        send_hint = held->app == agent->short_name()
                        ? Text(T_SENT_OWN_APP, {{"app", Text::from(held->app)}})
                        : Text(T_SENT_APP, {{"agent", short_name}, {"app", Text::from(held->app)}});
      } else {
        send_hint = Text(T_SENT_OTHER_APP, {{"agent", short_name}});
      }
    }
  } else if (auto note = agent->origin_note(chat)) {
    send_note_short = note->first;
    send_note = note->second;
  }
  const auto rename_note = chat_open_elsewhere_text(chat);

  json::Value fields = json::Value::object();
  fields["state"] = chat.state;
  fields["inUseOnMac"] = chat.in_use_on_mac;
  // This builder never offers a takeover.
  fields["canTakeOver"] = false;
  fields["readOnly"] = chat.read_only ? json::Value(*chat.read_only) : json::Value(nullptr);
  fields["readOnlyNote"] = text_or_null(open_elsewhere_note(chat));
  fields["lockTitle"] = text_or_null(lock_title);
  fields["lockHint"] = text_or_null(lock_hint);
  fields["sendNote"] = text_or_null(send_note);
  fields["sendNoteShort"] = text_or_null(send_note_short);
  fields["sendToHolder"] = chat.send_to_holder;
  fields["sendHint"] = text_or_null(send_hint);
  fields["waitingOnMac"] = chat.waiting_on_mac;
  fields["mode"] = mode ? json::Value(*mode) : json::Value(nullptr);
  fields["git"] = git ? *git : json::Value(nullptr);
  // Renaming is allowed exactly when there is no rename note to show.
  fields["canRename"] = !rename_note.has_value();
  fields["renameNote"] = text_or_null(rename_note);
  fields["background"] = background ? background->to_json() : json::Value(nullptr);
  fields["promptSuggestion"] = prompt_suggestion ? json::Value(*prompt_suggestion) : json::Value(nullptr);
  return fields;
}

}  // namespace tovix::hub
