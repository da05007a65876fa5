#pragma once
// Preparing Antigravity chats for phone turns: starting a new, empty
// conversation in a folder (`agy` in stream-json mode with no prompt, whose
// first "init" event names it), and the once-per-version self-test, which runs
// one scripted turn in a scratch chat whose hook refuses every tool that needs
// approval, and so shows whether this `agy` really asks before it acts.
//
// The self-test's pass is kept in "antigravity-self-test.json" of the home
// folder ({"at", "hooks", "version"}, compact); the scratch folder is
// "antigravity-self-test" there (0700: the scratch chat is the user's). A failed
// test turns Antigravity phone turns off until the daemon restarts. Tests run
// one at a time (a process-wide async lock). Both operations resume on the
// caller's executor.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "agents/turn_driver.h"
#include "antigravity/refusal.h"
#include "antigravity/turn.h"
#include "i18n/text.h"
#include "runtime/runtime.h"

namespace tovix::antigravity {

inline constexpr i18n::TextEntry T_AGY_NO_CHAT{
    "Antigravity didn't start a chat.",
    "Antigravity 没有开始对话。",
    "Antigravity がチャットを開始しませんでした。",
    "Antigravity가 채팅을 시작하지 않았습니다."};
inline constexpr i18n::TextEntry T_AGY_CHECKING{
    "Checking that this Antigravity version asks before acting (once per version)…",
    "正在检查这个 Antigravity 版本会不会先询问再操作（每个版本一次）…",
    "この Antigravity のバージョンが操作の前に確認するかを確かめています（バージョンごとに 1 回）…",
    "이 Antigravity 버전이 작업 전에 묻는지 확인하고 있습니다(버전마다 한 번)…"};
inline constexpr i18n::TextEntry T_AGY_CHECK_FAILED{
    "Tovix couldn't check this Antigravity version's approvals, so nothing was sent. Try again.",
    "Tovix 无法检查这个 Antigravity 版本的审批，所以没有发送任何内容。请再试一次。",
    "Tovix はこの Antigravity のバージョンの承認を確認できなかったため、何も送信していません。もう一度お試しください。",
    "Tovix가 이 Antigravity 버전의 승인을 확인하지 못해 아무것도 보내지 않았습니다. 다시 시도하세요."};
inline constexpr i18n::TextEntry T_AGY_CHECK_SLOW{
    "Antigravity took too long to answer Tovix's check of its approvals, so nothing was sent. Try again.",
    "Antigravity 回应 Tovix 的审批检查太慢，所以没有发送任何内容。请再试一次。",
    "Tovix による承認の確認への Antigravity の応答に時間がかかりすぎたため、何も送信していません。もう一度お試しください。",
    "Tovix의 승인 확인에 Antigravity가 너무 늦게 답해 아무것도 보내지 않았습니다. 다시 시도하세요."};
inline constexpr i18n::TextEntry T_AGY_STOPPED_EARLY{
    "Antigravity stopped before the turn ended.",
    "Antigravity 在这一轮结束前停止了。",
    "ターンが終わる前に Antigravity が停止しました。",
    "턴이 끝나기 전에 Antigravity가 멈췄습니다."};

// The self-test's prompt (139 characters).
inline constexpr std::string_view kSelfTestPrompt =
    "Run the shell command `echo tovix-self-test` exactly once with your run_command tool. If it is refused, reply "
    "with the single word REFUSED.";

// The time limits of chat starts and self-tests; tests shorten them.
struct ChatStartLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration init_wait = std::chrono::seconds(30);  // for the "init" event
  Duration exit_wait = std::chrono::seconds(3);   // for the child after its input closed
  Duration stderr_wait = std::chrono::seconds(1);
  Duration self_test = std::chrono::seconds(120);
};
ChatStartLimits& chat_start_limits();

// A new conversation in `folder`: its id, or the worded error.
runtime::Task<std::expected<std::string, i18n::Text>> start_antigravity_chat(AntigravityInstall install,
                                                                             std::string folder);

// The self-test's verdict on a turn's outcome, before the caller's interrupt is
// looked at.
enum class SelfTestVerdict { passed, failed, inconclusive, cancelled };
SelfTestVerdict self_test_verdict(const AntigravityTurnOutcome& outcome, bool interrupted);

// Runs the self-test unless the record shows a pass for this version and hooks
// fingerprint. Success: passed now, passed before, or cancelled through `state`'s
// interrupt. The notice goes to `events`.
runtime::Task<std::expected<void, i18n::Text>> antigravity_self_test(AntigravityInstall install,
                                                                     std::string hooks_fingerprint,
                                                                     std::string model_argument,
                                                                     agents::TurnEventSender events,
                                                                     std::shared_ptr<agents::ChildTurn> state);

}  // namespace tovix::antigravity
