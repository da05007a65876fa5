#pragma once
// The notes that several parts of the daemon give the phone about a chat: where
// it is open on the Mac, why a phone turn stopped, that a fork needs a newer
// agent, and the names of usage windows. Each is a four-language text,
// rendered in the phone's language only when the line goes out.
#include <cstdint>
#include <optional>
#include <string>

#include "agents/agent.h"
#include "agents/driver_helpers.h"
#include "agents/helpers.h"
#include "model/model.h"
#include "model/usage_limit.h"
#include "i18n/text.h"

namespace tovix::hub {

using agents::T_CLOSE_TO_CONTINUE;
using agents::T_OPEN_TERMINAL;
using agents::T_TWO_SENTENCES;

// The agent works in a terminal; "agent" is its name.
inline constexpr i18n::TextEntry T_WORKING_TERMINAL{
    "{agent} is working in a terminal on your Mac",
    "{agent} 正在你的 Mac 终端中工作",
    "{agent} が Mac のターミナルで作業中です",
    "{agent}이(가) 내 Mac의 터미널에서 작업 중입니다"};

// Open in a named app; "app" is its name.
inline constexpr i18n::TextEntry T_OPEN_APP{
    "This chat is open in {app} on your Mac",
    "这个对话正在你的 Mac 上的 {app} 中打开",
    "このチャットは Mac の {app} で開いています",
    "이 채팅은 내 Mac의 {app}에서 열려 있습니다"};

// The agent works in another app; "agent", "app".
inline constexpr i18n::TextEntry T_WORKING_APP{
    "{agent} is working in {app} on your Mac",
    "{agent} 正在你的 Mac 上的 {app} 中工作",
    "{agent} が Mac の {app} で作業中です",
    "{agent}이(가) 내 Mac의 {app}에서 작업 중입니다"};

// The agent works in its own app; "agent".
inline constexpr i18n::TextEntry T_WORKING_OWN_APP{
    "{agent} is working on this on your Mac",
    "{agent} 正在你的 Mac 上处理这个对话",
    "{agent} が Mac でこのチャットを処理中です",
    "{agent}이(가) 내 Mac에서 이 채팅을 작업 중입니다"};

// Open in an app we can't name.
inline constexpr i18n::TextEntry T_OPEN_OTHER_APP{
    "This chat is open in another app on your Mac",
    "这个对话正在你的 Mac 上的另一个 App 中打开",
    "このチャットは Mac の別のアプリで開いています",
    "이 채팅은 내 Mac의 다른 앱에서 열려 있습니다"};

// The agent works in an app we can't name; "agent".
inline constexpr i18n::TextEntry T_WORKING_OTHER_APP{
    "{agent} is working in another app on your Mac",
    "{agent} 正在你的 Mac 上的另一个 App 中工作",
    "{agent} が Mac の別のアプリで作業中です",
    "{agent}이(가) 내 Mac의 다른 앱에서 작업 중입니다"};

// Open somewhere on the Mac, terminal or app.
inline constexpr i18n::TextEntry T_OPEN_TERMINAL_OR_APP{
    "This chat is open in a terminal or an app on your Mac",
    "这个对话正在你的 Mac 上的终端或 App 中打开",
    "このチャットは Mac のターミナルかアプリで開いています",
    "이 채팅은 내 Mac의 터미널이나 앱에서 열려 있습니다"};

// The phone's turn was stopped: opened in a terminal; "agent".
inline constexpr i18n::TextEntry T_STOPPED_TERMINAL{
    "{agent} opened this chat in a terminal on your Mac, so Tovix stopped the turn from your phone.",
    "{agent} 在你的 Mac 终端中打开了这个对话，所以 Tovix 停止了手机上的这次运行。",
    "Mac のターミナルで {agent} がこのチャットを開いたため、Tovix は iPhone からの実行を止めました。",
    "내 Mac 터미널에서 {agent}이(가) 이 채팅을 열어서 Tovix가 휴대폰에서의 실행을 멈췄습니다."};

// The phone's turn was stopped: opened in a named app; "app".
inline constexpr i18n::TextEntry T_STOPPED_APP{
    "{app} opened this chat on your Mac, so Tovix stopped the turn from your phone.",
    "{app} 在你的 Mac 上打开了这个对话，所以 Tovix 停止了手机上的这次运行。",
    "Mac の {app} がこのチャットを開いたため、Tovix は iPhone からの実行を止めました。",
    "내 Mac의 {app}이(가) 이 채팅을 열어서 Tovix가 휴대폰에서의 실행을 멈췄습니다."};

// The phone's turn was stopped: opened in an unnamed app.
inline constexpr i18n::TextEntry T_STOPPED_OTHER_APP{
    "Another app opened this chat on your Mac, so Tovix stopped the turn from your phone.",
    "你的 Mac 上的另一个 App 打开了这个对话，所以 Tovix 停止了手机上的这次运行。",
    "Mac の別のアプリがこのチャットを開いたため、Tovix は iPhone からの実行を止めました。",
    "내 Mac의 다른 앱이 이 채팅을 열어서 Tovix가 휴대폰에서의 실행을 멈췄습니다."};

// Where a chat is open on the Mac.
struct OpenedIn {
  enum class Kind { Terminal, App, OtherApp };
  Kind kind = Kind::Terminal;
  std::string app;  // the app's name, for Kind::App

  static OpenedIn terminal() { return {Kind::Terminal, {}}; }
  static OpenedIn in_app(std::string name) { return {Kind::App, std::move(name)}; }
  static OpenedIn other_app() { return {Kind::OtherApp, {}}; }
};

// That the chat is open (working = false) or that the agent works in it.
i18n::Text chat_in_use_text(const agents::Agent& agent, const OpenedIn& opened_in, bool working);
// Why the phone's turn was stopped: the chat was opened on the Mac.
i18n::Text turn_stopped_text(const agents::Agent& agent, const OpenedIn& opened_in);
// The agent's read-only note: open somewhere on the Mac; close it there.
i18n::Text open_on_mac_note(const agents::Agent& agent);
// Open in that place; close it there.
i18n::Text chat_open_text(const OpenedIn& opened_in);
// The note for a chat that the Mac holds (it has a read-only marker), else none.
std::optional<i18n::Text> open_elsewhere_note(const model::ChatSummary& summary);
// The agent (by name) can't fork a chat while it runs.
using agents::fork_too_old_text;
using model::usage_window_label;

}  // namespace tovix::hub
