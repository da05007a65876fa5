#pragma once
// The models, efforts and permission modes a new Claude Code chat may use, as
// Claude Code itself lists them: a short-lived session's "initialize" answer
// and "get_settings".
#include <expected>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "claude/direct.h"
#include "claude/engine.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_NO_MODELS{
    "Claude Code didn't list its models.",
    "Claude Code 没有列出它的模型。",
    "Claude Code がモデルの一覧を返しませんでした。",
    "Claude Code가 모델 목록을 알려 주지 않았습니다."};
// The default effort, and the permission mode "auto".
inline constexpr i18n::TextEntry T_AUTO{"Auto", "自动", "自動", "자동"};
inline constexpr i18n::TextEntry T_RECOMMENDED{"Recommended", "推荐", "おすすめ", "추천"};

inline constexpr i18n::TextEntry T_MODE_DEFAULT_NAME{"Ask first", "先询问", "最初に確認", "먼저 묻기"};
inline constexpr i18n::TextEntry T_MODE_DEFAULT_TEXT{
    "Always ask before making changes",
    "做出更改前总是先询问",
    "変更する前に必ず確認します",
    "변경하기 전에 항상 묻습니다"};
inline constexpr i18n::TextEntry T_MODE_EDITS_NAME{"Accept edits", "接受编辑", "編集を承認", "편집 수락"};
inline constexpr i18n::TextEntry T_MODE_EDITS_TEXT{
    "Automatically accept all file edits",
    "自动接受所有文件编辑",
    "ファイルの編集をすべて自動で承認します",
    "모든 파일 편집을 자동으로 수락합니다"};
inline constexpr i18n::TextEntry T_MODE_PLAN_NAME{"Plan", "计划", "計画", "계획"};
inline constexpr i18n::TextEntry T_MODE_PLAN_TEXT{
    "Create a plan before making changes",
    "做出更改前先制定计划",
    "変更する前に計画を立てます",
    "변경하기 전에 계획을 세웁니다"};
inline constexpr i18n::TextEntry T_MODE_AUTO_TEXT{
    "Claude handles permission decisions",
    "由 Claude 决定权限",
    "権限の判断は Claude が行います",
    "권한 결정은 Claude가 합니다"};
inline constexpr i18n::TextEntry T_MODE_FULL_NAME{"Full access", "完全访问", "フルアクセス", "전체 접근"};
inline constexpr i18n::TextEntry T_MODE_FULL_TEXT{
    "Accepts all permissions",
    "接受所有权限",
    "すべての権限を承認します",
    "모든 권한을 수락합니다"};

// {"models": one entry per model, "modes": the five permission modes}, from
// the model list of "initialize" and the "applied" object of "get_settings"
// (null when it failed). Pure.
json::Value build_chat_options(const std::vector<json::Value>& models, const json::Value& settings);

// Runs a short-lived new-chat session in `folder` (not remembered as a phone
// chat), asks "get_settings" (5 s), closes it and builds the options. Errors:
// the launch's, "Claude Code didn't list its models.".
boost::asio::awaitable<std::expected<json::Value, i18n::Text>> claude_chat_options(ClaudeEngine engine,
                                                                                   std::filesystem::path folder,
                                                                                   DirectLimits limits = {});

}  // namespace tovix::claude
