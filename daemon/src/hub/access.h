#pragma once
// The phone access level saved in "settings.json", as the phone reads and sets it.
#include <expected>
#include <optional>
#include <string_view>

#include "hub/settings.h"
#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"
#include "lib/phone_error.h"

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

// {app}: the agent's app.
inline constexpr i18n::TextEntry T_ALREADY_IN_APP{
    "This chat is in {app} already.",
    "这个对话已经在 {app} 中了。",
    "このチャットはすでに {app} にあります。",
    "이 채팅은 이미 {app}에 있습니다."};
// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_TERMINAL_CHATS_CANT_OPEN{
    "{agent} chats started in the terminal can't be opened on the Mac from here yet.",
    "暂时还不能从这里在 Mac 上打开在终端中开始的 {agent} 对话。",
    "ターミナルで始めた {agent} のチャットは、まだここから Mac で開けません。",
    "터미널에서 시작한 {agent} 채팅은 아직 여기에서 Mac으로 열 수 없습니다."};
inline constexpr i18n::TextEntry T_OPEN_WHEN_DONE{
    "{agent} is working in this chat. Open it on the Mac when it's done.",
    "{agent} 正在这个对话中工作。等它完成后再在 Mac 上打开。",
    "{agent} がこのチャットで作業中です。終わってから Mac で開いてください。",
    "{agent}이(가) 이 채팅에서 작업 중입니다. 끝난 후 Mac에서 여세요."};

// The saved level; "ask" when the file is missing or can't be read.
AccessLevel load_access_level();
// {"access": id, "accessChoices": [{"name", "risk", "value"} per level]}.
json::Value access_json(AccessLevel level);
// Saves the level of this id and answers access_json of it.
std::expected<json::Value, i18n::Text> set_access_level(std::string_view id);

// Whether the phone may ask the chat's agent to open it in its app on the Mac:
// none, or the refusal ("unsupported": a desktop chat, an agent that can't open
// chats or terminal chats; "busy": the agent works in it, or whether the Mac
// holds it can't be told; "read_only": the note of the app or terminal on the
// Mac that holds the chat). Reads the index's process-wide sets; any thread.
std::optional<core::PhoneError> open_in_app_refusal(const model::ChatSummary& chat);

}  // namespace tovix::hub
