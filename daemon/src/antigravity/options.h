#pragma once
// Opening an Antigravity session for the phone, and the new-chat options: the
// models that `agy models` lists with their efforts, the default model and
// effort (from Antigravity's own "model" setting when it names a listed model),
// and the three permission modes. The options are cached for the life of the
// daemon once a run listed a model; a failed run is tried again next time.
//
// Both resume on the caller's executor; the blocking parts (version check,
// environment, `agy models`) run on the blocking pool.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "antigravity/session.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace tovix::antigravity {

inline constexpr i18n::TextEntry T_AGY_NOT_INSTALLED{
    "Antigravity isn't installed on this Mac.",
    "这台 Mac 上没有安装 Antigravity。",
    "この Mac には Antigravity がインストールされていません。",
    "이 Mac에는 Antigravity가 설치되어 있지 않습니다."};
inline constexpr i18n::TextEntry T_AGY_NO_MODELS{
    "Antigravity didn't list its models. Is it signed in?",
    "Antigravity 没有列出它的模型。它登录了吗？",
    "Antigravity がモデルの一覧を返しませんでした。サインインしていますか？",
    "Antigravity가 모델 목록을 알려 주지 않았습니다. 로그인되어 있나요?"};
inline constexpr i18n::TextEntry T_AGY_NO_FORK{
    "Antigravity chats can't be forked.",
    "Antigravity 对话无法复制为新对话。",
    "Antigravity のチャットは複製できません。",
    "Antigravity 채팅은 복제할 수 없습니다."};
inline constexpr i18n::TextEntry T_CANT_FIND_ITSELF{
    "Tovix can't find itself: {error}",
    "Tovix 找不到它自己：{error}",
    "Tovix が自分自身を見つけられません: {error}",
    "Tovix가 자기 자신을 찾을 수 없습니다: {error}"};

// The "models", "defaultModel" and "defaultEffort" of `agy models`'s output and
// the configured model (none: not set). Pure.
json::Value parse_antigravity_models(std::string_view output, const std::optional<std::string>& configured);
// {"value", "name", "description": null} of an effort word, named in the phone's language.
json::Value antigravity_effort_json(std::string_view effort);
// The three mode entries.
json::Value antigravity_mode_choices();

// The options object, or the worded failure.
runtime::Task<std::expected<json::Value, i18n::Text>> antigravity_options();
// Tests only: forgets the cached options.
void forget_antigravity_options_for_tests();

// A session for a new or existing chat in `folder`. A new chat is started in
// the CLI and recorded as the phone's; its self-test runs with its first send,
// where the phone can cancel it.
runtime::Task<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> open_antigravity_session(
    agents::StartMode mode, std::string folder);

}  // namespace tovix::antigravity
