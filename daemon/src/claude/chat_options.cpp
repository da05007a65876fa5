/*
 * Turns Claude Code's own model list and settings into the choices a new chat may offer.
 * build_chat_options copies each model's fields into an entry, gives it an effort list, and gives
 * the model whose value is "default" a display name and the aliases that resolve to the same
 * model. claude_chat_options gets its inputs by launching a short-lived direct session, copying
 * the models it reported, asking "get_settings" with a 5-second limit, and closing the session
 * before building. The settings' "effort" decides which level the first effort entry stands for in
 * every model's list.
 */
#include "claude/chat_options.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "agents/driver_helpers.h"
#include "claude/launch.h"
#include "claude/transcript.h"
#include "runtime/runtime.h"
#include "util/text.h"

namespace tovix::claude {

using i18n::Text;

namespace {

constexpr std::string_view kMiddleDot = " \u00b7 ";

// A missing key becomes JSON null, so every entry carries the same keys.
json::Value copy_of(const json::Value& model, std::string_view key) {
  const json::Value* value = member(model, key);
  return value ? *value : json::Value(nullptr);
}

// The text with its first character made upper case (ASCII letters only).
std::string capitalized(std::string text) {
  // "high" becomes "High"; empty text or a first byte outside 'a'..'z' is left unchanged.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

json::Value effort_entry(json::Value value, json::Value name) {
  json::Value entry = json::Value::object();
  entry["value"] = std::move(value);
  entry["name"] = std::move(name);
  entry["description"] = nullptr;
  return entry;
}

// Empty unless the model has "supportsEffort" true and at least one string level. The first entry
// always has the value "default": when the current effort is one of the levels it is named after
// it, carries it as its only alias, and that level is not listed again; levels ["low","high"] with
// current "high" give "High" (alias "high") then "low" as "Low". Otherwise it is named Auto with
// no aliases and every level follows.
json::Value efforts_of(const json::Value& model, const std::optional<std::string>& current) {
  json::Value efforts = json::Value::array();
  if (!true_member(model, "supportsEffort")) return efforts;
  std::vector<std::string> levels;
  if (const json::Value* list = array_member(model, "supportedEffortLevels")) {
    for (const auto& level : *list) {
      if (level.is_string()) levels.push_back(level.get<std::string>());
    }
  }
  if (levels.empty()) return efforts;
  const bool named = current && std::find(levels.begin(), levels.end(), *current) != levels.end();
  json::Value first = named ? effort_entry("default", capitalized(*current)) : effort_entry("default", Text(T_AUTO));
  first["aliases"] = named ? json::Value::array({*current}) : json::Value::array();
  efforts.push_back(std::move(first));
  for (const auto& level : levels) {
    if (named && level == *current) continue;
    efforts.push_back(effort_entry(level, capitalized(level)));
  }
  return efforts;
}

// Tries, in order, the description's text before the first " · " when it is non-empty, at most 40
// characters and holds no "default" in any case ("Fast model · for quick tasks" gives "Fast
// model"), then a non-empty "resolvedModel", then the settings' non-empty "model", then the
// localised "Recommended".
json::Value default_name(const json::Value& model, const json::Value& settings) {
  if (auto description = string_member(model, "description")) {
    if (auto at = description->find(kMiddleDot); at != std::string_view::npos) {
      const std::string_view before = util::trim(description->substr(0, at));
      if (!before.empty() && util::char_count(before) <= 40 &&
          util::to_lower(before).find("default") == std::string::npos) {
        return std::string(before);
      }
    }
  }
  if (auto resolved = string_member(model, "resolvedModel"); resolved && !resolved->empty()) {
    return std::string(*resolved);
  }
  if (auto name = string_member(settings, "model"); name && !name->empty()) return std::string(*name);
  return Text(T_RECOMMENDED);
}

using agents::mode_entry;

}  // namespace

json::Value build_chat_options(const std::vector<json::Value>& models, const json::Value& settings) {
  std::optional<std::string> current_effort;
  // An effort of "default" counts as none, so every model's first effort entry is then named Auto.
  if (auto effort = string_member(settings, "effort"); effort && *effort != "default") current_effort = std::string(*effort);

  const json::Value* default_model = nullptr;
  // Only the first model whose "value" is "default" is treated as the default one.
  for (const auto& model : models) {
    if (string_member(model, "value") == "default") {
      default_model = &model;
      break;
    }
  }
  json::Value aliases = json::Value::array();
  if (default_model) {
    // Without a non-empty "resolvedModel" on the default model there are no aliases; otherwise
    // every other model resolving to the same value is listed by its "value".
    if (auto resolved = string_member(*default_model, "resolvedModel"); resolved && !resolved->empty()) {
      for (const auto& model : models) {
        if (string_member(model, "value") != "default" && string_member(model, "resolvedModel") == *resolved) {
          aliases.push_back(copy_of(model, "value"));
        }
      }
    }
  }

  json::Value entries = json::Value::array();
  for (const auto& model : models) {
    json::Value entry = json::Value::object();
    entry["value"] = copy_of(model, "value");
    entry["name"] = copy_of(model, "displayName");
    entry["description"] = copy_of(model, "description");
    entry["resolvedModel"] = copy_of(model, "resolvedModel");
    entry["efforts"] = efforts_of(model, current_effort);
    // Compared by address, so a later model that also has the value "default" gets no default name
    // or aliases.
    if (&model == default_model) {
      entry["name"] = default_name(model, settings);
      entry["aliases"] = aliases;
    }
    entries.push_back(std::move(entry));
  }

  // A fixed list in this order, not taken from Claude Code.
  json::Value modes = json::Value::array();
  modes.push_back(mode_entry("default", T_MODE_DEFAULT_NAME, T_MODE_DEFAULT_TEXT));
  modes.push_back(mode_entry("acceptEdits", T_MODE_EDITS_NAME, T_MODE_EDITS_TEXT));
  modes.push_back(mode_entry("plan", T_MODE_PLAN_NAME, T_MODE_PLAN_TEXT));
  modes.push_back(mode_entry("auto", T_AUTO, T_MODE_AUTO_TEXT));
  modes.push_back(mode_entry("bypassPermissions", T_MODE_FULL_NAME, T_MODE_FULL_TEXT));

  json::Value options = json::Value::object();
  options["models"] = std::move(entries);
  options["modes"] = std::move(modes);
  return options;
}

runtime::Task<std::expected<json::Value, Text>> claude_chat_options(ClaudeEngine engine, std::filesystem::path folder,
                                                                  DirectLimits limits) {
  agents::StartMode mode = agents::StartNew{};
  auto launched = co_await launch_claude_direct(std::move(mode), std::move(engine), std::move(folder), false, limits);
  // A failed launch is returned as its own error, with nothing to close.
  if (!launched) co_return std::unexpected(launched.error());
  DirectSessionHandle session = std::move(*launched);
  std::vector<json::Value> models;
  {
    // Copied under state_mutex so the list can be used after the session is closed.
    std::lock_guard lock(session->state_mutex);
    models = session->models;
  }
  json::Value request = json::Value::object();
  request["subtype"] = "get_settings";
  auto answer = co_await send_control_request(session, std::move(request), std::chrono::seconds(5));
  json::Value settings = nullptr;
  // A failed or unanswered "get_settings" leaves settings null; options are still built, with no
  // current effort and no name taken from the settings.
  if (answer) {
    if (const json::Value* applied = member(*answer, "applied")) settings = *applied;
  }
  // Closed before the empty check, so the session ends on both the error and the success path.
  co_await session->close();
  if (models.empty()) co_return std::unexpected(Text(T_NO_MODELS));
  co_return build_chat_options(models, settings);
}

}  // namespace tovix::claude
