#pragma once
// Opening a Claude chat in the Claude desktop app: a chat that the app doesn't
// hold yet first gets its own title again (so the app shows it with it), then
// the app's resume link goes to `open -g` (10 s), and the app's session
// records are checked until one names the chat (20 checks, each followed by
// 500 ms: 10 s). Runs on the caller's task; the record checks on the blocking
// pool.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "agents/open_in_app.h"
#include "claude/engine.h"
#include "model/model.h"
#include "i18n/text.h"
#include "lib/phone_error.h"
#include "runtime/runtime.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_NOT_OPENED{
    "Claude didn't open the chat. Is the Claude desktop app installed?",
    "Claude 没有打开这个对话。Claude 桌面 App 安装了吗？",
    "Claude がチャットを開きませんでした。Claude デスクトップアプリはインストールされていますか？",
    "Claude가 채팅을 열지 않았습니다. Claude 데스크톱 앱이 설치되어 있나요?"};
inline constexpr std::string_view kNotOpened = "not_opened";

using agents::OpenInAppLimits;

// The desktop app's link that opens the Claude Code session with this id.
std::string desktop_resume_link(std::string_view session_id);

// Every failure answers T_NOT_OPENED with the code "not_opened".
runtime::Task<std::expected<void, core::PhoneError>> open_in_desktop_app(ClaudeEngine engine, model::ChatSummary chat,
                                                                         OpenInAppLimits limits = {});

}  // namespace tovix::claude
