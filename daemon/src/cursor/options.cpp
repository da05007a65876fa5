/*
 * Turns the lines `cursor-agent models` prints into the phone's new-chat options, and opens Cursor
 * sessions. cursor_options parses that output once, adds the three mode entries and keeps the
 * result in a process-wide cache behind an async mutex. open_cursor_session looks up the CLI, its
 * version and this program's own path on the blocking pool, takes the default model from
 * cursor_options, and fills CursorSessionFields for a resumed or a new chat before building the
 * CursorSession.
 */
#include "cursor/options.h"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "agents/commands.h"
#include "agents/driver_helpers.h"
#include "cursor/index.h"
#include "cursor/locate.h"
#include "cursor/session.h"
#include "cursor/stream.h"
#include "platform/other_process.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "util/text.h"

namespace tovix::cursor {
namespace {

namespace fs = std::filesystem;

// Names and descriptions of the three permission modes in the four languages, as
// cursor_mode_choices lists them.
inline constexpr i18n::TextEntry T_CURSOR_MODE_ASK_NAME{"Ask first", "先询问", "毎回確認", "먼저 묻기"};
inline constexpr i18n::TextEntry T_CURSOR_MODE_ASK_TEXT{
    "Ask before commands and file changes. Web fetch and search aren't asked.",
    "运行命令和更改文件前先询问。网页获取和搜索不会询问。",
    "コマンドとファイルの変更の前に確認します。Web の取得と検索は確認しません。",
    "명령과 파일 변경 전에 묻습니다. 웹 가져오기와 검색은 묻지 않습니다."};
inline constexpr i18n::TextEntry T_CURSOR_MODE_EDITS_NAME{"Allow edits", "允许编辑", "編集を許可", "편집 허용"};
inline constexpr i18n::TextEntry T_CURSOR_MODE_EDITS_TEXT{
    "Edit and delete files in the project; ask before the rest", "在项目内直接编辑和删除文件；其他操作先询问",
    "プロジェクト内ではファイルを編集・削除し、それ以外は確認します",
    "프로젝트 안에서는 파일을 편집하고 삭제하며, 나머지는 먼저 묻습니다"};
inline constexpr i18n::TextEntry T_CURSOR_MODE_FULL_NAME{"Full access", "完全访问", "フルアクセス", "전체 접근"};
inline constexpr i18n::TextEntry T_CURSOR_MODE_FULL_TEXT{"Never ask", "从不询问", "確認しません", "묻지 않습니다"};

// The lock is held across the whole `cursor-agent models` run, so callers that arrive meanwhile
// wait and then find the value cached instead of starting their own run.
struct OptionsCache {
  runtime::AsyncMutex lock;
  std::optional<json::Value> value;  // filled by the first run that listed a model
};
OptionsCache& options_cache() {
  static OptionsCache cache;
  return cache;
}

using agents::mode_entry;

}  // namespace

// Example: the line "gpt-5 - GPT-5 (current)" gives id "gpt-5". When split_model_suffix splits off
// a note ending in ")", the name is "GPT-5" and the note "(current)"; otherwise the whole rest is
// the name.
json::Value parse_cursor_models(std::string_view output) {
  json::Value models = json::Value::array();
  std::optional<std::string> default_model;
  while (!output.empty()) {
    std::string_view line = util::trim(util::next_line(output));
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, dash);
    // An id must be one word: a line whose text before the dash holds a space or tab is not a
    // model line.
    if (id.empty() || id.find_first_of(" \t") != std::string_view::npos) continue;
    const std::string_view rest = line.substr(dash + 3);
    std::string name(rest);
    std::string note;
    if (auto split = agents::split_model_suffix(rest); split && split->second.ends_with(")")) {
      name = std::move(split->first);
      note = std::move(split->second);
    }
    // A "current" note wins even over an earlier "default", and a later "current" replaces an
    // earlier one; "default" counts only while nothing is chosen, so the first one wins.
    if (note.find("current") != std::string::npos) {
      default_model = std::string(id);
    } else if (!default_model && note.find("default") != std::string::npos) {
      default_model = std::string(id);
    }
    json::Value model = json::Value::object();
    model["value"] = std::string(id);
    model["name"] = std::move(name);
    model["efforts"] = json::Value::array();
    models.push_back(std::move(model));
  }
  // With neither note anywhere, the first listed model is the default.
  if (!default_model && !models.empty()) default_model = models[0]["value"].get<std::string>();
  json::Value options = json::Value::object();
  options["models"] = std::move(models);
  // Null only when no model line was found, which cursor_options turns into an error.
  options["defaultModel"] = default_model ? json::Value(*default_model) : json::Value(nullptr);
  options["defaultEffort"] = nullptr;
  return options;
}

json::Value cursor_mode_choices() {
  json::Value modes = json::Value::array();
  modes.push_back(mode_entry("ask", T_CURSOR_MODE_ASK_NAME, T_CURSOR_MODE_ASK_TEXT));
  modes.push_back(mode_entry("edits", T_CURSOR_MODE_EDITS_NAME, T_CURSOR_MODE_EDITS_TEXT));
  modes.push_back(mode_entry("full", T_CURSOR_MODE_FULL_NAME, T_CURSOR_MODE_FULL_TEXT));
  return modes;
}

void forget_cursor_options_for_tests() { options_cache().value.reset(); }

// Failures are not cached: a missing CLI gives the not-installed error, a failed or empty run
// gives the no-models error, and either is tried again at the next call.
runtime::Task<std::expected<json::Value, core::PhoneError>> cursor_options() {
  auto& cache = options_cache();
  auto guard = co_await cache.lock.lock();
  if (cache.value) co_return *cache.value;
  auto run = []() -> std::optional<std::string> {
    auto program = find_cursor_binary();
    if (!program) return std::nullopt;
    auto result = agents::run_agent_command(*program, {"models"}, {}, false);
    // A failed run yields empty output rather than none, so it is reported as no models rather
    // than as a missing CLI.
    return result && result->success ? result->output : std::string();
  };
  const auto output = co_await runtime::run_blocking(std::move(run));
  if (!output) co_return std::unexpected(core::PhoneError{i18n::Text(T_CURSOR_NOT_INSTALLED), core::code::kUnknown});
  json::Value options = parse_cursor_models(*output);
  if (options["models"].empty()) {
    co_return std::unexpected(core::PhoneError{i18n::Text(T_CURSOR_NO_MODELS), core::code::kUnknown});
  }
  options["modes"] = cursor_mode_choices();
  cache.value = options;
  co_return options;
}

runtime::Task<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> open_cursor_session(
    agents::StartMode mode, std::string folder) {
  // 1-2.
  struct Found {
    std::optional<fs::path> program;
    std::string version;
    std::expected<fs::path, std::string> self;
  };
  auto find = [] {
    Found found{find_cursor_binary(), {}, platform::own_executable_path()};
    // A version that can't be read is left empty rather than failing the open.
    if (found.program) found.version = cursor_agent_version(*found.program).value_or("");
    return found;
  };
  const Found found = co_await runtime::run_blocking(std::move(find));
  if (!found.program) co_return std::unexpected(i18n::Text(T_CURSOR_NOT_INSTALLED));
  CursorSessionFields fields;
  fields.program = *found.program;
  fields.version = found.version;
  // 3. Without options the default model is "auto".
  fields.default_model = "auto";
  // A failing cursor_options is ignored here; only a string defaultModel replaces "auto".
  if (auto options = co_await cursor_options()) {
    if (auto it = options->find("defaultModel"); it != options->end() && it->is_string()) {
      fields.default_model = it->get<std::string>();
    }
  }
  // 4.
  if (std::holds_alternative<agents::StartFork>(mode)) co_return std::unexpected(i18n::Text(T_CURSOR_NO_FORK));
  // A resumed chat keeps its id, store and last model and takes its folder from the store's meta;
  // without a readable folder no session is opened.
  if (auto* resume = std::get_if<agents::StartResume>(&mode)) {
    auto read = [store = resume->chat.store_path, id = resume->chat.id] { return read_cursor_chat_meta(store, id); };
    auto cwd = co_await runtime::run_blocking(std::move(read));
    if (!cwd) co_return std::unexpected(i18n::Text(T_CURSOR_FOLDER_UNKNOWN));
    fields.chat_id = resume->chat.id;
    fields.folder = std::move(*cwd);
    fields.store_path = resume->chat.store_path;
    fields.last_model = resume->chat.model;
  } else {
    // A new chat gets a fresh id and a store path derived from the folder and that id.
    fields.chat_id = new_cursor_session_id();
    fields.folder = std::move(folder);
    fields.store_path = cursor_store_path(fields.folder, fields.chat_id);
    fields.new_chat = true;
  }
  // 5.
  if (!found.self) {
    co_return std::unexpected(i18n::Text::from(fmt::format("Tovix can't find itself: {}", found.self.error())));
  }
  fields.own_program = *found.self;
  // 6.
  co_return std::make_shared<CursorSession>(std::move(fields));
}

}  // namespace tovix::cursor
