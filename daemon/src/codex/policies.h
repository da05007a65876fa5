#pragma once
// The phone's permission modes for Codex and the approval and sandbox policies
// that Codex runs a turn with:
//
//   phone mode     approvalPolicy   sandboxPolicy
//   "ask"          "untrusted"      {"type": "workspaceWrite"}
//   "auto"         "on-request"     {"type": "workspaceWrite"}
//   "read-only"    "on-request"     {"type": "readOnly"}
//   "full-access"  "never"          {"type": "dangerFullAccess"}
//
// Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "i18n/text.h"
#include "json/value.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_MODE_ASK_NAME{"Ask first", "先询问", "最初に確認", "먼저 묻기"};
inline constexpr i18n::TextEntry T_MODE_ASK_TEXT{
    "Ask before edits and commands",
    "修改文件和运行命令前先询问",
    "編集やコマンドの前に確認します",
    "편집과 명령 전에 묻습니다"};
inline constexpr i18n::TextEntry T_MODE_AUTO_NAME{"Auto", "自动", "自動", "자동"};
inline constexpr i18n::TextEntry T_MODE_AUTO_TEXT{
    "Edit and run commands in the project; ask before the rest",
    "在项目内直接修改和运行命令；其他操作先询问",
    "プロジェクト内では編集とコマンドを実行し、それ以外は確認します",
    "프로젝트 안에서는 편집하고 명령을 실행하며, 나머지는 묻습니다"};
inline constexpr i18n::TextEntry T_MODE_READ_ONLY_NAME{"Read only", "只读", "読み取りのみ", "읽기 전용"};
inline constexpr i18n::TextEntry T_MODE_READ_ONLY_TEXT{
    "Read files; ask before any change",
    "读取文件；任何修改前先询问",
    "ファイルを読みます。変更の前には必ず確認します",
    "파일을 읽고, 변경 전에는 항상 묻습니다"};
inline constexpr i18n::TextEntry T_MODE_FULL_NAME{"Full access", "完全访问", "フルアクセス", "전체 액세스"};
inline constexpr i18n::TextEntry T_MODE_FULL_TEXT{
    "Never ask; full disk and network access",
    "从不询问；可访问整个磁盘和网络",
    "確認しません。ディスク全体とネットワークにアクセスします",
    "묻지 않으며, 디스크 전체와 네트워크에 접근합니다"};

struct CodexPolicies {
  std::string approval;  // "approvalPolicy"
  json::Value sandbox;   // "sandboxPolicy": {"type": ...}
};

// The policies of a phone mode; none for any other text.
std::optional<CodexPolicies> codex_permission_policies(std::string_view mode);

// The phone mode of a thread's policies: the sandbox's "type" (or the sandbox
// itself when it is a text), with "read-only", "workspace-write" and
// "danger-full-access" read as their camel-case forms, and a text approval;
// the first mode of the table whose pair matches, else none.
std::optional<std::string> codex_mode_of_policies(const json::Value& approval, const json::Value& sandbox);

// The modes a new chat offers, in the table's order:
// [{"description", "name", "value"}] with the texts in their JSON form.
json::Value codex_mode_choices();

}  // namespace tovix::codex
