/*
 * Builds the new-chat options from `agy models` and opens phone sessions on Antigravity chats.
 * antigravity_options holds an async lock across its whole run, so concurrent callers wait and
 * then share the one cached result, and only a result that lists a model is cached.
 * parse_antigravity_models folds ids that end in an effort word into one model with a list of
 * efforts and picks the default model and effort. open_antigravity_session gathers the install
 * facts on the blocking pool, takes the defaults and per-model efforts from the options, and for a
 * new chat checks the Gemini key and the refusal switch, installs the hook, starts the chat and
 * records it as the phone's.
 */
#include "antigravity/options.h"

#include <array>
#include <filesystem>
#include <map>

#include <fmt/core.h>

#include "agents/commands.h"
#include "agents/driver_helpers.h"
#include "agents/install.h"
#include "antigravity/agent.h"
#include "antigravity/chat_start.h"
#include "antigravity/hook.h"
#include "antigravity/refusal.h"
#include "antigravity/env.h"
#include "antigravity/locate.h"
#include "antigravity/phone_chats.h"
#include "platform/other_process.h"
#include "runtime/mutex.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace {

inline constexpr i18n::TextEntry T_EFFORT_LOW{"Low", "低", "低", "낮음"};
inline constexpr i18n::TextEntry T_EFFORT_MEDIUM{"Medium", "中", "中", "중간"};
inline constexpr i18n::TextEntry T_EFFORT_HIGH{"High", "高", "高", "높음"};
inline constexpr i18n::TextEntry T_EFFORT_XHIGH{"Extra high", "超高", "最高", "매우 높음"};
inline constexpr i18n::TextEntry T_EFFORT_MAX{"Max", "最大", "最大", "최대"};
inline constexpr i18n::TextEntry T_MODE_ASK_NAME{"Ask first", "先询问", "毎回確認", "먼저 묻기"};
inline constexpr i18n::TextEntry T_MODE_ASK_TEXT{
    "Ask before commands and file changes", "运行命令和更改文件前先询问",
    "コマンドとファイルの変更の前に確認します", "명령과 파일 변경 전에 묻습니다"};
inline constexpr i18n::TextEntry T_MODE_EDITS_NAME{"Allow edits", "允许编辑", "編集を許可", "편집 허용"};
inline constexpr i18n::TextEntry T_MODE_EDITS_TEXT{
    "Edit files in the project; ask before the rest", "在项目内直接编辑文件；其他操作先询问",
    "プロジェクト内ではファイルを編集し、それ以外は確認します", "프로젝트 안에서는 파일을 편집하고, 나머지는 먼저 묻습니다"};
inline constexpr i18n::TextEntry T_MODE_FULL_NAME{"Full access", "完全访问", "フルアクセス", "전체 접근"};
inline constexpr i18n::TextEntry T_MODE_FULL_TEXT{"Never ask", "从不询问", "確認しません", "묻지 않습니다"};

constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};

// The value is set only after a run that listed at least one model, so failures leave it empty and
// are retried next call.
struct OptionsCache {
  runtime::AsyncMutex lock;
  std::optional<json::Value> value;  // filled by the first run that listed a model
};
OptionsCache& options_cache() {
  static OptionsCache cache;
  return cache;
}

// The word whose "-{word}" ends the id, and the id without it.
std::optional<std::pair<std::string, std::string>> split_effort(std::string_view id) {
  for (auto word : kEfforts) {
    const std::string suffix = fmt::format("-{}", word);
    // The id must be longer than the suffix, so "-high" alone isn't split, while "pro-high" gives
    // ("pro", "high").
    if (id.size() > suffix.size() && id.ends_with(suffix)) {
      return std::pair{std::string(id.substr(0, id.size() - suffix.size())), std::string(word)};
    }
  }
  return std::nullopt;
}

using agents::mode_entry;

}  // namespace

// Any word other than the four named gets the "Max" label but keeps its own value: "ultra" gives
// value "ultra", name "Max".
json::Value antigravity_effort_json(std::string_view effort) {
  const i18n::TextEntry* label = &T_EFFORT_MAX;
  if (effort == "low") label = &T_EFFORT_LOW;
  if (effort == "medium") label = &T_EFFORT_MEDIUM;
  if (effort == "high") label = &T_EFFORT_HIGH;
  if (effort == "xhigh") label = &T_EFFORT_XHIGH;
  json::Value entry = json::Value::object();
  entry["value"] = std::string(effort);
  entry["name"] = i18n::Text(*label);
  entry["description"] = nullptr;
  return entry;
}

json::Value antigravity_mode_choices() {
  json::Value modes = json::Value::array();
  modes.push_back(mode_entry("ask", T_MODE_ASK_NAME, T_MODE_ASK_TEXT));
  modes.push_back(mode_entry("edits", T_MODE_EDITS_NAME, T_MODE_EDITS_TEXT));
  modes.push_back(mode_entry("full", T_MODE_FULL_NAME, T_MODE_FULL_TEXT));
  return modes;
}

// Lines without a tab are skipped; the id is the trimmed text before the first tab, the display
// name the trimmed rest, and an id with a space in it is dropped.
json::Value parse_antigravity_models(std::string_view output, const std::optional<std::string>& configured) {
  struct Entry {
    std::string name;
    std::vector<std::string> efforts;
  };
  std::vector<std::string> order;
  std::map<std::string, Entry> entries;
  for (std::string_view rest = output; !rest.empty();) {
    std::string_view line = util::next_line(rest);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string id(util::trim(line.substr(0, tab)));
    std::string display(util::trim(line.substr(tab + 1)));
    if (id.empty() || id.find(' ') != std::string::npos) continue;
    std::string base = id;
    std::optional<std::string> effort;
    // Only an id with an effort suffix has its display name cut with split_model_suffix; a plain
    // id keeps its display text as it is.
    if (auto split = split_effort(id)) {
      base = std::move(split->first);
      effort = std::move(split->second);
      if (auto cut = agents::split_model_suffix(display)) display = std::move(cut->first);
    }
    // The first line for a base fixes its display name and its place in the order; later lines
    // only add efforts. E.g. "m-low", then "m", then "m-high" give one model "m" with efforts
    // [low, high].
    auto [it, added] = entries.try_emplace(base, Entry{display, {}});
    if (added) order.push_back(base);
    if (effort) it->second.efforts.push_back(*effort);
  }

  json::Value models = json::Value::array();
  // Models come out in first-seen order, not the map's sorted order.
  for (const auto& id : order) {
    const auto& entry = entries.at(id);
    json::Value efforts = json::Value::array();
    for (const auto& effort : entry.efforts) efforts.push_back(antigravity_effort_json(effort));
    json::Value model = json::Value::object();
    model["value"] = id;
    model["name"] = entry.name;
    model["efforts"] = std::move(efforts);
    models.push_back(std::move(model));
  }

  std::optional<std::string> default_model;
  std::optional<std::string> default_effort;
  bool effort_decided = false;
  // The configured model is matched whole first, then as base plus effort. E.g. configured
  // "m-high" with "m" listed gives model "m" and effort "high", taken as given without a look at
  // m's effort list.
  if (configured && !order.empty()) {
    if (entries.contains(*configured)) {
      default_model = *configured;
    } else if (auto split = split_effort(*configured); split && entries.contains(split->first)) {
      default_model = split->first;
      default_effort = split->second;
      effort_decided = true;
    }
  }
  // With no usable configured model the first listed one is the default; no listed model leaves
  // both defaults null.
  if (!default_model && !order.empty()) default_model = order.front();
  if (default_model && !effort_decided) {
    const auto& efforts = entries.at(*default_model).efforts;
    // "medium" wins when the model offers it, else its first effort; a model without efforts gives
    // a null effort.
    if (std::find(efforts.begin(), efforts.end(), "medium") != efforts.end()) {
      default_effort = "medium";
    } else if (!efforts.empty()) {
      default_effort = efforts.front();
    }
  }
  json::Value options = json::Value::object();
  options["models"] = std::move(models);
  options["defaultModel"] = default_model ? json::Value(*default_model) : json::Value(nullptr);
  options["defaultEffort"] = default_effort ? json::Value(*default_effort) : json::Value(nullptr);
  return options;
}

// Resets the value without taking the async lock.
void forget_antigravity_options_for_tests() { options_cache().value.reset(); }

runtime::Task<std::expected<json::Value, i18n::Text>> antigravity_options() {
  auto& cache = options_cache();
  // The lock stays held across the blocking run below, so only one `agy models` runs at a time and
  // waiters find the cached value.
  auto guard = co_await cache.lock.lock();
  if (cache.value) co_return *cache.value;
  // Returns none only when the program isn't found; a run that fails to start still gives a pair,
  // with an empty result.
  auto run = []() -> std::optional<std::pair<std::optional<agents::CommandResult>, std::optional<std::string>>> {
    auto program = find_antigravity_binary();
    if (!program) return std::nullopt;
    auto env = push_auto_update_off(antigravity_env(uses_gemini_provider(), true));
    auto result = agents::run_agent_command(*program, {"models"}, env, true);
    std::optional<std::string> configured;
    if (auto settings = read_antigravity_settings(); settings.is_object()) {
      if (auto it = settings.find("model"); it != settings.end() && it->is_string()) configured = it->get<std::string>();
    }
    return std::pair{std::move(result), std::move(configured)};
  };
  auto ran = co_await runtime::run_blocking(std::move(run));
  if (!ran) co_return std::unexpected(i18n::Text(T_AGY_NOT_INSTALLED));
  const auto& [result, configured] = *ran;
  // A failed run or empty output is parsed as nothing, which leads to the empty-models error below
  // instead of a cached empty list.
  const bool listed = result && result->success && !result->output.empty();
  json::Value options = listed ? parse_antigravity_models(result->output, configured)
                               : parse_antigravity_models("", std::nullopt);
  if (options["models"].empty()) {
    // The output's own worded error is preferred; without one, or with no output, the generic "no
    // models" text is returned.
    if (result && !result->output.empty()) {
      if (auto worded = antigravity_error_text(result->output)) co_return std::unexpected(std::move(*worded));
    }
    co_return std::unexpected(i18n::Text(T_AGY_NO_MODELS));
  }
  // The modes are added before caching, so the cached object carries them too.
  options["modes"] = antigravity_mode_choices();
  cache.value = options;
  co_return options;
}

runtime::Task<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> open_antigravity_session(
    agents::StartMode mode, std::string folder) {
  // 1-3.
  struct Gathered {
    std::optional<std::filesystem::path> program;
    std::string version;
    agents::EnvPairs environment;
    std::expected<std::filesystem::path, std::string> self;
  };
  auto gather = [] {
    Gathered g;
    g.program = find_antigravity_binary();
    // Without a program the other fields stay default; the caller checks the program before it
    // reads them.
    if (!g.program) return g;
    // A failed version check leaves the version empty instead of failing the session.
    g.version = agents::check_agent_install(*g.program, push_auto_update_off({})).value_or("");
    g.environment = antigravity_env(uses_gemini_provider(), true);
    g.self = platform::own_executable_path();
    return g;
  };
  Gathered gathered = co_await runtime::run_blocking(std::move(gather));
  if (!gathered.program) co_return std::unexpected(i18n::Text(T_AGY_NOT_INSTALLED));
  if (!gathered.self) {
    co_return std::unexpected(i18n::Text(T_CANT_FIND_ITSELF, {{"error", i18n::Text::from(gathered.self.error())}}));
  }
  AntigravitySessionFields fields;
  fields.install = AntigravityInstall{*gathered.program, gathered.version, gathered.environment, *gathered.self};
  fields.folder = folder;
  // 4-5.
  auto options = co_await antigravity_options();
  if (!options) co_return std::unexpected(std::move(options.error()));
  if (auto it = options->find("defaultModel"); it != options->end() && it->is_string()) {
    fields.default_model = it->get<std::string>();
  }
  if (auto it = options->find("defaultEffort"); it != options->end() && it->is_string()) {
    fields.default_effort = it->get<std::string>();
  }
  // Entries without a string "value" or an "efforts" array are skipped; the effort words are
  // copied per model id.
  for (const auto& model : options->value("models", json::Value::array())) {
    if (!model.is_object() || !model.contains("value") || !model["value"].is_string()) continue;
    auto efforts = model.find("efforts");
    if (efforts == model.end() || !efforts->is_array()) continue;
    auto& words = fields.model_efforts[model["value"].get<std::string>()];
    for (const auto& effort : *efforts) {
      if (effort.is_object() && effort.contains("value") && effort["value"].is_string()) {
        words.push_back(effort["value"].get<std::string>());
      }
    }
  }
  // 6.
  if (std::holds_alternative<agents::StartFork>(mode)) co_return std::unexpected(i18n::Text(T_AGY_NO_FORK));
  // A resumed chat reuses its id and last model, skipping the Gemini key check, the refusal check
  // and the hook install done for new chats.
  if (auto* resume = std::get_if<agents::StartResume>(&mode)) {
    fields.conversation_id = resume->chat.id;
    fields.last_model = resume->chat.model;
  } else {
    // 7. A new chat.
    const bool gemini = co_await runtime::run_blocking(uses_gemini_provider);
    if (gemini && !env_has_gemini_key(fields.install.environment)) {
      // antigravity_error_text on this text also refreshes the login environment, so a key added
      // since can be found on the next try.
      co_return std::unexpected(antigravity_error_text("GEMINI_API_KEY").value_or(i18n::Text(T_GEMINI_KEY_MISSING)));
    }
    if (auto refusal = current_antigravity_refusal()) co_return std::unexpected(refusal_text(*refusal));
    auto install_hook = [program = fields.install.program_path] {
      return install_antigravity_hook(state::home_dir() / "antigravity-hooks", program);
    };
    // Only success matters here; the returned fingerprint isn't used further.
    auto fingerprint = co_await runtime::run_blocking(std::move(install_hook));
    if (!fingerprint) {
      co_return std::unexpected(
          i18n::Text(T_AGY_HOOKS_NOT_WRITTEN, {{"error", i18n::Text::from(fingerprint.error())}}));
    }
    // The self-test runs with the first send, where the phone's cancel reaches it.
    auto started = co_await start_antigravity_chat(fields.install, folder);
    if (!started) co_return std::unexpected(std::move(started.error()));
    fields.conversation_id = std::move(*started);
    // The id is recorded only after the chat started, so a failed start leaves the phone-chats
    // file unchanged.
    auto save = [id = fields.conversation_id] { save_antigravity_phone_chats(id); };
    co_await runtime::run_blocking(std::move(save));
  }
  co_return std::make_shared<AntigravitySession>(std::move(fields));
}

}  // namespace tovix::antigravity
