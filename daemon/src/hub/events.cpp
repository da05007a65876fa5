/*
 * Builds each chat event as a fresh JSON object by value. Every public builder starts from
 * `typed`, which sets "type", and then copies its own arguments into named keys. The builders
 * share no state. `or_null` turns optional strings into JSON values, and `util::truncate_chars`
 * shortens "tool_status" output before it is stored.
 */
#include "hub/events.h"

#include <fmt/core.h>

#include "util/text.h"

namespace tovix::hub::events {
namespace {

// "type" is the one key every event gets. `status` and `debug_status` both use "status", and
// `turn_error` uses "error".
json::Value typed(std::string_view type) {
  json::Value event = json::Value::object();
  event["type"] = type;
  return event;
}

// An engaged optional becomes a JSON string and an empty one a default json::Value, so the key is
// still set rather than left out.
json::Value or_null(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(); }

}  // namespace

json::Value state(std::string_view chat_id, std::string_view state_name) {
  json::Value event = typed("state");
  event["chatId"] = chat_id;
  event["state"] = state_name;
  return event;
}

json::Value permission(std::string_view chat_id, std::string_view permission_id, const i18n::Text& title,
                       std::string_view detail, const std::vector<PermissionOption>& options) {
  // Options keep the vector's order, and an empty vector still yields "options" as an empty array.
  json::Value list = json::Value::array();
  for (const auto& option : options) {
    json::Value entry = json::Value::object();
    entry["id"] = option.id;
    entry["kind"] = option.kind;
    entry["name"] = option.name;
    list.push_back(std::move(entry));
  }
  json::Value event = typed("permission");
  event["chatId"] = chat_id;
  event["detail"] = detail;
  event["options"] = std::move(list);
  event["permissionId"] = permission_id;
  event["title"] = title;
  return event;
}

json::Value permission_resolved(std::string_view chat_id, std::string_view permission_id, std::string_view outcome) {
  json::Value event = typed("permission_resolved");
  event["chatId"] = chat_id;
  event["outcome"] = outcome;
  event["permissionId"] = permission_id;
  return event;
}

json::Value done(std::string_view chat_id, std::int64_t duration_ms, const json::Value& stop_reason) {
  json::Value event = typed("done");
  event["chatId"] = chat_id;
  // The duration is stored as the given 64-bit integer, with no unit conversion here.
  event["durationMs"] = duration_ms;
  event["stopReason"] = stop_reason;
  return event;
}

json::Value turn_error(std::string_view chat_id, const i18n::Text& message, std::string_view code) {
  json::Value event = typed("error");
  event["chatId"] = chat_id;
  // The code is copied as given; an empty view becomes an empty string, not null.
  event["code"] = code;
  event["message"] = message;
  return event;
}

json::Value status(const i18n::Text& text, bool is_error) {
  json::Value event = typed("status");
  // Only "info" and "error" come from here; "debug" is set only by `debug_status`, under the same
  // type.
  event["level"] = is_error ? "error" : "info";
  event["text"] = text;
  return event;
}

json::Value debug_status(std::string_view session_note, std::string_view mode, std::string_view command) {
  json::Value event = typed("status");
  event["level"] = "debug";
  // Empty pieces keep their separators: note "resumed", mode "", command "ls" gives "resumed ·
  // mode  · ls".
  event["text"] = fmt::format("{} \u00b7 mode {} \u00b7 {}", session_note, mode, command);
  return event;
}

json::Value settings(std::string_view chat_id, const std::optional<std::string>& mode,
                     const std::optional<std::string>& model, const std::optional<std::string>& effort) {
  json::Value event = typed("settings");
  event["chatId"] = chat_id;
  // All three keys are always set, so passing std::nullopt for each still yields effort, mode and
  // model as null.
  event["effort"] = or_null(effort);
  event["mode"] = or_null(mode);
  event["model"] = or_null(model);
  return event;
}

// Carries no chat id or text, only its type.
json::Value text_start() { return typed("text_start"); }

json::Value text(std::string_view piece) {
  json::Value event = typed("text");
  // The piece goes out whole; only "tool_status" output is cut.
  event["text"] = piece;
  return event;
}

json::Value tool(std::string_view id, std::string_view name, std::string_view kind, std::string_view line) {
  json::Value event = typed("tool");
  event["kind"] = kind;
  event["name"] = name;
  event["text"] = line;
  event["toolCallId"] = id;
  return event;
}

json::Value tool_status(std::string_view id, std::string_view status_word, std::string_view output) {
  json::Value event = typed("tool_status");
  // Only the output is shortened, through util::truncate_chars with kToolOutputChars; the id and
  // status word go out whole.
  event["output"] = util::truncate_chars(output, kToolOutputChars);
  event["status"] = status_word;
  event["toolCallId"] = id;
  return event;
}

// A ping carries only its type.
json::Value ping() { return typed("ping"); }

json::Value delivery(std::string_view chat_id, const std::optional<std::string>& delivery_id,
                     std::string_view status_word) {
  json::Value event = typed("delivery");
  event["chatId"] = chat_id;
  // The chat id is always a string, while the delivery id may be absent and then becomes null.
  event["deliveryId"] = or_null(delivery_id);
  event["status"] = status_word;
  return event;
}

json::Value session_created(std::string_view agent_id, std::string_view chat_id) {
  json::Value event = typed("session_created");
  event["agent"] = agent_id;
  event["chatId"] = chat_id;
  return event;
}

json::Value list_changed(std::string_view etag) {
  json::Value event = typed("list_changed");
  event["etag"] = etag;
  return event;
}

json::Value agents(json::Value entries) {
  json::Value event = typed("agents");
  // The entries are moved in as given and are not checked to be an array.
  event["agents"] = std::move(entries);
  return event;
}

json::Value reset(const std::vector<model::Message>& messages, bool truncated) {
  json::Value list = json::Value::array();
  // Each message goes through Message::to_json in vector order; `truncated` is only copied, and
  // nothing here shortens the list.
  for (const auto& entry : messages) list.push_back(entry.to_json());
  json::Value event = typed("reset");
  event["messages"] = std::move(list);
  event["truncated"] = truncated;
  return event;
}

json::Value message(const model::Message& entry) {
  json::Value event = typed("message");
  // Uses the same to_json as `reset`, so a single message looks like one entry of a reset list.
  event["message"] = entry.to_json();
  return event;
}

}  // namespace tovix::hub::events
