#include "antigravity/transcript.h"

#include <array>
#include <deque>
#include <limits>
#include <map>
#include <utility>

#include <fmt/core.h>

#include "agents/outside_files.h"
#include "json/outside.h"
#include "json/outside_members.h"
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

// The members of a step that the reader looks at.
constexpr std::array<std::string_view, 8> kStepKeys{"step_index", "type",    "source", "status",
                                                    "created_at", "content", "error",  "tool_calls"};
enum StepKey : std::size_t { kIndex, kType, kSource, kStatus, kCreatedAt, kContent, kError, kToolCalls };

// One step of the transcript: its short texts read, the long ones left where
// they stand in the window (read only when a message needs them).
struct Step {
  std::string type;    // empty when it isn't a text
  std::string source;
  std::string status;
  std::optional<std::string_view> created_at, content, error, tool_calls;
};

std::optional<std::pair<std::int64_t, Step>> read_step(std::string_view line) {
  auto members = json::outside_members(line, kStepKeys);
  if (!members) return std::nullopt;
  const auto& m = *members;
  const auto index = json::outside_integer(m[kIndex]);
  if (!index) return std::nullopt;
  Step step;
  step.type = json::outside_string(m[kType]).value_or("");
  step.source = json::outside_string(m[kSource]).value_or("");
  step.status = json::outside_string(m[kStatus]).value_or("");
  step.created_at = m[kCreatedAt];
  step.content = m[kContent];
  step.error = m[kError];
  step.tool_calls = m[kToolCalls];
  return std::pair{*index, std::move(step)};
}

// The step's tool calls when they are a list.
std::optional<Value> tool_calls(const Step& step) {
  if (!step.tool_calls || !step.tool_calls->starts_with('[')) return std::nullopt;
  return json::parse_outside(*step.tool_calls);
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

// A tool result without its leading time lines, up to the next one: the
// lines kept are one piece of the text.
std::string tool_output(std::string_view text) {
  std::size_t from = 0;
  bool leading = true;
  std::size_t line = 0;
  while (true) {
    const auto nl = text.find('\n', line);
    const bool time_line = is_time_line(text.substr(line, nl == std::string_view::npos ? nl : nl - line));
    if (leading && time_line) {
      from = nl == std::string_view::npos ? text.size() : nl + 1;
    } else if (time_line) {
      // The kept lines end before this one, without the line feed that ends them.
      return util::truncate_chars(util::trim(text.substr(from, line - 1 - from)), kToolTextChars);
    } else {
      leading = false;
    }
    if (nl == std::string_view::npos) break;
    line = nl + 1;
  }
  return util::truncate_chars(util::trim(text.substr(from)), kToolTextChars);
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
  void add(std::int64_t index, const Step& step) {
    if (step.type == "USER_INPUT") {
      user_input(index, step);
    } else if (step.type == "PLANNER_RESPONSE") {
      planner_response(index, step);
    } else if (step.type == "GENERIC") {
      tool_result(index, step);
    }
  }

  std::vector<model::Message> take() { return std::move(messages_); }

 private:
  void user_input(std::int64_t index, const Step& step) {
    if (step.source != "USER_EXPLICIT") return;
    const auto content = json::outside_string(step.content);
    if (!content) return;
    const auto text = user_request(*content);
    if (text.empty()) return;
    add_message(step_id(index), "user", std::string(text), json::outside_string(step.created_at));
  }

  void planner_response(std::int64_t index, const Step& step) {
    if (const auto content = json::outside_string(step.content)) {
      const auto text = util::trim(*content);
      if (!text.empty()) add_message(step_id(index), "assistant", std::string(text), json::outside_string(step.created_at));
    }
    const auto calls = tool_calls(step);
    if (!calls) return;
    std::int64_t k = 0;
    for (const auto& call : *calls) {
      ++k;
      std::int64_t expected = 0;
      // An index near the top of the range can't name its calls.
      if (__builtin_add_overflow(index, k, &expected)) break;
      std::string name = "tool";
      Value args = nullptr;
      if (call.is_object()) {
        if (auto given = call.find("name"); given != call.end() && given->is_string()) name = *given;
        args = tool_arguments(call);
      }
      model::Tool tool{name, tool_kind_name(name), "running", util::truncate_chars(json::write(args), kToolTextChars),
                       std::nullopt};
      open_.push_back({expected, messages_.size()});
      messages_.push_back(model::tool_entry(step_id(expected), std::move(tool), tool_summary(args),
                                            json::outside_string(step.created_at)));
    }
  }

  void tool_result(std::int64_t index, const Step& step) {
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
    const bool failed = step.status == "ERROR";
    message.tool->status = failed ? "failed" : "completed";
    std::string result = json::outside_string(step.content).value_or("");
    if (result.empty()) result = json::outside_string(step.error).value_or("");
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
bool last_turn_over(const std::map<std::int64_t, Step>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Step& step = it->second;
    if (step.type == "SYSTEM_MESSAGE" || step.source == "SYSTEM") continue;
    if (step.type != "PLANNER_RESPONSE") return false;
    const auto calls = tool_calls(step);
    return !calls || !calls->is_array() || calls->empty();
  }
  return true;
}

// The transcript's window: its last kTranscriptWindowBytes, as text whose first
// line is whole.
std::expected<std::optional<std::string>, std::string> read_window(const fs::path& path, bool& truncated) {
  auto file = agents::open_outside_file(path, agents::Links::Follow);
  if (!file) {
    // A transcript whose metadata can't be read (none yet, or a folder on its
    // way that can't be searched) is an empty chat; one that can't be opened
    // is an error.
    std::error_code error;
    (void)fs::status(path, error);
    if (error) return std::nullopt;
    return std::unexpected(file.error().message);
  }
  std::uint64_t from = 0;
  if (file->size > kTranscriptWindowBytes) {
    from = file->size - kTranscriptWindowBytes;
    truncated = true;
  }
  auto bytes = agents::read_file_range(*file, from, file->size);
  if (!bytes) return std::unexpected(bytes.error().message);
  std::string text = std::move(*bytes);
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
    if (auto it = args.find(key); it != args.end() && it->is_string()) {
      return util::home_relative_path(it->get_ref<const std::string&>());
    }
  }
  return {};
}

std::expected<agents::ChatHistory, std::string> antigravity_transcript_items(const fs::path& path) {
  agents::ChatHistory history;
  auto text = read_window(path, history.truncated);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return history;

  std::map<std::int64_t, Step> steps;
  std::deque<std::string> mended;  // lines made UTF-8; the steps point into them
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto step = read_step(line);
    // A line read whole is UTF-8 throughout (JSON outside its strings is
    // ASCII); only a line that isn't is read again with its bad bytes replaced,
    // whose text then lives as long as the steps.
    if (!step && !util::is_valid_utf8(line)) {
      mended.push_back(util::to_valid_utf8(line));
      step = read_step(mended.back());
    }
    if (step) steps.insert_or_assign(step->first, std::move(step->second));
  }

  HistoryBuilder builder;
  for (const auto& [index, step] : steps) builder.add(index, step);
  history.messages = builder.take();
  history.turn_over = last_turn_over(steps);
  model::mark_tools_stopped(history.messages, history.turn_over);
  return history;
}

}  // namespace tovix::antigravity
