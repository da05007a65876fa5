#pragma once
// Pieces shared by the drivers of the CLI agents that run one process per phone
// turn and gate it through hooks (the Cursor CLI, the Antigravity CLI): small
// text and JSON functions used when their options, errors and results are read,
// and the note of a chat that a terminal on the Mac holds open.
//
// Their sessions' other TurnDriver answers (not busy on their own, no flags, no
// background tasks, no activity time, no suggestion, no running-turn id, yield
// by closing) are the interface's defaults. No state; any thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/text.h"
#include "json/value.h"

namespace tovix::agents {

inline constexpr i18n::TextEntry T_OPEN_TERMINAL{
    "This chat is open in a terminal on your Mac",
    "这个对话正在你的 Mac 终端中打开",
    "このチャットは Mac のターミナルで開いています",
    "이 채팅은 내 Mac의 터미널에서 열려 있습니다"};
inline constexpr i18n::TextEntry T_CLOSE_TO_CONTINUE{
    "Close it there to continue here.",
    "在那里关闭它，即可在这里继续。",
    "そちらで閉じると、ここで続けられます。",
    "그곳에서 닫으면 여기서 이어갈 수 있습니다."};
inline constexpr i18n::TextEntry T_TWO_SENTENCES{
    "{first}. {second}",
    "{first}。{second}",
    "{first}。{second}",
    "{first}. {second}"};

// The phone's permission questions about a hook-gated tool call, and their answers.
inline constexpr i18n::TextEntry T_RUN_A_COMMAND{"Run a command", "运行命令", "コマンドを実行", "명령 실행"};
inline constexpr i18n::TextEntry T_EDIT_A_FILE{"Edit a file", "编辑文件", "ファイルを編集", "파일 편집"};
inline constexpr i18n::TextEntry T_DELETE_A_FILE{"Delete a file", "删除文件", "ファイルを削除", "파일 삭제"};
inline constexpr i18n::TextEntry T_USE_TOOL{"Use {tool}", "使用 {tool}", "{tool} を使う", "{tool} 사용"};
inline constexpr i18n::TextEntry T_YES{"Yes", "是", "はい", "예"};
inline constexpr i18n::TextEntry T_NO{"No", "否", "いいえ", "아니요"};

// Deny reasons given to the agent (English: they go to the model, not the phone).
inline constexpr std::string_view kSelfTestRefused = "Tovix's self-test refused this.";
inline constexpr std::string_view kDeclinedOnPhone = "Declined on the phone.";

// "{first}. {second}" with the close-it-there hint as the second sentence.
i18n::Text with_close_hint(i18n::Text first);
// The chat is open in a terminal on the Mac; close it there.
i18n::Text chat_open_in_terminal_text();

// The line split at its last " (": the part before it and the part after it
// (closing parenthesis included); none without one.
std::optional<std::pair<std::string, std::string>> split_model_suffix(std::string_view line);
// The value's "error" member when it is a text.
std::optional<std::string> json_error_text(const json::Value& value);
// Writes an agent's hook or plugin file: privately and atomically (parent
// folders created), then reads it back and checks that it is JSON and holds
// exactly `text`. Errors: "{path}: {error}" (write, read or parse), "{path}
// didn't keep what was written". Blocking; any thread.
std::expected<void, std::string> write_verified_file(const std::filesystem::path& path, std::string_view text);

// An agent's version as log lines and the phone's session label show it: the
// first line of what its "--version" printed, through the log's escaper
// (control characters escaped, cut short), since that output is the
// program's own and may hold anything.
std::string version_label(std::string_view version);

// A copy of the text, when there is one.
std::optional<std::string> opt_str_to_owned(std::optional<std::string_view> text);

// One entry of a new chat's mode list: {"value", "name", "description"}.
json::Value mode_entry(std::string_view value, const i18n::TextEntry& name, const i18n::TextEntry& text);

}  // namespace tovix::agents
