#pragma once
// The phone access level saved in "settings.json", as the phone reads and sets it.
#include <expected>
#include <string_view>

#include "hub/settings.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::hub {

inline constexpr std::string_view kSettingsFile = "settings.json";

inline constexpr i18n::TextEntry T_ACCESS_ASK{"Ask first", "先询问", "最初に確認", "먼저 묻기"};
inline constexpr i18n::TextEntry T_ACCESS_EDITS{"Allow edits", "允许编辑", "編集を許可",
                                                "편집 허용"};
inline constexpr i18n::TextEntry T_ACCESS_FULL{"Full access", "完全访问", "フルアクセス",
                                               "전체 접근"};
// {id}: the text the phone sent.
inline constexpr i18n::TextEntry T_UNKNOWN_ACCESS{
    "Unknown access level {id}.",
    "未知的访问级别 {id}。",
    "不明なアクセスレベル {id} です。",
    "알 수 없는 접근 수준 {id}입니다."};
// {error}: the system's error text.
inline constexpr i18n::TextEntry T_SETTINGS_NOT_SAVED{
    "Couldn't save the settings: {error}",
    "无法保存设置：{error}",
    "設定を保存できませんでした: {error}",
    "설정을 저장할 수 없습니다: {error}"};

// The saved level; "ask" when the file is missing or can't be read.
AccessLevel load_access_level();
// {"access": id, "accessChoices": [{"name", "risk", "value"} per level]}.
json::Value access_json(AccessLevel level);
// Saves the level of this id and answers access_json of it.
std::expected<json::Value, i18n::Text> set_access_level(std::string_view id);

}  // namespace tovix::hub
