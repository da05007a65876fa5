#pragma once
// What every `agy` run of a session shares: the record of the installed CLI,
// the process-wide state that turns Antigravity phone turns off once a turn
// broke the approval rules (kept until the daemon exits), the wording of
// `agy`'s error output for the phone, and the "--model" argument.
//
// The refusal state sits behind its own mutex; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/commands.h"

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

inline constexpr i18n::TextEntry T_AGY_NOT_SIGNED_IN{
    "Antigravity isn't signed in on your Mac. Run `agy` in Terminal to sign in, then try again.",
    "你的 Mac 上的 Antigravity 还没有登录。请在终端中运行 `agy` 登录，然后重试。",
    "Mac の Antigravity はサインインしていません。ターミナルで `agy` を実行してサインインしてから、もう一度お試しください。",
    "Mac의 Antigravity가 로그인되어 있지 않습니다. 터미널에서 `agy`를 실행해 로그인한 뒤 다시 시도하세요."};

// What an opened session knows about the installed CLI; every `agy` run of the
// session takes it.
struct AntigravityInstall {
  std::filesystem::path agy_path;
  std::string version;           // empty when the version check told nothing
  agents::EnvPairs environment;  // set on every child, in order
  std::filesystem::path program_path;  // the daemon's own executable, canonical: the hook command runs it
};

// None while phone turns are on.
std::optional<agents::TurnsOff> current_antigravity_refusal();
i18n::Text refusal_text(agents::TurnsOff reason);
// Turns every Antigravity phone turn off until the daemon exits: logs it, forgets
// the self-test's pass ("antigravity-self-test.json") and kills every `agy` group
// the daemon runs, other sessions' turns included. Blocks briefly on the file.
void set_antigravity_refusal(agents::TurnsOff reason);
// Tests only: phone turns on again.
void clear_antigravity_refusal_for_tests();

// "{model}-{effort}", or the model alone without an effort or with "default".
std::string model_argument(std::string_view model, const std::optional<std::string>& effort);

// The phone's wording of `agy`'s error output (its last non-blank line decides,
// but a mention of GEMINI_API_KEY anywhere wins and marks the cached login
// environment stale); none when the output has no non-blank line.
std::optional<i18n::Text> antigravity_error_text(std::string_view output);
// None for none; else antigravity_error_text, or the text itself.
std::optional<i18n::Text> word_optional_error(const std::optional<std::string>& text);

}  // namespace tovix::antigravity
