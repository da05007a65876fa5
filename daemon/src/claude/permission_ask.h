#pragma once
// Claude Code's permission questions ("can_use_tool" control requests) as
// questions for the phone, and the one answer each gets back.
//
// A question goes to the running phone turn as a TurnEvent::Permission; one
// task per question waits for the phone's choice and writes exactly one
// "control_response" for it. Claude Code never waits on the phone: a question
// that can't reach a current phone turn, or that is cancelled, times out or
// names an unknown option, is denied with "No answer from the phone.".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/direct.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_ASK_YES{"Yes", "是", "はい", "예"};
inline constexpr i18n::TextEntry T_ASK_NO{"No", "否", "いいえ", "아니요"};
inline constexpr i18n::TextEntry T_ASK_ALWAYS_SESSION{
    "Yes, and don't ask again this session",
    "是，本次会话中不再询问",
    "はい、このセッションでは今後確認しない",
    "예, 이 세션에서는 다시 묻지 않기"};
// {what}: the rule (between backticks) or the tool's name.
inline constexpr i18n::TextEntry T_ASK_ALWAYS_FOR{
    "Yes, and don't ask again for {what}",
    "是，{what} 不再询问",
    "はい、{what} については今後確認しない",
    "예, {what}에 대해서는 다시 묻지 않기"};
inline constexpr i18n::TextEntry T_ASK_THIS_TOOL{"this tool", "此工具", "このツール", "이 도구"};
inline constexpr i18n::TextEntry T_PLAN_READY{
    "Claude's plan is ready",
    "Claude 的计划已就绪",
    "Claude の計画ができました",
    "Claude의 계획이 준비되었습니다"};
inline constexpr i18n::TextEntry T_PLAN_ACCEPT_EDITS{
    "Yes, and accept edits",
    "是，并接受编辑",
    "はい、編集も承認する",
    "예, 편집도 수락하기"};
inline constexpr i18n::TextEntry T_PLAN_ASK_EDITS{
    "Yes, ask before edits",
    "是，编辑前询问",
    "はい、編集の前に確認する",
    "예, 편집 전에 묻기"};
inline constexpr i18n::TextEntry T_PLAN_KEEP_PLANNING{
    "No, keep planning",
    "否，继续规划",
    "いいえ、計画を続ける",
    "아니요, 계속 계획하기"};

// What Claude Code is told with a refusal (English only: it reads them).
inline constexpr std::string_view kDeniedFromPhone = "The user said no from their phone.";
inline constexpr std::string_view kKeepPlanning = "The user wants to keep planning.";
inline constexpr std::string_view kNoAnswerFromPhone = "No answer from the phone.";

// One answer the phone may give.
struct PermissionOption {
  std::string id;    // what the phone sends back to choose it
  std::string kind;  // "allow_once", "allow_always" or "reject_once"
  i18n::Text label;
  json::Value answer;  // the "response" written to Claude Code for it
};

struct PermissionQuestion {
  i18n::Text title;
  std::string detail;  // at most 4,000 characters
  std::vector<PermissionOption> options;
};

// The question of a "can_use_tool" request object: the plan question for
// "ExitPlanMode", else allow / always (only with permission suggestions) /
// reject. Malformed requests still get one ("Tool", empty detail, null input).
PermissionQuestion permission_question(const json::Value& request);

// {"behavior": "allow", "updatedInput": input (null when absent)}, with
// "updatedPermissions" when given.
json::Value allow_answer(const json::Value* input, std::optional<json::Value> updated_permissions);
// {"behavior": "deny", "message": message}.
json::Value deny_answer(std::string_view message);
// [{"destination": "session", "mode": mode, "type": "setMode"}].
json::Value set_mode_update(std::string_view mode);

// Builds the question, offers it to the current phone turn and starts the task
// that answers it; returns at once, so the output reader goes on meanwhile.
void ask_phone_permission(const DirectSessionHandle& session, json::Value request_id, const json::Value& request);

// The answering task: the chosen option's answer, or the no-answer refusal at
// once when the question wasn't delivered; then one reply line.
runtime::Task<void> answer_permission_request(std::vector<PermissionOption> options, json::Value request_id,
                                              DirectSessionHandle session,
                                              runtime::OneshotReceiver<std::optional<std::string>> reply,
                                              bool delivered);

}  // namespace tovix::claude
