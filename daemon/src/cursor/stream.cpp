/*
 * Turns each line of Cursor's JSON stream output into turn events and stops, and maps Cursor's
 * tool-call keys, results and stderr to what the turn engine shows. handle_stream_line parses one
 * line and dispatches on its "type": "system" init checks the chat, "assistant" forwards text,
 * "tool_call" goes to on_tool_call, "interaction_query" may stop the turn, and "result" is kept.
 * All of these work on the one CursorTurnState the caller passes in: its event sink, its allow
 * record, its refused list, its result and its check-in flags. The free functions below it label
 * tools, word results and build the turn's ending texts.
 */
#include "cursor/stream.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <fmt/core.h>

#include "cursor/index.h"
#include "cursor/messages.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::cursor {
namespace {

// Limit on the characters of a completed call's result JSON written to the debug log.
constexpr std::size_t kDebugChars = 300;
// Limit on the characters of the stderr line that cursor_sign_in_error returns as the message.
constexpr std::size_t kErrorLineChars = 500;

// Keys of the tool calls that never need asking.
constexpr std::array<std::string_view, 27> kNoApprovalKeys = {
    "lsToolCall",           "readToolCall",          "grepToolCall",          "globToolCall",
    "taskToolCall",         "awaitToolCall",         "fetchToolCall",         "partialToolCall",
    "reflectToolCall",      "webFetchToolCall",      "semSearchToolCall",     "readLintsToolCall",
    "truncatedToolCall",    "readTodosToolCall",     "webSearchToolCall",     "switchModeToolCall",
    "createPlanToolCall",   "createGoalToolCall",    "updateGoalToolCall",    "updateTodosToolCall",
    "askQuestionToolCall",  "getMcpToolsToolCall",   "aiAttributionToolCall", "generateImageToolCall",
    "generateVideoToolCall", "listMcpResourcesToolCall", "communicateUpdateToolCall"};

// Null for a non-object or a missing key, so callers can chain lookups on values of any type
// without checking them first.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The chat Cursor opened, from its "system" "init" line: the right one when the
// folder leads to this chat's store and the id, when given, is this chat's.
bool right_chat(const json::Value& event, const CursorTurnState& turn) {
  const auto cwd = string_member(event, "cwd");
  if (!cwd) return false;
  // Compared lexically only: "a/./b" matches "a/b", but symlinks are not resolved.
  if (cursor_store_path(*cwd, turn.chat_id).lexically_normal() != turn.store_path.lexically_normal()) return false;
  const auto id = string_member(event, "session_id");
  // An init line without a session_id is still accepted when its folder matches.
  return !id || *id == turn.chat_id;
}

runtime::Task<void> emit(CursorTurnState& turn, agents::TurnEvent event) {
  // A closed sink drops the event; the turn goes on.
  (void)co_await turn.events.send(std::move(event));
}

// The tool is named by the first member of "tool_call" whose key ends in "ToolCall"; a call with
// none is ignored.
runtime::Task<void> on_tool_call(const json::Value& event, CursorTurnState& turn) {
  const auto* call = member(event, "tool_call");
  if (!call || !call->is_object()) co_return;
  std::string key;
  const json::Value* entry = nullptr;
  for (auto it = call->begin(); it != call->end(); ++it) {
    if (ends_with(it.key(), "ToolCall")) {
      key = it.key();
      entry = &it.value();
      break;
    }
  }
  if (!entry) co_return;
  // A static null stands in for missing "args" or "result", so the references stay valid and
  // member() on it yields nullptr.
  static const json::Value kNull;
  const auto* found_args = member(*entry, "args");
  const json::Value& args = found_args ? *found_args : kNull;
  const std::string call_id = string_member(event, "call_id").value_or("");
  const std::string subtype = string_member(event, "subtype").value_or("");
  if (subtype == "started") {
    const auto label = cursor_tool_label(key, args);
    if (!label) co_return;
    const std::string summary = tool_call_summary(args);
    agents::TurnEvent started = agents::turn_event::ToolCall{
        std::string(tool_kind(*label)), call_id, *label, summary.empty() ? *label : fmt::format("{}: {}", *label, summary)};
    co_await emit(turn, std::move(started));
    co_return;
  }
  if (subtype != "completed") co_return;
  const auto* found_result = member(*entry, "result");
  const json::Value& result = found_result ? *found_result : kNull;
  if (std::getenv("TOVIX_CURSOR_DEBUG") != nullptr) {
    log::out("{}[cursor] completed {}: {}\n", log::log_timestamp(), log::log_safe(key),
             log::log_safe(util::take_chars(json::write(result), kDebugChars)));
  }
  const auto kind = cursor_tool_call_kind(key);
  // A call counts as run when it succeeded, or when a shell call returned an error, since the
  // command still executed. Only kinds that need approval (a non-empty kind) are then matched
  // against turn.allowed, and any run without a matching allow stops the turn.
  const bool ran = member(result, "success") || (member(result, "error") && kind == agents::ToolKind::shell);
  if (ran && kind && !turn.allowed->take(*kind, agents::tool_input_path(*kind, args))) {
    log::out("{}[cursor] {} ran without an allow from our hook\n", log::log_timestamp(), log::log_safe(key));
    turn.stop_for_hooks(agents::TurnsOff::ran_unasked);
    co_return;
  }
  // Recorded by tool key before the status is emitted, so a refusal is kept even for tools that
  // show no label.
  if (member(result, "rejected")) turn.refused.push_back(key);
  // A status is sent only for tools that got a label, the same test that decides whether "started"
  // emitted a ToolCall.
  if (cursor_tool_label(key, args)) {
    auto [status, output] = cursor_tool_result_text(result);
    agents::TurnEvent done = agents::turn_event::ToolStatus{std::move(status), call_id, std::move(output)};
    co_await emit(turn, std::move(done));
  }
}

}  // namespace

runtime::Task<void> handle_stream_line(const std::string& line, CursorTurnState& turn) {
  // Parsed without exceptions: bad JSON comes back discarded and is ignored, as is any line that
  // is not an object with a string "type".
  const auto event = json::Value::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object()) co_return;
  const auto type = string_member(event, "type");
  if (!type) co_return;

  // A new chat must show its hooks' check-in before Cursor does anything.
  const bool acts = *type == "assistant" || *type == "tool_call" || *type == "interaction_query" || *type == "thinking";
  if (acts && turn.new_chat && !turn.checked_in) {
    log::out("{}[cursor] {} before the hooks checked in: hooks not loaded\n", log::log_timestamp(), *type);
    turn.stop_for_hooks(agents::TurnsOff::hooks_not_loaded);
    co_return;
  }

  if (*type == "system") {
    // Only an init line naming a different chat stops the turn; other system subtypes and the
    // right chat's init pass.
    if (string_member(event, "subtype") != "init" || right_chat(event, turn)) co_return;
    const auto* id = member(event, "session_id");
    log::out("{}[cursor] Cursor ran chat {} instead of {}\n", log::log_timestamp(),
             log::log_safe(id ? json::write(*id) : "null"), turn.chat_id);
    turn.stop_with_reason(i18n::Text(T_CURSOR_OTHER_CHAT));
  } else if (*type == "assistant") {
    // Only assistant lines that carry timestamp_ms and no model_call_id are forwarded; the text
    // parts of their content are joined into one Text event.
    if (!member(event, "timestamp_ms") || member(event, "model_call_id")) co_return;
    std::string text;
    const auto* message = member(event, "message");
    const auto* content = message ? member(*message, "content") : nullptr;
    if (content && content->is_array()) {
      for (const auto& part : *content) {
        if (auto piece = string_member(part, "text")) text += *piece;
      }
    }
    if (!text.empty()) {
      agents::TurnEvent piece = agents::turn_event::Text{std::move(text)};
      co_await emit(turn, std::move(piece));
    }
  } else if (*type == "tool_call") {
    co_await on_tool_call(event, turn);
  } else if (*type == "interaction_query") {
    if (string_member(event, "subtype") != "request") co_return;
    std::string query = string_member(event, "query_type").value_or("");
    log::out("{}[cursor] Cursor asks itself {}\n", log::log_timestamp(), log::log_safe(query));
    // Web search and fetch queries pass; any other request stops the turn with its name.
    // "fooRequestQuery" is worded as "foo", while a bare "RequestQuery" is kept whole.
    if (query == "webSearchRequestQuery" || query == "webFetchRequestQuery") co_return;
    constexpr std::string_view kSuffix = "RequestQuery";
    if (query.size() > kSuffix.size() && ends_with(query, kSuffix)) query.resize(query.size() - kSuffix.size());
    turn.stop_with_reason(i18n::Text(T_CURSOR_SELF_QUESTION, {{"query", i18n::Text::from(query)}}));
  } else if (*type == "result") {
    // The whole event is kept, so a later result line replaces an earlier one.
    turn.result = event;
  }
}

// Sixteen random bytes with the UUID version-4 bits set (byte 6's high nibble to 4, byte 8's top
// bits to 10), formatted 8-4-4-4-12 from the 32 hex characters.
std::string new_cursor_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  util::random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  const std::string hex = util::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The approval kinds are checked first and the no-approval list after; any other key, including
// one not known here, is ToolKind::other and so needs an allow.
std::optional<agents::ToolKind> cursor_tool_call_kind(std::string_view key) {
  if (key == "editToolCall") return agents::ToolKind::edit;
  if (key == "shellToolCall" || key == "writeShellStdinToolCall") return agents::ToolKind::shell;
  if (key == "deleteToolCall") return agents::ToolKind::remove;
  if (key == "mcpToolCall" || key == "readMcpResourceToolCall") return agents::ToolKind::mcp;
  for (auto no_approval : kNoApprovalKeys) {
    if (key == no_approval) return std::nullopt;
  }
  return agents::ToolKind::other;
}

// Labels come from the table first. getMcpToolsToolCall gets none, and mcpToolCall uses the tool's
// own name or "MCP". Any other key has its suffix cut and its first ASCII letter raised, so
// "switchModeToolCall" gives "SwitchMode".
std::optional<std::string> cursor_tool_label(std::string_view key, const json::Value& args) {
  struct Label {
    std::string_view key;
    std::string_view label;
  };
  static constexpr Label kLabels[] = {
      {"lsToolCall", "List"},         {"editToolCall", "Write"},   {"readToolCall", "Read"},
      {"grepToolCall", "Grep"},       {"globToolCall", "Glob"},    {"taskToolCall", "Task"},
      {"shellToolCall", "Shell"},     {"fetchToolCall", "Fetch"},  {"webFetchToolCall", "Fetch"},
      {"deleteToolCall", "Delete"},   {"webSearchToolCall", "WebSearch"}};
  for (const auto& [k, label] : kLabels) {
    if (key == k) return std::string(label);
  }
  if (key == "getMcpToolsToolCall") return std::nullopt;
  if (key == "mcpToolCall") {
    if (auto name = string_member(args, "toolName")) return name;
    if (auto name = string_member(args, "name")) return name;
    return std::string("MCP");
  }
  std::string label(key);
  constexpr std::string_view kSuffix = "ToolCall";
  // A key that is exactly "ToolCall" becomes empty, which the empty check below then leaves alone.
  if (label.size() >= kSuffix.size() && ends_with(label, kSuffix)) label.resize(label.size() - kSuffix.size());
  if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

// On success the output is stdout followed directly by stderr, or else the first string among
// "message", "diffString" and "content". On failure it is the rejection's reason, the error's
// message, or an error given as a plain string, cut before any "\n\nAgent note:".
std::pair<std::string, std::string> cursor_tool_result_text(const json::Value& result) {
  if (const auto* success = member(result, "success")) {
    std::string output;
    if (auto out = string_member(*success, "stdout")) {
      output = *out + string_member(*success, "stderr").value_or("");
    } else {
      for (const char* key : {"message", "diffString", "content"}) {
        if (auto text = string_member(*success, key)) {
          output = std::move(*text);
          break;
        }
      }
    }
    return {"completed", std::move(output)};
  }
  std::string output;
  const auto* rejected = member(result, "rejected");
  const auto* error = member(result, "error");
  if (auto reason = rejected ? string_member(*rejected, "reason") : std::nullopt) {
    output = std::move(*reason);
  } else if (auto message = error ? string_member(*error, "message") : std::nullopt) {
    output = std::move(*message);
  } else if (error && error->is_string()) {
    output = error->get<std::string>();
  }
  if (auto cut = output.find("\n\nAgent note:"); cut != std::string::npos) output.resize(cut);
  return {"failed", std::move(output)};
}

// A failed check gives a can't-check text, false gives none, and true gives an opened-elsewhere
// text; each comes in the wording for during or after the turn.
std::optional<i18n::Text> open_elsewhere_verdict(const std::expected<bool, std::string>& check,
                                                 std::string_view chat_id, VerdictWording wording) {
  const bool during = wording == VerdictWording::during_turn;
  if (!check) {
    log::out("{}[cursor] can't tell whether another process opened {}: {}\n", log::log_timestamp(), chat_id,
             log::log_safe(check.error()));
    return i18n::Text(during ? T_CURSOR_CANT_CHECK_DURING : T_CURSOR_CANT_CHECK_AFTER);
  }
  if (!*check) return std::nullopt;
  log::out("{}[cursor] another process opened {} during our turn\n", log::log_timestamp(), chat_id);
  return i18n::Text(during ? T_CURSOR_OPENED_DURING : T_CURSOR_OPENED_AFTER);
}

// Looks at stderr line by line, skipping blank lines and "Aborting operation...". A sign-in phrase
// gives the signed-out text; otherwise the first other line, with its error prefix cut, limited to
// kErrorLineChars and made valid UTF-8, is the message. None when no such line exists.
std::optional<i18n::Text> cursor_sign_in_error(std::string_view stderr_text) {
  while (!stderr_text.empty()) {
    const auto end = stderr_text.find('\n');
    std::string_view line = stderr_text.substr(0, end);
    // When no newline is left, this line is the last and the rest becomes empty, which ends the
    // loop.
    stderr_text = end == std::string_view::npos ? std::string_view() : stderr_text.substr(end + 1);
    line = util::trim(line);
    if (line.empty() || line == "Aborting operation...") continue;
    if (line.find("Authentication required") != std::string_view::npos ||
        line.find("Not logged in") != std::string_view::npos ||
        line.find("not authenticated") != std::string_view::npos) {
      return i18n::Text(T_CURSOR_SIGNED_OUT);
    }
    constexpr std::string_view kAction = "ActionRequiredError: ";
    constexpr std::string_view kError = "Error: ";
    if (line.size() > 20 && line.starts_with(kAction)) {
      line.remove_prefix(kAction.size());
    } else if (line.starts_with(kError)) {
      line.remove_prefix(kError.size());
    }
    return i18n::Text::from(util::to_valid_utf8(util::take_chars(line, kErrorLineChars)));
  }
  return std::nullopt;
}

}  // namespace tovix::cursor
