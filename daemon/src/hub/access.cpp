/*
 * Reads and writes the phone access level in the home folder's settings file, and decides whether
 * the phone may have a chat opened in its agent's app. load_access_level and set_access_level
 * share the file through parse_settings and settings_text. set_access_level answers with
 * access_json of the level it wrote, the same shape the phone gets when it reads.
 * open_in_app_refusal walks a fixed order of checks, capabilities before chat state, and returns
 * the first refusal.
 */
#include "hub/access.h"

#include <algorithm>

#include "agents/agent.h"
#include "hub/index.h"
#include "hub/notices.h"
#include "hub/refusals.h"
#include "roster/roster.h"
#include "state/home.h"

namespace tovix::hub {

AccessLevel load_access_level() {
  auto text = state::read_state_file(state::home_dir() / kSettingsFile);
  // A failed read or an absent text gives kDefaultAccessLevel, as does text that parse_settings
  // rejects.
  if (!text || !*text) return kDefaultAccessLevel;
  auto settings = parse_settings(**text);
  return settings ? settings->access : kDefaultAccessLevel;
}

json::Value access_json(AccessLevel level) {
  static const i18n::TextEntry* const names[] = {&T_ACCESS_ASK, &T_ACCESS_EDITS, &T_ACCESS_FULL};
  json::Value choices = json::Value::array();
  // The levels come from casting 0, 1 and 2, so the names array must list them in the enum's
  // order; only Full is marked as a risk.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto choice_level = static_cast<AccessLevel>(i);
    json::Value choice = json::Value::object();
    choice["name"] = i18n::Text(*names[i]).to_json();
    choice["risk"] = choice_level == AccessLevel::Full;
    choice["value"] = access_level_name(choice_level);
    choices.push_back(std::move(choice));
  }
  json::Value answer = json::Value::object();
  answer["access"] = access_level_name(level);
  answer["accessChoices"] = std::move(choices);
  return answer;
}

std::expected<json::Value, i18n::Text> set_access_level(std::string_view id) {
  auto level = access_level_from_name(id);
  if (!level) {
    return std::unexpected(
        i18n::Text(T_UNKNOWN_ACCESS, {{"id", i18n::Text::from(std::string(id))}}));
  }
  // The file is written from a Settings holding only the new level; an unknown id returns before
  // anything is written.
  if (auto written = state::write_home_file(kSettingsFile, settings_text(Settings{*level}));
      !written) {
    return std::unexpected(
        i18n::Text(T_SETTINGS_NOT_SAVED, {{"error", i18n::Text::from(written.error().message)}}));
  }
  return access_json(*level);
}

std::optional<core::PhoneError> open_in_app_refusal(const model::ChatSummary& chat) {
  auto agent = roster::agent_by_id(chat.agent);
  // An agent id the roster doesn't know is treated as Claude's for the name and capabilities used
  // below.
  if (!agent) agent = roster::agent_by_id("claude");
  const auto name = i18n::Text::from(agent->name());
  if (chat.source == "desktop") {
    return core::PhoneError{i18n::Text(T_ALREADY_IN_APP, {{"app", agent->app_text()}}), core::code::kUnsupported};
  }
  const auto caps = agent->capabilities();
  const auto has = [&caps](std::string_view word) { return std::find(caps.begin(), caps.end(), word) != caps.end(); };
  const bool terminal = chat.source == "terminal";
  // continueInApp covers only phone and terminal chats; any other source, or an agent without it,
  // needs openInApp, and a terminal chat then also needs openTerminalInApp. For example, a
  // terminal chat of an agent with only openInApp gets T_TERMINAL_CHATS_CANT_OPEN.
  bool may_open = has("continueInApp") && (chat.source == "phone" || terminal);
  if (!may_open && has("openInApp")) {
    if (terminal && !has("openTerminalInApp")) {
      return core::PhoneError{i18n::Text(T_TERMINAL_CHATS_CANT_OPEN, {{"agent", name}}), core::code::kUnsupported};
    }
    may_open = true;
  }
  if (!may_open) {
    return core::PhoneError{i18n::Text(agents::T_CANT_OPEN_ON_MAC, {{"agent", name}}), core::code::kUnsupported};
  }
  // Capability refusals come first; a chat the agent may open is then checked for being busy,
  // ambiguous, of unknown open state or open elsewhere, in that order.
  if (chat.state == "running" || chat.state == "needsYou") {
    return core::PhoneError{i18n::Text(T_OPEN_WHEN_DONE, {{"agent", name}}), core::code::kBusy};
  }
  if (is_ambiguous_chat(chat)) return core::PhoneError{i18n::Text(T_TWO_AGENTS), core::code::kBusy};
  if (open_state_unknown(chat)) {
    return core::PhoneError{i18n::Text(T_APP_MAY_BE_USING, {{"app", agent->app_text()}}), core::code::kBusy};
  }
  if (auto note = open_elsewhere_note(chat)) return core::PhoneError{std::move(*note), core::code::kReadOnly};
  return std::nullopt;
}

}  // namespace tovix::hub
