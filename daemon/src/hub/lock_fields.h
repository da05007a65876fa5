#pragma once
// The chat lock fields: one flat set of JSON fields from which the phone shows
// whether a chat is held open on the Mac, who works in it, what sending a
// message there does, and whether it may be renamed now. The get_messages
// answer merges them in. Texts stay in their translatable form until the line
// goes out. Asks the chat's agent (`holder_app`, `origin_note`,
// `rename_blocker`); any thread.
#include <optional>
#include <string>

#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::hub {

// {agent}: the agent's short name.
inline constexpr i18n::TextEntry T_WAITING_ON_MAC{
    "{agent} is waiting for you on your Mac",
    "{agent} 正在你的 Mac 上等你",
    "{agent} が Mac であなたを待っています",
    "{agent}이(가) 내 Mac에서 기다리고 있습니다"};
inline constexpr i18n::TextEntry T_ANSWER_THERE{
    "Answer it there, then watch it live here.",
    "请在那里回答，然后在这里实时查看。",
    "そちらで答えてから、ここでライブで見られます。",
    "그곳에서 답한 다음 여기서 실시간으로 보세요."};
inline constexpr i18n::TextEntry T_WATCH_LIVE{
    "You can watch it live here.",
    "你可以在这里实时查看。",
    "ここでライブで見られます。",
    "여기서 실시간으로 볼 수 있습니다."};
// {agent}: the agent's short name; {app}: the app's name.
inline constexpr i18n::TextEntry T_SENT_TERMINAL{
    "Sent to {agent} in a terminal on your Mac",
    "已发送给你 Mac 终端中的 {agent}",
    "Mac のターミナルの {agent} に送信しました",
    "내 Mac 터미널의 {agent}에게 보냈습니다"};
inline constexpr i18n::TextEntry T_SENT_APP{
    "Sent to {agent} in {app} on your Mac",
    "已发送给你 Mac 上 {app} 中的 {agent}",
    "Mac の {app} の {agent} に送信しました",
    "내 Mac {app}의 {agent}에게 보냈습니다"};
inline constexpr i18n::TextEntry T_SENT_OWN_APP{
    "Sent to the {app} app on your Mac",
    "已发送到你 Mac 上的 {app} App",
    "Mac の {app} アプリに送信しました",
    "내 Mac의 {app} 앱으로 보냈습니다"};
inline constexpr i18n::TextEntry T_SENT_OTHER_APP{
    "Sent to {agent} in another app on your Mac",
    "已发送给你 Mac 上另一个 App 中的 {agent}",
    "Mac の別のアプリの {agent} に送信しました",
    "내 Mac의 다른 앱에 있는 {agent}에게 보냈습니다"};

// The lock fields of the chat; `git` is the repository facts' JSON, the others
// as the chat's page reads them (each may be absent: null).
json::Value chat_lock_info(const model::ChatSummary& chat, const std::optional<json::Value>& git,
                           const std::optional<model::BackgroundTasks>& background,
                           const std::optional<std::string>& prompt_suggestion, const std::optional<std::string>& mode);

}  // namespace tovix::hub
