#pragma once
// The session's dispatcher: every message the app-server starts itself
// (answers to the daemon's own requests are matched by the transport). Its
// notifications go to codex_handle_notification; its approval requests
// become the phone's permission questions; any other request is refused at
// once with the JSON-RPC error {"code": -32601, "message": "not supported by
// Tovix"}, so Codex never waits on it.
//
// An approval request never waits inside the dispatcher: it is handed to the
// running turn and counted as pending, and a reply task of its own waits for
// the phone's choice and writes the answer. A choice that isn't one of the
// options the question offered, no choice (cancelled, timed out, the turn
// ended) and a question that no turn took are all answered as a refusal:
// "decline", or an empty "permissions" object for a permissions request.
//
//   method                                   title               options (id, kind)
//   item/commandExecution/requestApproval    "Run a command"     accept, acceptForSession, decline
//   item/fileChange/requestApproval          "Edit files"        the same three
//   item/permissions/requestApproval         "Allow more access" allow, deny
//
// When the app-server's output ends, the dispatcher releases the session's
// thread and drops the running send's waiter, so the send ends at once.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/turn_driver.h"
#include "codex/session.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/mpsc.h"
#include "transport/jsonrpc.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_RUN_COMMAND{"Run a command", "运行命令", "コマンドを実行", "명령 실행"};
inline constexpr i18n::TextEntry T_EDIT_FILES{"Edit files", "编辑文件", "ファイルを編集", "파일 편집"};
inline constexpr i18n::TextEntry T_MORE_ACCESS{
    "Allow more access", "允许更多访问权限", "より多くのアクセスを許可", "더 많은 접근 허용"};
inline constexpr i18n::TextEntry T_APPROVE_YES{"Yes", "是", "はい", "예"};
inline constexpr i18n::TextEntry T_APPROVE_FOR_CHAT{
    "Yes, for this chat", "是，本对话内都允许", "はい、このチャットでは常に", "예, 이 채팅에서는 계속"};
inline constexpr i18n::TextEntry T_APPROVE_NO{"No", "否", "いいえ", "아니요"};
inline constexpr i18n::TextEntry T_ALLOW_TURN{
    "Allow for this turn", "本轮允许", "このターンだけ許可", "이번 턴에 허용"};
inline constexpr i18n::TextEntry T_DONT_ALLOW{"Don't allow", "不允许", "許可しない", "허용 안 함"};

// A detail is cut to this many characters.
inline constexpr std::size_t kApprovalDetailLimit = 4000;

// The three approval methods.
bool is_approval_method(std::string_view method);

// The question of an approval request (its reply channel not yet set):
// command text (its login-shell wrapper removed) or reason; a file change's
// recorded paths (`file_change_text`) or reason; a permissions request's reason.
agents::PermissionAsk approval_question(std::string_view method, const json::Value& params,
                                        const std::optional<std::string>& file_change_text);

// The answer's "result" for the choice: {"decision": choice or "decline"}, or
// for permissions {"permissions": the request's when the choice is "allow",
// else {}, "scope": "turn"}. A choice that isn't among `offered` counts as none.
json::Value approval_result(std::string_view method, const std::optional<std::string>& choice,
                            const std::vector<std::string>& offered, const json::Value& permissions);

// The dispatcher task: runs until the app-server's output ends or the session
// is gone.
boost::asio::awaitable<void> codex_approval_request(std::weak_ptr<CodexSession> session,
                                                    runtime::Receiver<transport::Incoming> incoming);

}  // namespace tovix::codex
