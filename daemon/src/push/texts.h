#pragma once
// The words of a push: its title and body in the phone's language, and the
// short preview of an agent's last answer that a "finished" push shows.
#include <optional>
#include <string>
#include <string_view>

#include "i18n/lang.h"
#include "i18n/text.h"
#include "json/value.h"
#include "push/payload.h"

namespace tovix::push {

// {agent}: the agent's short name.
inline constexpr i18n::TextEntry T_PUSH_WAITING_ON_MAC_AGENT{
    "{agent} is waiting for you on your Mac",
    "{agent} 正在你的 Mac 上等你",
    "{agent} が Mac であなたを待っています",
    "Mac에서 {agent}이(가) 기다리고 있습니다"};
inline constexpr i18n::TextEntry T_PUSH_WAITING_ON_MAC{
    "Waiting for you on your Mac",
    "正在你的 Mac 上等你",
    "Mac であなたを待っています",
    "Mac에서 기다리고 있습니다"};
// {action}: what the agent asks to do.
inline constexpr i18n::TextEntry T_PUSH_NEEDS_APPROVAL{
    "Needs approval: {action}",
    "需要批准：{action}",
    "承認が必要です: {action}",
    "승인 필요: {action}"};
inline constexpr i18n::TextEntry T_PUSH_AN_ACTION{"an action", "一个操作", "操作", "작업"};
// {reason}: why the turn stopped.
inline constexpr i18n::TextEntry T_PUSH_STOPPED{
    "Stopped: {reason}",
    "已停止：{reason}",
    "停止しました: {reason}",
    "중지됨: {reason}"};
inline constexpr i18n::TextEntry T_PUSH_ERROR{"error", "错误", "エラー", "오류"};
// {preview}: the start of the agent's last answer.
inline constexpr i18n::TextEntry T_PUSH_FINISHED_PREVIEW{
    "Finished: {preview}",
    "已完成：{preview}",
    "完了: {preview}",
    "완료: {preview}"};
inline constexpr i18n::TextEntry T_PUSH_FINISHED{"Finished", "已完成", "完了", "완료"};

// A preview is at most this many characters, cut without an ellipsis.
inline constexpr std::size_t kPreviewChars = 140;

// An agent's answer (markdown) as one plain line for a notification: fence
// lines, rules, table separators and empty lines dropped; quote, heading,
// list, task and numbering marks, emphasis and code marks removed; links and
// images reduced to their text; lines joined and white space collapsed; cut to
// kPreviewChars characters. None when nothing is left.
std::optional<std::string> push_preview(std::string_view text);

// The notification for one phone: the chat's title ("Tovix" when the hub
// doesn't know the chat) and the body chosen by the event's "type", in `lang`.
// A "done" (or any other) event shows a preview of the agent's last answer,
// which is read from the agent's files. Blocking.
PushPayload push_text_for_event(std::string_view chat_id, PushKind kind, const json::Value& event, i18n::Lang lang);

}  // namespace tovix::push
