/*
 * Builds the words of a notification. push_text_for_event renders the event into the phone's
 * language, picks the body by its "type" and takes the title from the hub's chat. For other types,
 * it previews the chat's last assistant message. push_preview turns that markdown into one plain
 * line: clean_line removes block marks and strip_inline_marks removes inline ones.
 */
#include "push/texts.h"

#include <vector>

#include "agents/agent.h"
#include "hub/index.h"
#include "roster/roster.h"
#include "util/text.h"

namespace tovix::push {

namespace {

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Rules ("---", "***", "___", "==="), table separators ("|---|:--|") and the
// like: nothing but these characters.
bool is_decoration(std::string_view line) {
  // A table separator such as "| --- | :-: |" also passes.
  return line.find_first_not_of(" *-:=_|") == std::string_view::npos;
}

std::string_view drop_leading(std::string_view line, char mark) {
  const auto pos = line.find_first_not_of(mark);
  return pos == std::string_view::npos ? std::string_view() : line.substr(pos);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A link "[text](target)" starting at `open` (a "["): the text and the index
// just past its ")". The first "]" must be followed at once by "(" and a ")"
// must come somewhere after.
std::optional<std::pair<std::string_view, std::size_t>> link_at(std::string_view line, std::size_t open) {
  // For "[a](b) x" with open 0: close is 2, line[3] is '(' and end is 5, so the text "a" and the
  // index 6 come back. "[a] (b)" fails because ']' isn't followed at once by '('.
  const auto close = line.find(']', open + 1);
  if (close == std::string_view::npos || close + 1 >= line.size() || line[close + 1] != '(') return std::nullopt;
  const auto end = line.find(')', close + 2);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair(line.substr(open + 1, close - open - 1), end + 1);
}

// Emphasis, code, strike-through and table marks out; links and images to
// their text; "_" kept only inside a word.
std::string strip_inline_marks(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  char32_t previous = 0;  // the character before `i` in the line (none at its start)
  std::size_t i = 0;
  while (i < line.size()) {
    char32_t cp;
    const std::size_t len = util::char_at(line, i, cp);
    const char c = line[i];
    std::size_t next = i + len;
    if (c == '*' || c == '`') {
      // dropped
    } else if (c == '~') {
      // A "~~" pair (strike-through) is dropped, while a lone '~' is kept.
      if (next < line.size() && line[next] == '~') {
        next += 1;
        cp = '~';
      } else {
        out += '~';
      }
    } else if (c == '|') {
      out += ' ';
    } else if (c == '_') {
      char32_t after = 0;
      if (next < line.size()) util::char_at(line, next, after);
      // An '_' survives only between two letters or digits, as in snake_case; "_word_" loses both
      // of its underscores.
      if (previous != 0 && after != 0 && util::is_unicode_alphanumeric(previous) &&
          util::is_unicode_alphanumeric(after)) {
        out += '_';
      }
    } else if (c == '[' || (c == '!' && next < line.size() && line[next] == '[')) {
      // For an image "![alt](src)", the link starts at the '[' after '!', so only alt is kept.
      // Without a valid link, the '[' or '!' is copied and scanning goes on after it.
      const std::size_t open = c == '[' ? i : next;
      if (auto link = link_at(line, open)) {
        out += link->first;
        next = link->second;
        // previous becomes ')', so an '_' right after the link isn't taken as being inside a word.
        cp = ')';
      } else {
        out += c;
      }
    } else {
      out.append(line.substr(i, len));
    }
    previous = cp;
    i = next;
  }
  return out;
}

// One kept line without its block marks (quote, heading, list, task, number)
// and inline marks.
std::string clean_line(std::string_view line) {
  line = util::trim_start(drop_leading(line, '>'));
  line = util::trim_start(drop_leading(line, '#'));
  // The task check comes before the plain list check, because "- [ ] " also starts with "- ".
  if (line.size() >= 6 && starts_with_any(line, {"- [ ] ", "- [x] "})) {
    line.remove_prefix(6);
  } else if (starts_with_any(line, {"- ", "* ", "+ "})) {
    line.remove_prefix(2);
  }
  // A number of one to three digits followed by ". " is removed: "12. Step" becomes "Step", while
  // "1234. x" keeps its number.
  if (const auto dot = line.find(". "); dot != std::string_view::npos && dot >= 1 && dot <= 3) {
    bool digits = true;
    for (std::size_t k = 0; k < dot; ++k) digits = digits && is_ascii_digit(line[k]);
    if (digits) line.remove_prefix(dot + 2);
  }
  return strip_inline_marks(line);
}

std::optional<std::string> last_answer_preview(const model::ChatSummary& chat) {
  // The chat's agent reads the history; when it can't, there is no preview.
  auto history = roster::chat_agent(chat.agent)->read_chat(chat);
  if (!history) return std::nullopt;
  for (auto it = history->messages.rbegin(); it != history->messages.rend(); ++it) {
    // Walks back from the newest message to the latest assistant message. Its preview is returned
    // even when it is none, which ends the search.
    if (it->kind == "assistant") return push_preview(it->text);
  }
  return std::nullopt;
}

// The event's text member when it is a string (after rendering).
std::optional<std::string> text_member(const json::Value& event, const char* key) {
  if (!event.is_object()) return std::nullopt;
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> push_preview(std::string_view text) {
  std::string joined;
  std::size_t start = 0;
  // The loop runs while start is at most the text's size, so a trailing newline yields a final
  // empty line and an empty text yields one empty line; both are then skipped.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim(line);
    start = end + 1;
    if (line.empty() || starts_with_any(line, {"```", "~~~"}) || is_decoration(line)) continue;
    if (!joined.empty()) joined += ' ';
    joined += clean_line(line);
  }
  std::string collapsed;
  for (auto word : util::split_whitespace(joined)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  if (collapsed.empty()) return std::nullopt;
  return std::string(util::take_chars(collapsed, kPreviewChars));
}

PushPayload push_text_for_event(std::string_view chat_id, PushKind kind, const json::Value& event, i18n::Lang lang) {
  const auto chat = hub::find_chat(chat_id);
  json::Value rendered = event;
  i18n::render(rendered, lang);
  const std::string type = text_member(rendered, "type").value_or("");

  i18n::Text body;
  if (type == "waitingOnMac") {
    body = chat ? i18n::Text(T_PUSH_WAITING_ON_MAC_AGENT,
                             {{"agent", i18n::Text::from(roster::chat_agent(chat->agent)->short_name())}})
                : i18n::Text(T_PUSH_WAITING_ON_MAC);
  } else if (type == "permission") {
    auto title = text_member(rendered, "title");
    body = i18n::Text(T_PUSH_NEEDS_APPROVAL,
                      {{"action", title ? i18n::Text::from(*title) : i18n::Text(T_PUSH_AN_ACTION)}});
  } else if (type == "error") {
    auto message = text_member(rendered, "message");
    body = i18n::Text(T_PUSH_STOPPED, {{"reason", message ? i18n::Text::from(*message) : i18n::Text(T_PUSH_ERROR)}});
  } else {
    // Any type besides the three named ones, including a missing "type", gets the finished text,
    // with a preview only when the hub knows the chat.
    auto preview = chat ? last_answer_preview(*chat) : std::nullopt;
    body = preview ? i18n::Text(T_PUSH_FINISHED_PREVIEW, {{"preview", i18n::Text::from(*preview)}})
                   : i18n::Text(T_PUSH_FINISHED);
  }
  return PushPayload{std::string(chat_id), std::string(kind_name(kind)), body.render(lang),
                     chat ? chat->title : std::string("Tovix")};
}

}  // namespace tovix::push
