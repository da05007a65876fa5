#include "antigravity/transcript.h"

#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <utility>

#include <fmt/core.h>

#include "agents/outside_files.h"
#include "json/outside.h"
#include "model/history.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;
namespace {

using json::Value;

struct ToolKind {
  std::string_view kind;
  std::array<std::string_view, 7> names;
};
constexpr std::array<ToolKind, 6> kToolKinds{{
    {"edit",
     {"sed_file", "edit_file", "write_file", "write_to_file", "notebook_edit", "replace_file_content",
      "multi_replace_file_content"}},
    {"read", {"read_file", "view_file", "read_resource", "view_file_outline"}},
    {"search", {"list_dir", "grep_search", "find_by_name", "list_resources", "codebase_search"}},
    {"bash", {"run_command", "command_status", "send_command_input", "notebook_execution"}},
    {"web", {"search_web", "read_url_content"}},
    {"agent", {"invoke_subagent", "define_subagent", "browser_subagent", "manage_subagents"}},
}};

constexpr std::array<std::string_view, 11> kSummaryKeys{"CommandLine", "Path",      "TargetFile", "AbsolutePath",
                                                        "DirectoryPath", "SearchPath", "Query",    "Pattern",
                                                        "Url",           "Prompt",     "toolSummary"};

// The string member `key`, or none.
const std::string* text_member(const Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool member_is(const Value& object, std::string_view key, std::string_view text) {
  const auto* value = text_member(object, key);
  return value != nullptr && *value == text;
}

// The step's index when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> step_index(const Value& step) {
  auto it = step.find("step_index");
  if (it == step.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> created_at(const Value& step) {
  if (const auto* at = text_member(step, "created_at")) return *at;
  return std::nullopt;
}

std::string step_id(std::int64_t index) { return fmt::format("s{}", index); }

// The typed request between <USER_REQUEST> tags, when the content has them.
std::string_view user_request(std::string_view content) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  if (const auto open = content.find(kOpen); open != std::string_view::npos) {
    content.remove_prefix(open + kOpen.size());
    if (const auto close = content.find(kClose); close != std::string_view::npos) content = content.substr(0, close);
  }
  return util::trim(content);
}

bool is_time_line(std::string_view line) {
  return line.starts_with("Created At:") || line.starts_with("Completed At:");
}

// A tool result without its leading time lines, up to the next one.
std::string tool_output(std::string_view text) {
  std::vector<std::string_view> kept;
  bool leading = true;
  while (true) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (is_time_line(line)) {
      if (!leading) break;
    } else {
      leading = false;
      kept.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  return util::truncate_chars(util::trim(joined), kToolTextChars);
}

// The arguments of a tool call: a text holding JSON is parsed (null when it
// doesn't parse); anything else as it is.
Value tool_arguments(const Value& call) {
  auto it = call.find("args");
  if (it == call.end()) return nullptr;
  if (it->is_string()) return json::parse_outside(it->get_ref<const std::string&>()).value_or(nullptr);
  return *it;
}

// A tool call still waiting for its result: the step expected to answer it and
// the position of its message.
struct OpenCall {
  std::int64_t step = 0;
  std::size_t message = 0;
};

class HistoryBuilder {
 public:
  void add(std::int64_t index, const Value& step) {
    const auto* type = text_member(step, "type");
    if (type == nullptr) return;
    if (*type == "USER_INPUT") {
      user_input(index, step);
    } else if (*type == "PLANNER_RESPONSE") {
      planner_response(index, step);
    } else if (*type == "GENERIC") {
      tool_result(index, step);
    }
  }

  std::vector<model::Message> take() { return std::move(messages_); }

 private:
  void user_input(std::int64_t index, const Value& step) {
    if (!member_is(step, "source", "USER_EXPLICIT")) return;
    const auto* content = text_member(step, "content");
    if (content == nullptr) return;
    const auto text = user_request(*content);
    if (text.empty()) return;
    add_message(step_id(index), "user", std::string(text), created_at(step));
  }

  void planner_response(std::int64_t index, const Value& step) {
    if (const auto* content = text_member(step, "content")) {
      const auto text = util::trim(*content);
      if (!text.empty()) add_message(step_id(index), "assistant", std::string(text), created_at(step));
    }
    auto calls = step.find("tool_calls");
    if (calls == step.end() || !calls->is_array()) return;
    std::int64_t k = 0;
    for (const auto& call : *calls) {
      ++k;
      std::int64_t expected = 0;
      // An index near the top of the range can't name its calls.
      if (__builtin_add_overflow(index, k, &expected)) break;
      std::string name = "tool";
      if (call.is_object()) {
        if (const auto* given = text_member(call, "name")) name = *given;
      }
      const Value args = call.is_object() ? tool_arguments(call) : Value(nullptr);
      model::Tool tool{name, tool_kind_name(name), "running", util::truncate_chars(json::write(args), kToolTextChars),
                       std::nullopt};
      open_.push_back({expected, messages_.size()});
      messages_.push_back(model::tool_entry(step_id(expected), std::move(tool), tool_summary(args), created_at(step)));
    }
  }

  void tool_result(std::int64_t index, const Value& step) {
    if (open_.empty()) return;
    auto match = open_.begin();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->step == index) {
        match = it;
        break;
      }
    }
    const std::size_t position = match->message;
    open_.erase(match);
    auto& message = messages_[position];
    if (!message.tool) return;
    const bool failed = member_is(step, "status", "ERROR");
    message.tool->status = failed ? "failed" : "completed";
    std::string_view result;
    if (const auto* content = text_member(step, "content"); content != nullptr && !content->empty()) {
      result = *content;
    } else if (const auto* error = text_member(step, "error")) {
      result = *error;
    }
    message.tool->output = tool_output(result);
    if (failed && !message.text.ends_with("(failed)")) message.text += "  (failed)";
  }

  void add_message(std::string id, std::string kind, std::string text, std::optional<std::string> at) {
    model::Message message;
    message.id = std::move(id);
    message.kind = std::move(kind);
    message.text = std::move(text);
    message.at = std::move(at);
    messages_.push_back(std::move(message));
  }

  std::vector<model::Message> messages_;
  std::deque<OpenCall> open_;  // oldest first
};

// Whether the newest step that isn't the system's ends the turn.
bool last_turn_over(const std::map<std::int64_t, Value>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Value& step = it->second;
    if (member_is(step, "type", "SYSTEM_MESSAGE") || member_is(step, "source", "SYSTEM")) continue;
    if (!member_is(step, "type", "PLANNER_RESPONSE")) return false;
    auto calls = step.find("tool_calls");
    return calls == step.end() || !calls->is_array() || calls->empty();
  }
  return true;
}

// The transcript's window: its last kTranscriptWindowBytes, as text whose first
// line is whole.
std::expected<std::optional<std::string>, std::string> read_window(const fs::path& path, bool& truncated) {
  auto file = agents::open_outside_file(path, agents::Links::Follow);
  if (!file) {
    const int err = file.error().code.category() == std::system_category() ? file.error().code.value() : 0;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return std::unexpected(file.error().message);
  }
  std::uint64_t from = 0;
  if (file->size > kTranscriptWindowBytes) {
    from = file->size - kTranscriptWindowBytes;
    truncated = true;
  }
  auto bytes = agents::read_file_range(*file, from, file->size);
  if (!bytes) return std::unexpected(bytes.error().message);
  std::string text = util::is_valid_utf8(*bytes) ? std::move(*bytes) : util::to_valid_utf8(*bytes);
  if (truncated) {
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

}  // namespace

std::string tool_kind_name(std::string_view name) {
  for (const auto& kind : kToolKinds) {
    for (auto known : kind.names) {
      if (!known.empty() && known == name) return std::string(kind.kind);
    }
  }
  return "other";
}

std::string tool_summary(const Value& args) {
  if (!args.is_object()) return {};
  for (auto key : kSummaryKeys) {
    if (const auto* text = text_member(args, key)) return util::home_relative_path(*text);
  }
  return {};
}

std::expected<agents::ChatHistory, std::string> antigravity_transcript_items(const fs::path& path) {
  agents::ChatHistory history;
  auto text = read_window(path, history.truncated);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return history;

  std::map<std::int64_t, Value> steps;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto step = json::parse_outside(line);
    if (!step || !step->is_object()) continue;
    if (const auto index = step_index(*step)) steps.insert_or_assign(*index, std::move(*step));
  }

  HistoryBuilder builder;
  for (const auto& [index, step] : steps) builder.add(index, step);
  history.messages = builder.take();
  history.turn_over = last_turn_over(steps);
  model::mark_tools_stopped(history.messages, history.turn_over);
  return history;
}

}  // namespace tovix::antigravity
