#pragma once
// Chat events: every line the phone reads about a chat while it streams, one
// JSON object each with a "type". Objects are generic JSON values, so their
// keys go out in ascending byte order whatever order they are set in; `Text`
// values stay translatable until the phone's line writer renders them; an
// absent optional value is written as null.
//
// Where each event goes ("stream": only the requesting send_message or
// new_session stream; "bus": published with the chat id as topic, read by the
// watch streams and by push):
//
//   type                 builder here          built by                       goes to
//   state                state                 chat_state                     bus
//   permission           permission            request_permission             bus and stream; kept while pending
//   permission_resolved  permission_resolved   permission_resolved_event      bus; pushed into the running turn's stream
//   done                 done                  the turn pump                  bus and stream
//   error (turn end)     turn_error            the turn pump                  bus and stream (has "chatId")
//   error (refusal)      bus::error_event      stream handlers, the pump      stream (no "chatId")
//   status               status, debug_status  the turn pump                  stream
//   settings             settings              the turn pump                  stream
//   text_start, text     text_start, text      the turn pump                  stream
//   tool, tool_status    tool, tool_status     the turn pump                  stream
//   ping                 ping                  turns and watch streams        that stream
//   delivery             delivery              send_message to an app's chat  stream
//   session_created      session_created       new_session                    stream
//   list_changed, agents list_changed, agents  watch_list                     that stream
//   reset, message       reset, message        watch_session                  that stream
//
// "text", "tool", "tool_status", "status" and "settings" never reach the bus: a
// phone that only watches a chat reads its text from the chat's history.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::hub::events {

// A "tool_status" output is cut to this many characters, then "…".
inline constexpr std::size_t kToolOutputChars = 2'000;

// One answer of a "permission" event, in the agent's order.
struct PermissionOption {
  std::string id;
  std::string kind;
  i18n::Text name;
};

// {"chatId", "state": "needsYou" | "running" | "idle", "type": "state"}
json::Value state(std::string_view chat_id, std::string_view state_name);
// {"chatId", "detail", "options": [{"id", "kind", "name"}...], "permissionId", "title", "type"}
json::Value permission(std::string_view chat_id, std::string_view permission_id, const i18n::Text& title,
                       std::string_view detail, const std::vector<PermissionOption>& options);
// {"chatId", "outcome": option id | "cancelled" | "timed out", "permissionId", "type"}
json::Value permission_resolved(std::string_view chat_id, std::string_view permission_id, std::string_view outcome);
// {"chatId", "durationMs", "stopReason": the session's value unchanged, "type": "done"}
json::Value done(std::string_view chat_id, std::int64_t duration_ms, const json::Value& stop_reason);
// The error that ends a turn: {"chatId", "code", "message", "type": "error"}.
json::Value turn_error(std::string_view chat_id, const i18n::Text& message, std::string_view code);
// {"level": "info" | "error", "text", "type": "status"}
json::Value status(const i18n::Text& text, bool is_error);
// {"level": "debug", "text": "{note} · mode {mode} · {command}", "type": "status"}
json::Value debug_status(std::string_view session_note, std::string_view mode, std::string_view command);
// {"chatId", "effort", "mode", "model" (each null when absent), "type": "settings"}
json::Value settings(std::string_view chat_id, const std::optional<std::string>& mode,
                     const std::optional<std::string>& model, const std::optional<std::string>& effort);
json::Value text_start();
json::Value text(std::string_view piece);
// {"kind", "name", "text", "toolCallId", "type": "tool"}
json::Value tool(std::string_view id, std::string_view name, std::string_view kind, std::string_view line);
// {"output" (cut to kToolOutputChars), "status", "toolCallId", "type": "tool_status"}
json::Value tool_status(std::string_view id, std::string_view status_word, std::string_view output);
json::Value ping();
// {"chatId", "deliveryId" (null when none), "status": "sending" | "waiting" | "sent", "type": "delivery"}
json::Value delivery(std::string_view chat_id, const std::optional<std::string>& delivery_id,
                     std::string_view status_word);
json::Value session_created(std::string_view agent_id, std::string_view chat_id);
json::Value list_changed(std::string_view etag);
json::Value agents(json::Value entries);
// {"messages", "truncated", "type": "reset"}
json::Value reset(const std::vector<model::Message>& messages, bool truncated);
json::Value message(const model::Message& entry);

}  // namespace tovix::hub::events
