#pragma once
// Why Cursor phone turns are off, once a turn broke the approval rules; kept
// until the daemon exits.
//
// Set by the first turn (or self-test) that found the hooks not obeyed; never
// cleared. Any thread.
#include <optional>

#include "agents/status.h"
#include "i18n/text.h"

namespace tovix::cursor {

inline constexpr i18n::TextEntry T_CURSOR_RAN_UNASKED{
    "Cursor ran an action without asking Tovix, so Tovix stopped the turn and won't send Cursor messages until it restarts. Update Tovix, or continue in the terminal.",
    "Cursor 未经 Tovix 询问就执行了操作，因此 Tovix 停止了这一轮，并且在重启前不会再给 Cursor 发送消息。请更新 Tovix，或在终端中继续。",
    "Cursor が Tovix に確認せずに操作を実行したため、Tovix はこのターンを停止し、再起動するまで Cursor にメッセージを送りません。Tovix を更新するか、ターミナルで続けてください。",
    "Cursor가 Tovix에 묻지 않고 작업을 실행해서 Tovix가 이번 턴을 멈췄고, 다시 시작할 때까지 Cursor에 메시지를 보내지 않습니다. Tovix를 업데이트하거나 터미널에서 계속하세요."};
inline constexpr i18n::TextEntry T_CURSOR_HOOKS_NOT_LOADED{
    "Cursor didn't load Tovix's approval hooks, so nothing was sent. This Cursor version may not work with Tovix yet: update Tovix, or continue in the terminal.",
    "Cursor 没有加载 Tovix 的批准钩子，因此没有发送任何内容。这个版本的 Cursor 可能还不能配合 Tovix 使用：请更新 Tovix，或在终端中继续。",
    "Cursor が Tovix の承認フックを読み込まなかったため、何も送信されませんでした。この Cursor のバージョンはまだ Tovix で使えない可能性があります。Tovix を更新するか、ターミナルで続けてください。",
    "Cursor가 Tovix의 승인 훅을 불러오지 않아 아무것도 보내지 않았습니다. 이 Cursor 버전은 아직 Tovix와 함께 쓸 수 없을 수 있습니다. Tovix를 업데이트하거나 터미널에서 계속하세요."};

// None while phone turns are on.
std::optional<agents::TurnsOff> cursor_phone_turns_block();
// Turns Cursor phone turns off for `problem` (a later call replaces the reason),
// logs it to standard error and deletes the self-test record, so that the first
// send after a restart runs the self-test again.
void turn_off_cursor_phone_turns(agents::TurnsOff problem);
// Tests only: phone turns on again.
void clear_cursor_phone_turns_for_tests();
i18n::Text block_text(agents::TurnsOff reason);

}  // namespace tovix::cursor
