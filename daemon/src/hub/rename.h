#pragma once
// Whether the phone may rename a chat now, and the texts of its refusal. A chat
// that an app or a terminal on the Mac holds, or that an agent works in, is
// renamed there or later; the agent may also have a reason of its own. Any
// thread; asks the chat's agent (`rename_blocker`, `holder_app`), nothing else.
#include <optional>

#include "model/model.h"
#include "i18n/text.h"

namespace tovix::hub {

inline constexpr i18n::TextEntry T_OPEN_IN_TERMINAL_SHORT{
    "Open in a terminal on your Mac",
    "已在你 Mac 的终端中打开",
    "Mac のターミナルで開いています",
    "Mac의 터미널에서 열려 있음"};
// {app}: the app's name.
inline constexpr i18n::TextEntry T_OPEN_IN_APP_SHORT{
    "Open in {app} on your Mac",
    "已在你 Mac 上的 {app} 中打开",
    "Mac の {app} で開いています",
    "Mac의 {app}에서 열려 있음"};
inline constexpr i18n::TextEntry T_OPEN_IN_OTHER_APP_SHORT{
    "Open in another app on your Mac",
    "已在你 Mac 上的另一个 App 中打开",
    "Mac の別のアプリで開いています",
    "Mac의 다른 앱에서 열려 있음"};
inline constexpr i18n::TextEntry T_WAIT_UNTIL_DONE{
    "Wait until it's done",
    "请等它完成",
    "終わるまでお待ちください",
    "끝날 때까지 기다리세요"};
// {note}: one of the texts above, or the agent's own reason.
inline constexpr i18n::TextEntry T_CANT_RENAME_NOW{
    "Can't rename this chat now: {note}.",
    "现在无法重命名这个对话：{note}。",
    "今はこのチャットの名前を変更できません: {note}。",
    "지금은 이 채팅의 이름을 바꿀 수 없습니다: {note}."};

// Why renaming the chat is refused now; none when it is allowed: the agent's
// own blocker, else where the Mac holds it, else "Wait until it's done" while
// it runs or waits for an answer.
std::optional<i18n::Text> chat_open_elsewhere_text(const model::ChatSummary& chat);

}  // namespace tovix::hub
