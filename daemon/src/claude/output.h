#pragma once
// Claude Code's stream-json output, one parsed line at a time: the phone
// turn's events (text, tool calls and results, usage windows, permission
// questions), the turn's end, the session's own state (busy, permission mode,
// prompt suggestion, background tasks, activity) and the answers to the
// daemon's control requests. Only the fields named here are read; every other
// line type, subtype and field is ignored.
//
// handle_claude_line runs on the session's standard-output task only, so
// lines are handled strictly in order; it suspends only while it writes a
// refusal of one of Claude Code's own requests.
#include <string_view>

#include "claude/direct.h"
#include "runtime/runtime.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_CLAUDE_SIGNED_OUT{
    "Claude Code isn't signed in on this Mac. The Tovix menu bar app on the Mac says how to fix it.",
    "Claude Code 没有在这台 Mac 上登录。Mac 上的 Tovix 菜单栏 App 会说明如何解决。",
    "この Mac で Claude Code にサインインしていません。Mac の Tovix メニューバーアプリに直し方が表示されます。",
    "이 Mac에서 Claude Code에 로그인되어 있지 않습니다. Mac의 Tovix 메뉴 막대 앱에서 해결 방법을 확인하세요."};
// {reason}: the result's "subtype", or "error".
inline constexpr i18n::TextEntry T_CLAUDE_STOPPED_BECAUSE{
    "Claude Code stopped: {reason}",
    "Claude Code 已停止：{reason}",
    "Claude Code が停止しました: {reason}",
    "Claude Code가 중지되었습니다: {reason}"};

// Claude Code's requests other than permission questions are refused with
// this (English only: Claude Code reads it).
inline constexpr std::string_view kNotSupported = "Not supported by Tovix.";

// Consumes one parsed output line; never fails.
boost::asio::awaitable<void> handle_claude_line(DirectSessionHandle session, json::Value line);

// A phone turn is pending and, once Claude Code acknowledges messages at all
// ("command_lifecycle"), it has acknowledged this one.
bool turn_is_current(DirectSession& session);
// Hands the event to the current phone turn; false when there is none or its
// receiver is gone (the event is dropped). Never waits.
bool send_turn_event(DirectSession& session, agents::TurnEvent event);
// Marks the pending turn acknowledged when its message's uuid is `uuid`.
void acknowledge_turn_message(DirectSession& session, std::string_view uuid);

// A failed turn's text: the "result" text (the not-signed-in text when it
// mentions "/login"), else the "errors" lines, else "Claude Code stopped: {reason}".
i18n::Text result_error_text(const json::Value& line);
// Some string of the array contains "--resume-drops-turn".
bool errors_mention_resume_drops_turn(const json::Value* errors);

}  // namespace tovix::claude
