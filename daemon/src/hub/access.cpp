#include "hub/access.h"

#include "state/home.h"

namespace tovix::hub {

AccessLevel load_access_level() {
  auto text = state::read_state_file(state::home_dir() / kSettingsFile);
  if (!text || !*text) return kDefaultAccessLevel;
  auto settings = parse_settings(**text);
  return settings ? settings->access : kDefaultAccessLevel;
}

json::Value access_json(AccessLevel level) {
  static const i18n::TextEntry* const names[] = {&T_ACCESS_ASK, &T_ACCESS_EDITS, &T_ACCESS_FULL};
  json::Value choices = json::Value::array();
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
  if (auto written = state::write_home_file(kSettingsFile, settings_text(Settings{*level}));
      !written) {
    return std::unexpected(
        i18n::Text(T_SETTINGS_NOT_SAVED, {{"error", i18n::Text::from(written.error().message)}}));
  }
  return access_json(*level);
}

}  // namespace tovix::hub
