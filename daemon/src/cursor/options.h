#pragma once
// Opening a Cursor session for the phone, and the new-chat options: the models
// that `cursor-agent models` lists, the default among them, and the three
// permission modes. The options are cached for the life of the daemon once a
// run listed a model; a failed run is tried again at the next call.
//
// Both resume on the caller's executor; the blocking parts (finding the CLI,
// its version, `cursor-agent models`, the chat's meta) run on the blocking pool.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace tovix::cursor {

inline constexpr i18n::TextEntry T_CURSOR_NOT_INSTALLED{
    "Cursor isn't installed on this Mac.",
    "这台 Mac 上没有安装 Cursor。",
    "この Mac には Cursor がインストールされていません。",
    "이 Mac에는 Cursor가 설치되어 있지 않습니다."};
inline constexpr i18n::TextEntry T_CURSOR_NO_MODELS{
    "Cursor didn't list its models. Is it signed in?",
    "Cursor 没有列出它的模型。它登录了吗？",
    "Cursor がモデルの一覧を返しませんでした。サインインしていますか？",
    "Cursor가 모델 목록을 알려 주지 않았습니다. 로그인되어 있나요?"};
inline constexpr i18n::TextEntry T_CURSOR_NO_FORK{
    "Cursor chats can't be forked.",
    "Cursor 对话无法复制为新对话。",
    "Cursor のチャットは複製できません。",
    "Cursor 채팅은 복제할 수 없습니다."};
inline constexpr i18n::TextEntry T_CURSOR_FOLDER_UNKNOWN{
    "Tovix can't tell which folder Cursor keeps this chat for, so it won't send to it.",
    "Tovix 无法确定 Cursor 把这个对话保存在哪个文件夹下，因此不会向它发送消息。",
    "Cursor がこのチャットをどのフォルダ用に保存しているか Tovix には分からないため、送信しません。",
    "Tovix가 Cursor가 이 채팅을 어느 폴더용으로 보관하는지 알 수 없어서 보내지 않습니다."};

// The "models" and "defaultModel" of `cursor-agent models`'s output ("id - Name
// (note)" lines; a note with "current", else the first with "default", else the
// first model is the default), with "defaultEffort" null. Pure.
json::Value parse_cursor_models(std::string_view output);
// The three mode entries.
json::Value cursor_mode_choices();

// The options object, or the failure (code "unknown").
runtime::Task<std::expected<json::Value, core::PhoneError>> cursor_options();
// Tests only: forgets the cached options.
void forget_cursor_options_for_tests();

// A session for a new or existing chat in `folder`. No process starts: Cursor
// creates a new chat at its first turn.
runtime::Task<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> open_cursor_session(
    agents::StartMode mode, std::string folder);

}  // namespace tovix::cursor
