/*
 * Turns each app-server notification for the session's thread into turn events, all sent through
 * codex_emit_event, which checks and uses the sink under one hold of sink_mutex and drops the
 * event when no open sink exists. Two id sets carry state from one notification to the next. Each
 * delta notes its message id, so the full agent text is not sent again when that item completes.
 * Each emitted tool start notes its item id, so completion does not send a second start. A
 * "turn/completed" hands the turn object to the single waiting send and clears it, so a repeated
 * completion finds no waiter.
 */
#include "codex/notifications.h"

#include <utility>

#include "codex/messages.h"
#include "codex/records.h"

namespace tovix::codex {
namespace {

namespace turn_event = agents::turn_event;

// A member that json_member_text does not give as text reads as "".
std::string text_or_empty(const json::Value* object, std::string_view key) {
  return json_member_text(object, key).value_or("");
}

// Whether the set held the id before (it holds it afterwards).
bool note_id(std::mutex& mutex, std::set<std::string>& ids, const std::string& id) {
  std::lock_guard lock(mutex);
  return !ids.insert(id).second;
}

bool has_id(std::mutex& mutex, const std::set<std::string>& ids, const std::string& id) {
  std::lock_guard lock(mutex);
  return ids.contains(id);
}

void item_started(CodexSession& session, const json::Value* item) {
  const std::string id = text_or_empty(item, "id");
  // A fileChange item's paths are stored under its id, joined with ", ": for example, paths "a.cc"
  // and "b.cc" give "a.cc, b.cc". An item without an id is stored under "".
  if (json_member_text(item, "type") == "fileChange") {
    std::string joined;
    for (const auto& path : change_paths(json_member(item, "changes"))) {
      if (!joined.empty()) joined += ", ";
      joined += path;
    }
    std::lock_guard lock(session.file_changes_mutex);
    session.file_change_paths[id] = std::move(joined);
  }
  if (item == nullptr) return;
  // The id is noted only when a start event exists, so item_completed sends a start itself for any
  // tool that had none.
  if (auto event = codex_tool_started_event(*item)) {
    (void)note_id(session.started_mutex, session.started_tools, id);
    (void)codex_emit_event(session, std::move(*event));
  }
}

void item_completed(CodexSession& session, const json::Value* item) {
  const std::string id = text_or_empty(item, "id");
  if (json_member_text(item, "type") == "agentMessage") {
    // A message that streamed through deltas is already on the phone piece by piece, so its whole
    // text is not sent again.
    if (has_id(session.streamed_mutex, session.streamed_messages, id)) return;
    (void)codex_emit_event(session, turn_event::Text{text_or_empty(item, "text")});
    return;
  }
  if (item == nullptr) return;
  auto message = convert_codex_item(*item, std::nullopt);
  // Only items that convert to a tool message get a status event. Other item types end here
  // without output.
  if (!message || !message->tool) return;
  // A tool whose start was never reported gets its start event here, just before its status.
  if (!has_id(session.started_mutex, session.started_tools, id)) {
    if (auto event = codex_tool_started_event(*item)) (void)codex_emit_event(session, std::move(*event));
  }
  // Any status other than "failed" is reported as "completed". A missing output is sent as "".
  const bool failed = message->tool->status == "failed";
  (void)codex_emit_event(session, turn_event::ToolStatus{failed ? "failed" : "completed", id,
                                                         message->tool->output.value_or("")});
}

}  // namespace

bool codex_emit_event(CodexSession& session, agents::TurnEvent event) {
  std::lock_guard lock(session.sink_mutex);
  if (!session.event_sink || session.event_sink->is_closed()) return false;
  return session.event_sink->try_send(std::move(event)).has_value();
}

std::optional<agents::TurnEvent> codex_tool_started_event(const json::Value& item) {
  auto message = convert_codex_item(item, std::nullopt);
  if (!message || !message->tool) return std::nullopt;
  std::string text = message->text;
  constexpr std::string_view failed = "  (failed)";
  // For example, "ls  (failed)" becomes "ls". A failure is reported by the ToolStatus event at
  // completion instead.
  if (text.ends_with(failed)) text.resize(text.size() - failed.size());
  return turn_event::ToolCall{message->tool->kind, message->id, message->tool->name, std::move(text)};
}

void codex_handle_notification(CodexSession& session, std::string_view method, const json::Value& params) {
  // A notification without "threadId" passes this test. One naming another thread is dropped.
  if (auto thread = json_member_text(&params, "threadId"); thread && *thread != session.thread()) return;
  if (method == "error") {
    const json::Value* retry = json_member(&params, "willRetry");
    // Only a boolean true "willRetry" drops the error. A missing or non-boolean flag still reports
    // it.
    if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) return;
    auto message = json_member_text(json_member(&params, "error"), "message");
    i18n::Text text = message ? i18n::Text::from(codex_error_text(*message)) : i18n::Text(T_CODEX_ERROR);
    (void)codex_emit_event(session, turn_event::Status{agents::StatusNote{std::move(text), true}});
  } else if (method == "turn/started") {
    auto id = json_member_text(json_member(&params, "turn"), "id");
    std::lock_guard lock(session.turn_id_mutex);
    // A started turn without a text id stores none, which replaces the previous turn's id.
    session.current_turn_id = std::move(id);
  } else if (method == "item/started") {
    item_started(session, json_member(&params, "item"));
  } else if (method == "item/agentMessage/delta") {
    if (auto item = json_member_text(&params, "itemId")) {
      (void)note_id(session.streamed_mutex, session.streamed_messages, *item);
    }
    (void)codex_emit_event(session, turn_event::Text{text_or_empty(&params, "delta")});
  } else if (method == "item/completed") {
    item_completed(session, json_member(&params, "item"));
  } else if (method == "turn/completed") {
    std::optional<runtime::OneshotSender<json::Value>> waiter;
    {
      std::lock_guard lock(session.turn_done_mutex);
      // The waiter is taken out under the lock and completed after the lock is released. A second
      // "turn/completed" finds none and returns.
      waiter = std::exchange(session.turn_done, std::nullopt);
    }
    if (!waiter) return;
    // A completion without a "turn" member still ends the wait, with JSON null.
    const json::Value* turn = json_member(&params, "turn");
    (void)waiter->send(turn != nullptr ? *turn : json::Value(nullptr));
  }
}

}  // namespace tovix::codex
