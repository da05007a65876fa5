#pragma once
// Whether Antigravity phone turns are off after a turn broke the approval
// rules; kept until the daemon exits.
//
// This build runs no Antigravity turn, so nothing ever turns them off.
#include <optional>

#include "agents/status.h"
#include "i18n/text.h"

namespace tovix::antigravity {

inline constexpr i18n::TextEntry T_AGY_RAN_UNASKED{
    "Antigravity ran an action without asking Tovix, so Tovix stopped the turn and won't send Antigravity messages until it restarts. Update Tovix, or continue in the terminal.",
    "Antigravity 未经 Tovix 询问就执行了操作，因此 Tovix 停止了这一轮，并且在重启前不会再给 Antigravity 发送消息。请更新 Tovix，或在终端中继续。",
    "Antigravity が Tovix に確認せずに操作を実行したため、Tovix はこのターンを停止し、再起動するまで Antigravity にメッセージを送りません。Tovix を更新するか、ターミナルで続けてください。",
    "Antigravity가 Tovix에 묻지 않고 작업을 실행해서 Tovix가 이번 턴을 멈췄고, 다시 시작할 때까지 Antigravity에 메시지를 보내지 않습니다. Tovix를 업데이트하거나 터미널에서 계속하세요."};
inline constexpr i18n::TextEntry T_AGY_HOOKS_NOT_LOADED{
    "Antigravity didn't load Tovix's approval hooks, so Tovix stopped. This Antigravity version may not work with Tovix yet: update Tovix, or continue in the terminal.",
    "Antigravity 没有加载 Tovix 的批准钩子，因此 Tovix 已停止。这个版本的 Antigravity 可能还不能配合 Tovix 使用：请更新 Tovix，或在终端中继续。",
    "Antigravity が Tovix の承認フックを読み込まなかったため、Tovix は停止しました。この Antigravity のバージョンはまだ Tovix で使えない可能性があります。Tovix を更新するか、ターミナルで続けてください。",
    "Antigravity가 Tovix의 승인 훅을 불러오지 않아 Tovix가 멈췄습니다. 이 Antigravity 버전은 아직 Tovix와 함께 쓸 수 없을 수 있습니다. Tovix를 업데이트하거나 터미널에서 계속하세요."};

// None while phone turns are on.
std::optional<agents::TurnsOff> current_antigravity_refusal();
i18n::Text refusal_text(agents::TurnsOff reason);

}  // namespace tovix::antigravity
