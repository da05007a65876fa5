#include "cursor/messages.h"

#include <array>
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
  return found != nullptr && *found == role;
}

// The content list of a message; null when "content" isn't a list.
const json::Value* content_list(const json::Value& message) {
  const auto* content = member(message, "content");
  return content != nullptr && content->is_array() ? content : nullptr;
}

std::string message_prefix(std::string_view blob_id) { return std::string(util::take_chars(blob_id, kMessageIdChars)); }

// The time stamp of a user message: the first content part whose text holds a
// "timestamp" tag.
std::optional<std::string> user_time_stamp(const json::Value& message) {
  const auto* content = content_list(message);
  if (content == nullptr) return std::nullopt;
  for (const auto& part : *content) {
    const auto* text = text_member(part, "text");
    if (text == nullptr) continue;
    if (auto tag = tag_text(*text, "timestamp")) return cursor_time_stamp(*tag);
  }
  return std::nullopt;
}

bool tool_result_failed(const json::Value& message, std::string_view result) {
  const json::Value* flag = member(message, "providerOptions");
  for (std::string_view key : {"cursor", "highLevelToolCallResult", "isError"}) {
    if (flag == nullptr) break;
    flag = member(*flag, key);
  }
  if (flag != nullptr && flag->is_boolean()) return flag->get<bool>();
  return result.starts_with("Error") || result.starts_with("Rejected");
}

// Builds the messages of one chat.
class Converter {
 public:
  explicit Converter(std::size_t entries) { messages_.reserve(entries); }

  void add(const StoreEntry& entry) {
    const auto* role = text_member(entry.value, "role");
    if (role == nullptr) return;
    const std::string prefix = message_prefix(entry.blob_id);
    if (*role == "user") {
      add_user(entry.value, prefix);
    } else if (*role == "assistant") {
      add_assistant(entry.value, prefix);
    } else if (*role == "tool") {
      add_results(entry.value);
    }
  }

  std::vector<model::Message> take() { return std::move(messages_); }

 private:
  void add_user(const json::Value& message, const std::string& prefix) {
    auto query = user_query_text(message);
    if (!query) return;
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
        if (type != nullptr && *type == "image") ++images;
      }
    }
    if (images > 0) out.images = images;
    messages_.push_back(std::move(out));
  }

  void add_assistant(const json::Value& message, const std::string& prefix) {
    const auto* content = content_list(message);
    if (content == nullptr) return;
    std::size_t number = 0;
    for (const auto& part : *content) {
      const std::size_t index = number++;
      const auto* type = text_member(part, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        const auto* text = text_member(part, "text");
        const std::string_view trimmed = text != nullptr ? util::trim(*text) : std::string_view();
        if (trimmed.empty()) continue;
        model::Message out;
        out.id = fmt::format("{}-{}", prefix, index);
        out.kind = "assistant";
        out.text = std::string(trimmed);
        out.at = at_;
        messages_.push_back(std::move(out));
      } else if (*type == "tool-call") {
        add_tool_call(part, prefix, index);
      }
    }
  }

  void add_tool_call(const json::Value& part, const std::string& prefix, std::size_t index) {
    static const json::Value kNull;
    const auto* given_name = text_member(part, "toolName");
    std::string name = given_name != nullptr ? *given_name : "tool";
    const json::Value* args = member(part, "args");
    if (args == nullptr) args = &kNull;
    if (name == "CallDynamicTool") {
      if (const auto* inner = text_member(*args, "toolName")) name = *inner;
      const auto* inner_args = member(*args, "arguments");
      args = inner_args != nullptr ? inner_args : &kNull;
    }
    if (name == "GetDynamicTools") return;
    const auto* given_id = text_member(part, "toolCallId");
    std::string id = given_id != nullptr ? *given_id : fmt::format("{}-{}", prefix, index);
    model::Tool tool;
    tool.kind = std::string(tool_kind(name));
    tool.name = std::move(name);
    tool.status = "running";
    tool.input = util::truncate_chars(json::write(*args), kToolTextLimit);
    calls_[id] = messages_.size();
    messages_.push_back(model::tool_entry(std::move(id), std::move(tool), tool_call_summary(*args), at_));
  }

  void add_results(const json::Value& message) {
    const auto* content = content_list(message);
    if (content == nullptr) return;
    for (const auto& part : *content) {
      const auto* call_id = text_member(part, "toolCallId");
      if (call_id == nullptr) continue;
      const auto found = calls_.find(*call_id);
      if (found == calls_.end()) continue;
      const auto* result = member(part, "result");
      std::string text;
      if (result != nullptr && result->is_string()) {
        text = result->get<std::string>();
      } else if (result != nullptr && !result->is_null()) {
        text = json::write(*result);
      }
      const bool failed = tool_result_failed(message, text);
      auto& entry = messages_[found->second];
      if (!entry.tool) continue;
      entry.tool->status = failed ? "failed" : "completed";
      std::string_view output = text;
      if (const auto note = output.find("\n\nAgent note:"); note != std::string_view::npos) {
        output = output.substr(0, note);
      }
      entry.tool->output = util::truncate_chars(util::trim_end(output), kToolTextLimit);
      if (failed && !entry.text.ends_with("(failed)")) entry.text += "  (failed)";
    }
  }

  std::vector<model::Message> messages_;
  std::unordered_map<std::string, std::size_t> calls_;  // tool-call id -> its message's index
  std::optional<std::string> at_;                        // the latest user time stamp so far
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
    if (role == nullptr) {
      last_ = Last::open;
    } else if (*role == "user") {
      last_ = query ? Last::open : Last::user_without_query;
    } else if (*role == "assistant") {
      last_ = assistant_ended(entry) ? Last::ended : Last::open;
    } else {
      last_ = Last::open;
    }
  }
  bool ended() const { return last_ == Last::ended || (last_ == Last::user_without_query && !any_query_); }

 private:
  static bool assistant_ended(const json::Value& message) {
    const auto* content = content_list(message);
    if (content == nullptr || content->empty()) return true;
    for (const auto& part : *content) {
      const auto* type = text_member(part, "type");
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
  explicit ChatReader(std::size_t entries = 0) : converter_(entries) {}
  void add(const StoreEntry& entry) {
    converter_.add(entry);
    turn_end_.add(entry.value);
  }
  agents::ChatHistory take() {
    agents::ChatHistory history;
    history.messages = converter_.take();
    history.turn_over = turn_end_.ended();
    model::mark_tools_stopped(history.messages, history.turn_over);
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
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

std::optional<unsigned> number(std::string_view text) { return util::parse_decimal<unsigned>(text); }

// "(UTC)" → "Z", "(UTC+1)" → "+01:00", "(UTC-5:30)" → "-05:30".
std::optional<std::string> zone_offset(std::string_view word) {
  if (!word.starts_with("(UTC") || !word.ends_with(")") || word.size() < 5) return std::nullopt;
  const std::string_view inside = word.substr(4, word.size() - 5);
  if (inside.empty()) return std::string("Z");
  const char sign = inside[0];
  if (sign != '+' && sign != '-') return std::nullopt;
  const std::string_view rest = inside.substr(1);
  const auto colon = rest.find(':');
  const auto hours = number(rest.substr(0, colon));
  const auto minutes = colon == std::string_view::npos ? std::optional<unsigned>(0) : number(rest.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  return fmt::format("{}{:02}:{:02}", sign, *hours, *minutes);
}

}  // namespace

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
    if (*hour != 12) *hour += 12;
  } else if (words[5] == "AM") {
    if (*hour == 12) *hour = 0;
  } else {
    return std::nullopt;
  }
  const auto offset = zone_offset(words[6]);
  if (!offset || *hour >= 24 || *minute >= 60) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:00{}", *year, month, *day, *hour, *minute, *offset);
}

std::optional<std::string> tag_text(std::string_view text, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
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
    if (auto query = tag_text(*text, "user_query")) return query;
  }
  return std::nullopt;
}

bool last_turn_ended(const std::vector<StoreEntry>& entries) {
  TurnEnd turn_end;
  for (const auto& entry : entries) turn_end.add(entry.value);
  return turn_end.ended();
}

agents::ChatHistory cursor_messages(const std::vector<StoreEntry>& entries) {
  ChatReader reader(entries.size());
  for (const auto& entry : entries) reader.add(entry);
  return reader.take();
}

std::expected<agents::ChatHistory, std::string> read_cursor_messages(const fs::path& store) {
  ChatReader reader;
  auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    reader.add(entry);
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return reader.take();
}

std::optional<bool> cursor_chat_running(const fs::path& store) {
  TurnEnd turn_end;
  const auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    turn_end.add(entry.value);
    return true;
  });
  if (!visited) return std::nullopt;
  return !turn_end.ended();
}

std::optional<std::string> first_user_query(const fs::path& store) {
  std::optional<std::string> query;
  const auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    query = user_query_text(entry.value);
    return !query;
  });
  if (!visited) return std::nullopt;
  return query;
}

std::expected<std::optional<std::vector<core::ImageArg>>, std::string> find_user_message_images(
    const fs::path& store, std::string_view message_id) {
  std::optional<std::vector<core::ImageArg>> images;
  auto visited = visit_store_entries(store, [&](StoreEntry&& entry) {
    if (!entry.blob_id.starts_with(message_id) || !has_role(entry.value, "user")) return true;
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
    image.mime_type = "image/png";
  }
  const auto* data = member(part, "image");
  if (data == nullptr) return std::nullopt;
  if (data->is_string()) {
    image.data = data->get<std::string>();
    return image;
  }
  const auto* hex = text_member(*data, "hex");
  if (hex == nullptr) return std::nullopt;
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
    if (const auto* text = text_member(args, key)) return model::home_relative_path(*text);
  }
  return model::home_relative_path("");
}

}  // namespace tovix::cursor
