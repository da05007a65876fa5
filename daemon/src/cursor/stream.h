#pragma once
// The lines `cursor-agent -p --output-format stream-json` writes while it works:
// which become the phone's text and tool events, which prove that the approval
// hooks are loaded, which stop the turn, and the guard that catches a tool that
// ran without the hook's allow. Also the small Cursor operations the rest of
// the agent shares: a new chat's id, the open-elsewhere verdicts and the
// reading of a Cursor error from its standard error.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/tools.h"
#include "cursor/turn_records.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace tovix::cursor {

inline constexpr i18n::TextEntry T_CURSOR_OTHER_CHAT{
    "Cursor opened a different chat than this one, so Tovix stopped the turn.",
    "Cursor 打开了另一个对话，而不是这个，因此 Tovix 停止了这一轮。",
    "Cursor がこのチャットではなく別のチャットを開いたため、Tovix はこのターンを停止しました。",
    "Cursor가 이 채팅이 아닌 다른 채팅을 열어서 Tovix가 이번 턴을 멈췄습니다."};
inline constexpr i18n::TextEntry T_CURSOR_SELF_QUESTION{
    "Cursor wanted to do something Tovix can't ask you about ({query}), so Tovix stopped the turn.",
    "Cursor 想做一件 Tovix 无法询问你的事（{query}），因此 Tovix 停止了这一轮。",
    "Cursor が Tovix から確認できない操作（{query}）をしようとしたため、Tovix はこのターンを停止しました。",
    "Cursor가 Tovix가 물어볼 수 없는 작업({query})을 하려고 해서 Tovix가 이번 턴을 멈췄습니다."};
inline constexpr i18n::TextEntry T_CURSOR_OPENED_DURING{
    "This chat was opened in a terminal during the phone turn, so Tovix stopped the turn. That terminal session may run commands without asking: quit it and open the chat there again.",
    "这个对话在手机这一轮进行时在终端中被打开，因此 Tovix 停止了这一轮。那个终端会话可能会不经询问就运行命令：请退出它，然后在那里重新打开对话。",
    "このチャットはスマートフォンのターン中にターミナルで開かれたため、Tovix はこのターンを停止しました。そのターミナルのセッションは確認せずにコマンドを実行する可能性があります。終了してから、そこでチャットを開き直してください。",
    "이 채팅이 휴대폰 턴 중에 터미널에서 열려 Tovix가 이번 턴을 멈췄습니다. 그 터미널 세션은 묻지 않고 명령을 실행할 수 있습니다. 종료한 뒤 그곳에서 채팅을 다시 여세요."};
inline constexpr i18n::TextEntry T_CURSOR_OPENED_AFTER{
    "This chat was opened in a terminal during the phone turn. That terminal session may run commands without asking: quit it and open the chat there again.",
    "这个对话在手机这一轮进行时在终端中被打开。那个终端会话可能会不经询问就运行命令：请退出它，然后在那里重新打开对话。",
    "このチャットはスマートフォンのターン中にターミナルで開かれました。そのターミナルのセッションは確認せずにコマンドを実行する可能性があります。終了してから、そこでチャットを開き直してください。",
    "이 채팅이 휴대폰 턴 중에 터미널에서 열렸습니다. 그 터미널 세션은 묻지 않고 명령을 실행할 수 있습니다. 종료한 뒤 그곳에서 채팅을 다시 여세요."};
inline constexpr i18n::TextEntry T_CURSOR_CANT_CHECK_DURING{
    "Tovix couldn't check whether a terminal opened this chat during the phone turn, so it stopped the turn. If one did, that terminal session may run commands without asking: quit it and open the chat there again.",
    "Tovix 无法确认手机这一轮进行时是否有终端打开了这个对话，因此停止了这一轮。如果有，那个终端会话可能会不经询问就运行命令：请退出它，然后在那里重新打开对话。",
    "スマートフォンのターン中にターミナルがこのチャットを開いたかを Tovix が確認できなかったため、このターンを停止しました。開いていた場合、そのターミナルのセッションは確認せずにコマンドを実行する可能性があります。終了してから、そこでチャットを開き直してください。",
    "휴대폰 턴 중에 터미널이 이 채팅을 열었는지 Tovix가 확인하지 못해 이번 턴을 멈췄습니다. 열었다면 그 터미널 세션은 묻지 않고 명령을 실행할 수 있습니다. 종료한 뒤 그곳에서 채팅을 다시 여세요."};
inline constexpr i18n::TextEntry T_CURSOR_CANT_CHECK_AFTER{
    "Tovix couldn't check whether a terminal opened this chat during the phone turn. If one did, that terminal session may run commands without asking: quit it and open the chat there again.",
    "Tovix 无法确认手机这一轮进行时是否有终端打开了这个对话。如果有，那个终端会话可能会不经询问就运行命令：请退出它，然后在那里重新打开对话。",
    "スマートフォンのターン中にターミナルがこのチャットを開いたかを Tovix が確認できませんでした。開いていた場合、そのターミナルのセッションは確認せずにコマンドを実行する可能性があります。終了してから、そこでチャットを開き直してください。",
    "휴대폰 턴 중에 터미널이 이 채팅을 열었는지 Tovix가 확인하지 못했습니다. 열었다면 그 터미널 세션은 묻지 않고 명령을 실행할 수 있습니다. 종료한 뒤 그곳에서 채팅을 다시 여세요."};
inline constexpr i18n::TextEntry T_CURSOR_SIGNED_OUT{
    "Cursor isn't signed in on your Mac. Run `cursor-agent login` in Terminal, then try again.",
    "Cursor 没有在你的 Mac 上登录。请在终端中运行 `cursor-agent login`，然后再试一次。",
    "Mac で Cursor にサインインしていません。ターミナルで `cursor-agent login` を実行してから、もう一度お試しください。",
    "Mac에서 Cursor에 로그인되어 있지 않습니다. 터미널에서 `cursor-agent login`을 실행한 뒤 다시 시도하세요."};

// The runner's step for one line of standard output: emits the line's events
// into the turn's sink and may take a stop action. Lines that aren't JSON
// objects with a string "type", and types it doesn't know, are passed over.
// Resumes on the caller's executor.
runtime::Task<void> handle_stream_line(const std::string& line, CursorTurnState& turn);

// A version-4 UUID in its usual text form.
std::string new_cursor_session_id();

// The approval kind of a stream tool-call key; none for the tools that never
// need asking.
std::optional<agents::ToolKind> cursor_tool_call_kind(std::string_view key);
// The tool's name on the phone; none for a call the phone isn't shown.
std::optional<std::string> cursor_tool_label(std::string_view key, const json::Value& args);
// ("completed" or "failed", the output) of a completed call's "result".
std::pair<std::string, std::string> cursor_tool_result_text(const json::Value& result);

enum class VerdictWording { during_turn, after_turn };
// Whether an open-elsewhere check (true, false or why it couldn't tell) stops
// the turn; the verdict is logged.
std::optional<i18n::Text> open_elsewhere_verdict(const std::expected<bool, std::string>& check,
                                                 std::string_view chat_id, VerdictWording wording);

// The not-signed-in text, or the first meaningful line of Cursor's standard
// error (at most 500 characters); none when there is no such line.
std::optional<i18n::Text> cursor_sign_in_error(std::string_view stderr_text);

}  // namespace tovix::cursor
