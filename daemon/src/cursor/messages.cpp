/*
 * Turns the JSON entries of a Cursor chat store into the phone's message list and decides whether
 * the chat's last turn has ended. Converter builds messages from user, assistant and tool entries,
 * keeps the newest that fit a HistoryWindow, and links each kept tool call to later results by
 * call id. TurnEnd follows the same entries to judge the turn's end, and ChatReader feeds every
 * entry to both and combines their answers. The public readers walk a store with
 * visit_store_entries, either through ChatReader or with a narrower callback that ends the walk
 * early by returning false. The helpers below parse time stamps, tags, images and tool names.
 */
#include "cursor/messages.h"

#include <array>
#include <deque>
#include <iterator>
#include <unordered_map>

#include <fmt/core.h>

#include "model/history.h"
#include "util/encoding.h"
#include "util/number.h"
#include "util/text.h"

namespace tovix::cursor {
namespace fs = std::filesystem;
namespace {

// A tool's input and output are shown up to this many characters.
constexpr std::size_t kToolTextLimit = 2000;
// A message's id is this much of its blob's id.
constexpr std::size_t kMessageIdChars = 16;

using json::member;
using json::text_member;

bool has_role(const json::Value& entry, std::string_view role) {
  const auto* found = text_member(entry, "role");
  // Only an exact text match counts; a missing or non-text role gives false.
  return found != nullptr && *found == role;
}

// The content list of a message; null when "content" isn't a list.
const json::Value* content_list(const json::Value& message) {
  const auto* content = member(message, "content");
  return content != nullptr && content->is_array() ? content : nullptr;
}

// The first 16 characters of the blob id. User message ids are exactly this, assistant ids start
// with it, and find_user_message_images matches on it with starts_with.
std::string message_prefix(std::string_view blob_id) { return std::string(util::take_chars(blob_id, kMessageIdChars)); }

// The time stamp of a user message: the first content part whose text holds a
// "timestamp" tag.
std::optional<std::string> user_time_stamp(const json::Value& message) {
  const auto* content = content_list(message);
  if (content == nullptr) return std::nullopt;
  for (const auto& part : *content) {
    const auto* text = text_member(part, "text");
    if (text == nullptr) continue;
    // Only the first part with a "timestamp" tag is used. If its text doesn't parse, later parts
    // aren't tried.
    if (auto tag = tag_text(*text, "timestamp")) return cursor_time_stamp(*tag);
  }
  return std::nullopt;
}

bool tool_result_failed(const json::Value& message, std::string_view result) {
  const json::Value* flag = member(message, "providerOptions");
  // Walks providerOptions.cursor.highLevelToolCallResult.isError; any missing level leaves `flag`
  // null.
  for (std::string_view key : {"cursor", "highLevelToolCallResult", "isError"}) {
    if (flag == nullptr) break;
    flag = member(*flag, key);
  }
  // An explicit boolean flag decides whenever it is present.
  if (flag != nullptr && flag->is_boolean()) return flag->get<bool>();
  // Without the flag, the result text's prefix decides.
  return result.starts_with("Error") || result.starts_with("Rejected");
}

// What a kept message counts against a window's bytes.
std::size_t message_bytes(const model::Message& message) {
  // Only text lengths count; an image count adds nothing.
  std::size_t bytes = message.id.size() + message.text.size() + (message.at ? message.at->size() : 0);
  if (const auto& tool = message.tool) {
    bytes += tool->name.size() + tool->input.size() + (tool->output ? tool->output->size() : 0);
  }
  return bytes;
}

// Builds the messages of one chat, keeping the newest that fit the window.
// With a stop id, the message with that id and all after it are not kept
// (the window then holds the messages before it), but what comes later still
// completes the tool calls that are kept.
class Converter {
 public:
  // `stop_at` is a view, so the text it names must outlive the Converter.
  Converter(const HistoryWindow& window, std::optional<std::string_view> stop_at)
      : window_(window), stop_at_(stop_at) {}

  void add(const StoreEntry& entry) {
    const auto* role = text_member(entry.value, "role");
    // Entries without a role, or with a role other than the three handled here, add no messages.
    if (role == nullptr) return;
    const std::string prefix = message_prefix(entry.blob_id);
    if (*role == "user") {
      add_user(entry.value, prefix);
    } else if (*role == "assistant") {
      add_assistant(entry.value, prefix);
    } else if (*role == "tool") {
      add_results(entry.value);
    }
    // Trimmed after every entry, so the window holds at each step; results that arrive later can't
    // reach calls that were trimmed away.
    trim();
  }

  // Older messages were left out.
  bool truncated() const { return truncated_; }
  // The stop id was met.
  bool stopped() const { return stopped_; }
  // A user message was met at the stop id or after it.
  bool user_since_stop() const { return user_since_stop_; }

  // Moves the messages out, so it should be called only once.
  std::vector<model::Message> take() {
    return std::vector<model::Message>(std::make_move_iterator(messages_.begin()),
                                       std::make_move_iterator(messages_.end()));
  }

 private:
  // Keeps the message unless the stop id has been met; true when kept.
  bool push(model::Message message) {
    // The whole id must match. A stop id is therefore a user prefix, an assistant
    // "{prefix}-{index}", or a tool call id exactly as built here.
    if (stop_at_ && !stopped_ && message.id == *stop_at_) stopped_ = true;
    if (stopped_) {
      // After the stop, every message is dropped, and all that is recorded is whether a user
      // message came.
      user_since_stop_ = user_since_stop_ || message.kind == "user";
      return false;
    }
    kept_bytes_ += message_bytes(message);
    messages_.push_back(std::move(message));
    return true;
  }

  // Leaves out the oldest messages until the rest fit the window (the newest
  // is kept whatever its size).
  void trim() {
    // The message count always applies, but the byte limit never removes the last remaining
    // message. With a window of 3 messages, pushing a fourth removes the oldest.
    while (!messages_.empty() &&
           (messages_.size() > window_.messages || (messages_.size() > 1 && kept_bytes_ > window_.bytes))) {
      const auto& oldest = messages_.front();
      if (oldest.tool) {
        // Its results have nothing left to complete.
        const auto call = calls_.find(oldest.id);
        // Erased only when the map still points at this message, because a later call with the
        // same id may have taken the id over.
        if (call != calls_.end() && call->second == first_index_) calls_.erase(call);
      }
      kept_bytes_ -= message_bytes(oldest);
      messages_.pop_front();
      // Keeps the numbering chat-wide, so the indices in calls_ stay valid after the front is
      // popped.
      ++first_index_;
      truncated_ = true;
    }
  }

  void add_user(const json::Value& message, const std::string& prefix) {
    auto query = user_query_text(message);
    // A user entry without a "user_query" tag makes no message, though TurnEnd still sees it.
    if (!query) return;
    // A stamp carries over to every later message until a user message brings a new one; a user
    // message without a stamp reuses the previous one.
    if (auto stamp = user_time_stamp(message)) at_ = std::move(stamp);
    model::Message out;
    out.id = prefix;
    out.kind = "user";
    out.text = std::move(*query);
    out.at = at_;
    std::uint64_t images = 0;
    if (const auto* content = content_list(message)) {
      for (const auto& part : *content) {
        const auto* type = text_member(part, "type");
        // Image parts are only counted here; their data isn't read.
        if (type != nullptr && *type == "image") ++images;
      }
    }
    // Left unset rather than set to 0 when there are no images.
    if (images > 0) out.images = images;
    push(std::move(out));
  }

  void add_assistant(const json::Value& message, const std::string& prefix) {
    const auto* content = content_list(message);
    if (content == nullptr) return;
    std::size_t number = 0;
    for (const auto& part : *content) {
      // The index counts every part, skipped ones included, so a part's id depends only on its
      // position in the entry.
      const std::size_t index = number++;
      const auto* type = text_member(part, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        const auto* text = text_member(part, "text");
        const std::string_view trimmed = text != nullptr ? util::trim(*text) : std::string_view();
        // Blank text parts are dropped; the kept text is the trimmed text.
        if (trimmed.empty()) continue;
        model::Message out;
        out.id = fmt::format("{}-{}", prefix, index);
        out.kind = "assistant";
        out.text = std::string(trimmed);
        out.at = at_;
        push(std::move(out));
      } else if (*type == "tool-call") {
        add_tool_call(part, prefix, index);
      }
    }
  }

  void add_tool_call(const json::Value& part, const std::string& prefix, std::size_t index) {
    // A static null stands in for missing arguments, so `args` is never null below.
    static const json::Value kNull;
    const auto* given_name = text_member(part, "toolName");
    std::string name = given_name != nullptr ? *given_name : "tool";
    const json::Value* args = member(part, "args");
    if (args == nullptr) args = &kNull;
    // CallDynamicTool wraps another tool, so the inner name and "arguments" are shown instead.
    // Missing inner arguments become null, while a missing inner name keeps "CallDynamicTool".
    if (name == "CallDynamicTool") {
      if (const auto* inner = text_member(*args, "toolName")) name = *inner;
      const auto* inner_args = member(*args, "arguments");
      args = inner_args != nullptr ? inner_args : &kNull;
    }
    // GetDynamicTools calls make no message at all.
    if (name == "GetDynamicTools") return;
    const auto* given_id = text_member(part, "toolCallId");
    // Without a toolCallId, the id follows the assistant part form "{prefix}-{index}".
    std::string id = given_id != nullptr ? *given_id : fmt::format("{}-{}", prefix, index);
    model::Tool tool;
    tool.kind = std::string(tool_kind(name));
    tool.name = std::move(name);
    tool.status = "running";
    // The input shown is the arguments written as JSON, cut to 2000 characters.
    tool.input = util::truncate_chars(json::write(*args), kToolTextLimit);
    // A later call with the same id takes the results, also one that isn't kept.
    if (push(model::tool_entry(id, std::move(tool), tool_call_summary(*args), at_))) {
      // The chat-wide number of the message just pushed: with first_index_ 5 and 3 messages now
      // kept, it is 7.
      calls_[std::move(id)] = first_index_ + messages_.size() - 1;
    } else {
      // Erasing the id keeps an earlier call with the same id from taking results that belong to
      // this unkept one.
      calls_.erase(id);
    }
  }

  void add_results(const json::Value& message) {
    const auto* content = content_list(message);
    if (content == nullptr) return;
    for (const auto& part : *content) {
      const auto* call_id = text_member(part, "toolCallId");
      if (call_id == nullptr) continue;
      const auto found = calls_.find(*call_id);
      // Results for calls that were never kept, or were trimmed away, are ignored.
      if (found == calls_.end()) continue;
      const auto* result = member(part, "result");
      std::string text;
      // A string result is used as is; any other non-null value is written as JSON. A missing or
      // null result gives "".
      if (result != nullptr && result->is_string()) {
        text = result->get<std::string>();
      } else if (result != nullptr && !result->is_null()) {
        text = json::write(*result);
      }
      const bool failed = tool_result_failed(message, text);
      // Converts the chat-wide number back to a position in the deque.
      auto& entry = messages_[found->second - first_index_];
      if (!entry.tool) continue;
      // The bytes are subtracted before the edit and added back after it, so kept_bytes_ stays
      // exact. The trim in add() then restores the window if the output grew it.
      kept_bytes_ -= message_bytes(entry);
      entry.tool->status = failed ? "failed" : "completed";
      std::string_view output = text;
      // Everything from "\n\nAgent note:" on is cut from the shown output.
      if (const auto note = output.find("\n\nAgent note:"); note != std::string_view::npos) {
        output = output.substr(0, note);
      }
      entry.tool->output = util::truncate_chars(util::trim_end(output), kToolTextLimit);
      // The check keeps a second failing result from appending the mark twice.
      if (failed && !entry.text.ends_with("(failed)")) entry.text += "  (failed)";
      kept_bytes_ += message_bytes(entry);
    }
  }

  HistoryWindow window_;
  std::optional<std::string_view> stop_at_;
  std::deque<model::Message> messages_;                   // the kept messages, oldest first
  std::size_t first_index_ = 0;                           // the chat-wide number of messages_.front()
  std::size_t kept_bytes_ = 0;                            // message_bytes of the kept messages
  std::unordered_map<std::string, std::size_t> calls_;  // tool-call id -> its kept message's chat-wide number
  std::optional<std::string> at_;                         // the latest user time stamp so far
  bool truncated_ = false;
  bool stopped_ = false;
  bool user_since_stop_ = false;
};

// Whether the chat's last turn has ended, learnt one entry at a time: the last
// entry that isn't a "system" message decides, a user message without a query
// only once it is known whether any entry has one.
class TurnEnd {
 public:
  void add(const json::Value& entry) {
    const bool query = user_query_text(entry).has_value();
    any_query_ = any_query_ || query;
    const auto* role = text_member(entry, "role");
    if (role != nullptr && *role == "system") return;
    // An entry without a role keeps the turn open.
    if (role == nullptr) {
      last_ = Last::open;
    } else if (*role == "user") {
      // A user entry with a query opens a turn. One without a query is judged only later, in
      // ended().
      last_ = query ? Last::open : Last::user_without_query;
    } else if (*role == "assistant") {
      // An assistant entry ends the turn unless it is waiting for tool results.
      last_ = assistant_ended(entry) ? Last::ended : Last::open;
    } else {
      last_ = Last::open;
    }
  }
  // A trailing user message without a query ends the turn only if no entry in the whole chat had a
  // query; once any query has appeared, it counts as open.
  bool ended() const { return last_ == Last::ended || (last_ == Last::user_without_query && !any_query_); }

 private:
  static bool assistant_ended(const json::Value& message) {
    const auto* content = content_list(message);
    // An assistant entry with no content, or an empty content list, counts as an ended turn.
    if (content == nullptr || content->empty()) return true;
    for (const auto& part : *content) {
      const auto* type = text_member(part, "type");
      // Any tool-call part means the assistant is still waiting for results.
      if (type != nullptr && *type == "tool-call") return false;
    }
    return true;
  }

  enum class Last { ended, open, user_without_query };
  Last last_ = Last::ended;  // no entry, or only "system" ones: ended
  bool any_query_ = false;
};

// The messages of a chat and its turn end, from its entries in order.
class ChatReader {
 public:
  explicit ChatReader(const HistoryWindow& window, std::optional<std::string_view> stop_at = std::nullopt)
      : converter_(window, stop_at) {}
  void add(const StoreEntry& entry) {
    converter_.add(entry);
    // Both parts see every entry, including those after the stop id, so the turn end reflects the
    // whole chat.
    turn_end_.add(entry.value);
  }
  bool stopped() const { return converter_.stopped(); }
  agents::ChatHistory take() {
    agents::ChatHistory history;
    // Read before the messages are moved out.
    history.turn_over = turn_end_.ended();
    history.truncated = converter_.truncated();
    // Cut before a stop id, the messages stand as they do in the whole chat:
    // a user message at the stop or after it stops their running tools too.
    const bool over = history.turn_over || converter_.user_since_stop();
    history.messages = converter_.take();
    model::mark_tools_stopped(history.messages, over);
    return history;
  }

 private:
  Converter converter_;
  TurnEnd turn_end_;
};

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 but not by 400 has 28 days in February. `month` must be 1 to 12.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<unsigned> number(std::string_view text) { return util::parse_decimal<unsigned>(text); }

// "(UTC)" → "Z", "(UTC+1)" → "+01:00", "(UTC-5:30)" → "-05:30".
std::optional<std::string> zone_offset(std::string_view word) {
  if (!word.starts_with("(UTC") || !word.ends_with(")") || word.size() < 5) return std::nullopt;
  const std::string_view inside = word.substr(4, word.size() - 5);
  // "(UTC)" has nothing inside and means UTC itself.
  if (inside.empty()) return std::string("Z");
  const char sign = inside[0];
  if (sign != '+' && sign != '-') return std::nullopt;
  const std::string_view rest = inside.substr(1);
  const auto colon = rest.find(':');
  const auto hours = number(rest.substr(0, colon));
  // Without a colon the minutes are 0, so "+1" gives "+01:00".
  const auto minutes = colon == std::string_view::npos ? std::optional<unsigned>(0) : number(rest.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  return fmt::format("{}{:02}:{:02}", sign, *hours, *minutes);
}

}  // namespace

// Splits on commas and spaces, dropping empty words, and expects exactly seven: weekday, month,
// day, year, "h:mm", "AM" or "PM", and "(UTC…)". The weekday is never checked.
std::optional<std::string> cursor_time_stamp(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == ' ') {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (words.size() != 7) return std::nullopt;
  const std::string_view month_word = words[1];
  if (month_word.size() < 3) return std::nullopt;
  unsigned month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    // Only the first three letters are compared, so "March" matches as well as "Mar".
    if (month_word.substr(0, 3) == kMonths[i]) month = static_cast<unsigned>(i + 1);
  }
  if (month == 0) return std::nullopt;
  const auto day = number(words[2]);
  const auto year = number(words[3]);
  if (!day || !year) return std::nullopt;
  // A day the month doesn't have would make a time that names no instant.
  if (*day < 1 || *day > days_in_month(*year, month)) return std::nullopt;
  const std::string_view clock = words[4];
  const auto colon = clock.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = number(clock.substr(0, colon));
  const auto minute = number(clock.substr(colon + 1));
  // Checked before "PM" adds to it, which could wrap a huge hour round to a small one.
  if (!hour || !minute || *hour >= 24) return std::nullopt;
  if (words[5] == "PM") {
    // "12 PM" stays 12 and "9 PM" becomes 21; below, "12 AM" becomes 0.
    if (*hour != 12) *hour += 12;
  } else if (words[5] == "AM") {
    if (*hour == 12) *hour = 0;
  } else {
    return std::nullopt;
  }
  const auto offset = zone_offset(words[6]);
  // The minute is range-checked here, with the zone.
  if (!offset || *hour >= 24 || *minute >= 60) return std::nullopt;
  // Seconds are always written as "00".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00{}", *year, month, *day, *hour, *minute, *offset);
}

std::optional<std::string> tag_text(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  // The first closing tag after the first opening tag ends the text; an unclosed tag gives none.
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(util::trim(text.substr(from, end - from)));
}

std::optional<std::string> user_query_text(const json::Value& message) {
  if (!has_role(message, "user")) return std::nullopt;
  const auto* content = content_list(message);
  if (content == nullptr || content->empty()) return std::nullopt;
  for (const auto& part : *content) {
    const auto* text = text_member(part, "text");
    if (text == nullptr) continue;
    // The query comes from the first part whose text holds the tag.
    if (auto query = tag_text(*text, "user_query")) return query;
  }
  return std::nullopt;
}

bool last_turn_ended(const std::vector<StoreEntry>& entries) {
  TurnEnd turn_end;
  // The same TurnEnd rule as the store readers, applied to entries already in memory.
  for (const auto& entry : entries) turn_end.add(entry.value);
  return turn_end.ended();
}

agents::ChatHistory cursor_messages(const std::vector<StoreEntry>& entries, const HistoryWindow& window) {
  ChatReader reader(window);
  for (const auto& entry : entries) reader.add(entry);
  return reader.take();
}

std::expected<agents::ChatHistory, std::string> read_cursor_messages(const fs::path& store,
                                                                     const HistoryWindow& window) {
  ChatReader reader(window);
  auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    reader.add(entry);
    return true;
  });
  // A store walk that fails gives its error, not a partial history.
  if (!visited) return std::unexpected(std::move(visited.error()));
  return reader.take();
}

std::expected<std::optional<agents::ChatHistory>, std::string> read_cursor_messages_before(
    const fs::path& store, std::string_view message_id, const HistoryWindow& window) {
  ChatReader reader(window, message_id);
  auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    reader.add(entry);
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  // A stop id that was never met gives an empty optional, which is distinct from an error.
  if (!reader.stopped()) return std::optional<agents::ChatHistory>();
  return std::optional<agents::ChatHistory>(reader.take());
}

std::optional<bool> cursor_chat_running(const fs::path& store) {
  TurnEnd turn_end;
  const auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    turn_end.add(entry.value);
    return true;
  });
  // None when the store couldn't be walked.
  if (!visited) return std::nullopt;
  return !turn_end.ended();
}

std::optional<std::string> first_user_query(const fs::path& store) {
  std::optional<std::string> query;
  const auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    query = user_query_text(entry.value);
    // Returning false stops the walk at the first query found.
    return !query;
  });
  if (!visited) return std::nullopt;
  return query;
}

std::expected<std::optional<std::vector<core::ImageArg>>, std::string> find_user_message_images(
    const fs::path& store, std::string_view message_id) {
  std::optional<std::vector<core::ImageArg>> images;
  auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    // Matched by the blob id's prefix, since message ids are the blob id's first 16 characters.
    // The first user entry that matches ends the walk.
    if (!entry.blob_id.starts_with(message_id) || !has_role(entry.value, "user")) return true;
    // Created before the parts are read, so a matching message with no images gives an empty list,
    // while no matching message gives none.
    images.emplace();
    if (const auto* content = content_list(entry.value)) {
      for (const auto& part : *content) {
        if (auto image = part_image(part)) images->push_back(std::move(*image));
      }
    }
    return false;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return images;
}

std::optional<core::ImageArg> part_image(const json::Value& part) {
  const auto* type = text_member(part, "type");
  if (type == nullptr || *type != "image") return std::nullopt;
  core::ImageArg image;
  if (const auto* mime = text_member(part, "mimeType")) {
    image.mime_type = *mime;
  } else if (const auto* media = text_member(part, "mediaType")) {
    image.mime_type = *media;
  } else {
    // "mimeType" is preferred, then "mediaType", and "image/png" is the default.
    image.mime_type = "image/png";
  }
  const auto* data = member(part, "image");
  if (data == nullptr) return std::nullopt;
  // String data is taken as it stands.
  if (data->is_string()) {
    image.data = data->get<std::string>();
    return image;
  }
  const auto* hex = text_member(*data, "hex");
  if (hex == nullptr) return std::nullopt;
  // An object's "hex" text is decoded in either case and re-encoded as base64; bad hex gives none.
  const auto bytes = util::hex_decode_any_case(*hex);
  if (!bytes) return std::nullopt;
  image.data = util::base64_encode(*bytes);
  return image;
}

std::string_view tool_kind(std::string_view name) {
  // name -> kind; every other name is "other".
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"Read", "read"},        {"ReadFile", "read"},
      {"LS", "search"},        {"Grep", "search"},       {"Glob", "search"},        {"List", "search"},
      {"ReadLints", "search"}, {"SemanticSearch", "search"},
      {"Edit", "edit"},        {"Write", "edit"},        {"Delete", "edit"},        {"MultiEdit", "edit"},
      {"StrReplace", "edit"},  {"ApplyPatch", "edit"},   {"EditNotebook", "edit"},
      {"Shell", "bash"},       {"Terminal", "bash"},     {"WriteShellStdin", "bash"},
      {"Fetch", "web"},        {"WebFetch", "web"},      {"WebSearch", "web"},
      {"Task", "agent"},       {"task", "agent"},
  };
  // Exact, case-sensitive comparison, which is why both "Task" and "task" are listed.
  for (const auto& [known, kind] : kKinds) {
    if (known == name) return kind;
  }
  return "other";
}

std::string tool_call_summary(const json::Value& args) {
  static constexpr std::array<std::string_view, 11> kKeys{"command",      "path",  "file_path",   "target_file",
                                                          "pattern",      "glob_pattern", "url", "query",
                                                          "search_term", "description",  "prompt"};
  for (auto key : kKeys) {
    // The first key in the list with a text value wins: arguments with both "path" and "pattern"
    // are summarised by "path".
    if (const auto* text = text_member(args, key)) return model::home_relative_path(*text);
  }
  // With no matching key, an empty path is passed on.
  return model::home_relative_path("");
}

}  // namespace tovix::cursor
