/*
 * Turns one Claude Code transcript entry into the phone's messages. transcript_to_messages picks a
 * path by the entry's kind: a cross-session message first, then meta and compact-summary entries
 * are dropped, then assistant entries give one message per kept content block, user entries go
 * through user_message (or become a wake marker), and attachment entries give queued prompts.
 * Message ids are the id base plus the block's index, so skipped blocks leave gaps in the
 * numbering. Tool calls are matched to their results by the call's id through the ToolResults map
 * the caller passes in.
 */
#include "claude/messages.h"

#include <array>

#include "claude/relayed.h"
#include "model/history.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

// Most characters kept of a tool call's input once it is written as JSON.
constexpr std::size_t kToolTextLimit = 2'000;

// For example, base "abc" and index 2 give "abc:2".
std::string message_id(std::string_view base, std::size_t index) {
  return std::string(base) + ":" + std::to_string(index);
}

// The entry's "timestamp" as found by string_member, copied; none when string_member finds none.
std::optional<std::string> timestamp_of(const TranscriptEntry& entry) {
  if (auto at = string_member(entry, "timestamp")) return std::string(*at);
  return std::nullopt;
}

// The sender and body of a cross-session message's tag:
// <cross-session-message from-name="NAME" ...>\nBODY\n</cross-session-message>
struct TaggedMessage {
  std::optional<std::string> sender;
  std::string body;
};
// Takes the first opening tag, then the first '>' after it as the end of the attributes, then the
// first closing tag after that '>'. If any of the three is missing, the result is none. With the
// attribute from-name="a" and the text "\nhi\n" between the tags, the sender is "a" and the body
// is "hi".
std::optional<TaggedMessage> parse_cross_session_tag(std::string_view text) {
  const std::size_t open = text.find(kCrossSessionTag);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t attrs_from = open + kCrossSessionTag.size();
  const std::size_t gt = text.find('>', attrs_from);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(kCrossSessionClose, gt + 1);
  if (close == std::string_view::npos) return std::nullopt;

  TaggedMessage out;
  const std::string_view attrs = text.substr(attrs_from, gt - attrs_from);
  constexpr std::string_view kFromName = "from-name=\"";
  // The sender runs up to the next quote. If there is no closing quote, find gives npos and substr
  // keeps the rest of the attributes.
  if (const std::size_t name = attrs.find(kFromName); name != std::string_view::npos) {
    const std::string_view rest = attrs.substr(name + kFromName.size());
    out.sender = std::string(rest.substr(0, rest.find('"')));
  }
  std::string_view body = text.substr(gt + 1, close - gt - 1);
  // Only one newline is cut at each end, so "\n\nhi\n" keeps one leading newline.
  if (body.starts_with('\n')) body.remove_prefix(1);
  if (body.ends_with('\n')) body.remove_suffix(1);
  out.body = std::string(body);
  return out;
}

// Gives none for handbacks and task-sent messages, that is an origin whose "handback" is true or
// that has a "senderTaskId". The body comes from the origin's "body" when it is a string, and
// otherwise from the tag parsed out of the content. In both cases the origin's "name" wins over
// the tag's sender.
std::optional<model::Message> cross_session_message(const TranscriptEntry& entry, const CrossSessionOrigin& cross,
                                                  std::string_view id_base) {
  const json::Value* origin = cross.origin;
  if (origin != nullptr && (true_member(*origin, "handback") || string_member(*origin, "senderTaskId"))) {
    return std::nullopt;
  }
  std::optional<std::string> sender;
  std::string body;
  if (auto given = origin != nullptr ? string_member(*origin, "body") : std::nullopt) {
    body = std::string(*given);
    if (auto name = string_member(*origin, "name")) sender = std::string(*name);
  } else {
    auto tagged = parse_cross_session_tag(content_text(cross.content));
    if (!tagged) return std::nullopt;
    body = std::move(tagged->body);
    sender = std::move(tagged->sender);
    if (origin != nullptr) {
      if (auto name = string_member(*origin, "name")) sender = std::string(*name);
    }
  }

  model::Message message;
  message.id = message_id(id_base, 0);
  message.kind = "user";
  message.at = timestamp_of(entry);
  message.queued = queued_command_of(entry) != nullptr;
  // Empty when there is no origin or its "msg_id" isn't a string.
  const std::string_view msg_id =
      origin != nullptr ? string_member(*origin, "msg_id").value_or(std::string_view()) : std::string_view();
  // A message that claims the relay run's name is the user's own only when the
  // daemon itself relayed it; otherwise it shows under the name it gave.
  if (sender == kRelaySender && is_relayed_message(msg_id)) {
    // The relay prefix is cut once, only at the very start. The delivery id then takes the place
    // of a sender name.
    if (std::string_view(body).starts_with(kRelayPrefix)) body.erase(0, kRelayPrefix.size());
    message.delivery_id = std::string(msg_id);
  } else {
    message.from = std::move(sender);
  }
  message.text = std::move(body);
  return message;
}

// The status is "running" without a result, "failed" when the result failed, and "completed"
// otherwise. The name falls back to "Tool". The output stays unset when the result's text is
// empty.
model::Tool tool_of(const json::Value& block, const ToolResult* result) {
  model::Tool tool;
  tool.name = std::string(string_member(block, "name").value_or("Tool"));
  tool.kind = std::string(claude_tool_kind(tool.name));
  tool.status = result == nullptr ? "running" : result->failed ? "failed" : "completed";
  if (const json::Value* input = member(block, "input")) {
    tool.input = util::truncate_chars(json::write(*input), kToolTextLimit);
  }
  if (result != nullptr && !result->text.empty()) tool.output = result->text;
  return tool;
}

// Drops the whole entry when it comes from the synthetic model and its first block's text is the
// no-response marker. Otherwise, text blocks that aren't blank and tool_use blocks each give one
// message, and every other block type gives nothing.
void assistant_messages(const TranscriptEntry& entry, std::string_view id_base, const ToolResults& results,
                        std::vector<model::Message>& out) {
  const json::Value* content = message_content(entry);
  if (content == nullptr || !content->is_array()) return;
  const json::Value* message = object_member(entry, "message");
  if (message != nullptr && string_member(*message, "model") == kSyntheticModel && !content->empty() &&
      string_member(content->front(), "text") == kNoResponse) {
    return;
  }
  const auto at = timestamp_of(entry);
  for (std::size_t i = 0; i < content->size(); ++i) {
    const json::Value& block = (*content)[i];
    const auto type = string_member(block, "type");
    if (type == "text") {
      const auto text = string_member(block, "text");
      if (!text || util::is_blank(*text)) continue;
      model::Message m;
      m.id = message_id(id_base, i);
      m.kind = "assistant";
      m.text = std::string(*text);
      m.at = at;
      out.push_back(std::move(m));
    } else if (type == "tool_use") {
      // A call without "input" still gets an object to read. It is one static object, shared by
      // every call and never changed.
      static const json::Value kNoInput = json::Value::object();
      const json::Value* input = member(block, "input");
      const json::Value& input_value = input != nullptr ? *input : kNoInput;
      // The end-of-turn call shows as assistant text rather than as a tool. When both recap and
      // ask are blank it gives nothing, and actions are set only when at least one button is kept.
      if (string_member(block, "name") == kWrapUpTool) {
        std::string text = wrap_up_text(input_value);
        if (text.empty()) continue;
        model::Message m;
        m.id = message_id(id_base, i);
        m.kind = "assistant";
        m.text = std::move(text);
        m.at = at;
        if (auto actions = parse_actions(input_value); !actions.empty()) m.actions = std::move(actions);
        out.push_back(std::move(m));
        continue;
      }
      // The result is looked up by the block's "id". A call with no id, or with no result yet, has
      // a null result and so shows as running.
      const ToolResult* result = nullptr;
      if (auto id = string_member(block, "id")) {
        if (auto found = results.find(std::string(*id)); found != results.end()) result = &found->second;
      }
      model::Message m = model::tool_entry(message_id(id_base, i), tool_of(block, result),
                                       tool_input_summary(input_value), at);
      // Only the count of images travels with the message.
      if (result != nullptr && result->images > 0) m.images = result->images;
      out.push_back(std::move(m));
    }
  }
}

}  // namespace

// A string content is used as is. For blocks, text pieces are joined by newlines and image blocks
// are counted; every other block type is ignored. For example, [text "a", image, text "b"] gives
// "a\nb" with 1 image. System reminders are then stripped before the checks below.
std::optional<model::Message> user_message(std::string_view id_base, const json::Value* content,
                                         std::optional<std::string> at) {
  std::string joined;
  std::string_view text;
  std::uint64_t images = 0;
  if (content != nullptr && content->is_string()) {
    text = content->get_ref<const std::string&>();
  } else if (content != nullptr && content->is_array()) {
    bool first = true;
    for (const auto& block : *content) {
      const auto type = string_member(block, "type");
      if (type == "image") ++images;
      if (type != "text") continue;
      if (auto piece = string_member(block, "text")) {
        // Puts a newline before every piece but the first. A text block whose "text" isn't a
        // string is skipped and doesn't count as the first.
        if (!first) joined += '\n';
        joined += *piece;
        first = false;
      }
    }
    text = joined;
  }
  text = strip_system_reminders(text);
  const std::string_view head = util::trim_start(text);
  // The check runs on the text with leading whitespace trimmed, so whitespace doesn't hide an
  // interruption, a command echo or a wake tag.
  if (head.starts_with(kInterruptedPrefix) || starts_with_command_prefix(head) || starts_with_wake_tag(head)) {
    return std::nullopt;
  }
  // A prompt with only images is still shown, with empty text.
  if (util::is_blank(text) && images == 0) return std::nullopt;
  model::Message m;
  m.id = message_id(id_base, 0);
  m.kind = "user";
  m.text = std::string(text);
  m.at = std::move(at);
  if (images > 0) m.images = images;
  return m;
}

std::vector<model::Message> transcript_to_messages(const TranscriptEntry& entry, std::string_view id_base,
                                                 const ToolResults& results) {
  std::vector<model::Message> out;
  // The cross-session check comes before the isMeta and isCompactSummary check, so a cross-session
  // entry carrying those flags still gives its message.
  if (const auto cross = cross_session_origin(entry); cross.is_cross_session) {
    if (auto m = cross_session_message(entry, cross, id_base)) out.push_back(std::move(*m));
    return out;
  }
  if (true_member(entry, "isMeta") || true_member(entry, "isCompactSummary")) return out;
  const auto type = string_member(entry, "type");
  if (type == "assistant") {
    assistant_messages(entry, id_base, results, out);
  } else if (type == "user") {
    if (auto m = user_message(id_base, message_content(entry), timestamp_of(entry))) {
      out.push_back(std::move(*m));
    } else if (is_wake_entry(entry)) {
      model::Message wake;
      wake.id = message_id(id_base, 0);
      wake.kind = "wake";
      wake.at = timestamp_of(entry);
      out.push_back(std::move(wake));
    }
  } else if (type == "attachment") {
    // A queued prompt in an attachment entry follows the user-message rules and is flagged queued.
    if (const json::Value* prompt = queued_prompt_of(entry)) {
      if (auto m = user_message(id_base, prompt, timestamp_of(entry))) {
        m->queued = true;
        out.push_back(std::move(*m));
      }
    }
  }
  return out;
}

std::size_t count_messages(const TranscriptEntry& entry, const ToolResults& results) {
  // The id base only shapes the ids, so an empty base gives the same count.
  return transcript_to_messages(entry, "", results).size();
}

// Matches the whole name, ignoring case. For example, "Bash" gives "bash" and "MultiEdit" gives
// "edit". A name in no row gives "other".
std::string_view claude_tool_kind(std::string_view name) {
  struct Row {
    std::string_view name;
    std::string_view kind;
  };
  static constexpr std::array<Row, 16> kKinds{{
      {"read", "read"},      {"notebookread", "read"}, {"edit", "edit"},       {"write", "edit"},
      {"multiedit", "edit"}, {"notebookedit", "edit"}, {"bash", "bash"},       {"bashoutput", "bash"},
      {"killshell", "bash"}, {"grep", "search"},       {"glob", "search"},     {"ls", "search"},
      {"webfetch", "web"},   {"websearch", "web"},     {"task", "agent"},      {"agent", "agent"},
  }};
  const std::string lower = util::to_lower(name);
  for (const auto& row : kKinds) {
    if (row.name == lower) return row.kind;
  }
  return "other";
}

std::string tool_input_summary(const json::Value& input) {
  // The first key in this order whose value is a string wins, so "file_path" comes before
  // "command". Values that aren't strings are skipped.
  for (std::string_view key : {"file_path", "command", "pattern", "path", "url", "query", "description", "prompt"}) {
    if (auto value = string_member(input, key)) return util::home_relative_path(*value);
  }
  return {};
}

std::string wrap_up_text(const json::Value& input) {
  std::string out;
  // Recap comes before ask. Blank values are skipped, and the two are joined by a blank line. When
  // both are blank the result is empty, which assistant_messages treats as nothing to show.
  for (std::string_view key : {"recap", "ask"}) {
    const auto value = string_member(input, key);
    if (!value || util::is_blank(*value)) continue;
    if (!out.empty()) out += "\n\n";
    out += *value;
  }
  return out;
}

std::vector<model::Action> parse_actions(const json::Value& input) {
  std::vector<model::Action> out;
  const json::Value* actions = array_member(input, "actions");
  // With no "actions" array, there are no buttons.
  if (actions == nullptr) return out;
  for (const auto& item : *actions) {
    const auto label = string_member(item, "label");
    const auto message = string_member(item, "message");
    if (!label || !message) continue;
    // Label and message are trimmed, and an item with either one missing or blank after trimming
    // is dropped.
    const std::string_view l = util::trim(*label);
    const std::string_view m = util::trim(*message);
    if (l.empty() || m.empty()) continue;
    out.push_back(model::Action{std::string(l), std::string(m)});
  }
  return out;
}

}  // namespace tovix::claude
