#pragma once
// Passing a phone message into a Claude chat that the desktop app holds open.
//
// The daemon never runs claude on such a chat itself. It starts a throw-away
// `claude -p` whose only tool is SendMessage, has the model call it once with
// placeholders, and rewrites that call through a PreToolUse hook: the hook
// hands Claude Code, exactly once, a prepared answer from a private file that
// allows the call and puts in the holding session's messaging socket and the
// phone's exact words. The run's stream-json output then tells whether the
// receiving session accepted and held the message.
//
// The answer file lives in a fresh 0700 folder (mkdtemp) as a 0600 file; the
// hook moves it aside when it prints it, so a second call finds nothing and is
// refused. The folder goes when the run ends, whatever the outcome. Each run
// has its own id, folder and child and runs on the caller's task; the child is
// killed with its process group and reaped before the run answers.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "claude/engine.h"
#include "claude/relayed.h"
#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"
#include "platform/io_error.h"
#include "runtime/runtime.h"
#include "transport/child_io.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_CHAT_NOT_OPEN_ANYMORE{
    "The chat isn't open on your Mac anymore.",
    "这个对话已不在你的 Mac 上打开。",
    "このチャットはもう Mac で開かれていません。",
    "이 채팅은 더 이상 Mac에서 열려 있지 않습니다."};
inline constexpr i18n::TextEntry T_RELAY_NO_SEND_TOOL{
    "This Claude Code can't pass messages to other chats. Update the Claude app on your Mac.",
    "这个版本的 Claude Code 无法把消息转给其他对话。请更新你 Mac 上的 Claude App。",
    "この Claude Code は他のチャットにメッセージを渡せません。Mac の Claude アプリをアップデートしてください。",
    "이 Claude Code는 다른 채팅에 메시지를 전달할 수 없습니다. Mac의 Claude 앱을 업데이트하세요."};
inline constexpr i18n::TextEntry T_RELAY_NOT_EXACT{
    "Tovix couldn't make sure the chat gets your exact words.",
    "Tovix 无法确保对话收到的是你的原话。",
    "Tovix は、チャットにあなたの言葉がそのまま届くことを確認できませんでした。",
    "Tovix가 채팅에 입력한 내용이 그대로 전달되는지 확인하지 못했습니다."};
inline constexpr i18n::TextEntry T_RELAY_NOT_TAKEN{
    "The chat on your Mac didn't take the message.",
    "你 Mac 上的对话没有接收这条消息。",
    "Mac のチャットはメッセージを受け取りませんでした。",
    "Mac의 채팅이 메시지를 받지 않았습니다."};
// {error}: a literal text.
inline constexpr i18n::TextEntry T_RELAY_FAILED{
    "Couldn't pass the message to the chat on your Mac: {error}",
    "无法把消息转给你 Mac 上的对话：{error}",
    "Mac のチャットにメッセージを渡せませんでした: {error}",
    "Mac의 채팅에 메시지를 전달하지 못했습니다: {error}"};
inline constexpr i18n::TextEntry T_RELAY_TOO_SLOW{
    "Your Mac took too long to pass the message on.",
    "你的 Mac 转发这条消息用时太长。",
    "Mac がメッセージを渡すのに時間がかかりすぎました。",
    "Mac이 메시지를 전달하는 데 너무 오래 걸렸습니다."};

inline constexpr std::string_view kRelaySystemPrompt =
    "You pass one message on. Call the SendMessage tool once with the arguments the user gives, then reply \"done\".";
inline constexpr std::string_view kUnusableTempFolder = "Unusable temporary folder";

struct RelayLimits {
  std::chrono::steady_clock::duration overall = std::chrono::seconds(45);  // from the start of reading
  std::chrono::steady_clock::duration quiet = std::chrono::milliseconds(1500);  // between lines once accepted
};

// What went wrong, as the run's output shows it.
struct RelayError {
  enum class Kind { no_send_message_tool, not_exact_words, not_taken, failed, send_message_not_called } kind;
  std::string text;  // for `failed`
  bool operator==(const RelayError&) const = default;
};

// One output line's meaning.
struct RelayStep {
  enum class Kind { nothing, accepted, held, finished, error } kind = Kind::nothing;
  std::string message_id;  // accepted
  RelayError error{};      // error
  bool operator==(const RelayStep&) const = default;
};

struct RelayParseState {
  std::string relay_id;
  std::optional<std::string> tool_use_id;  // of the SendMessage call
  bool delivered = false;
};

// 12 secure random bytes as 24 lowercase hex characters.
std::string new_relay_id();
// A new 0700 folder "tovix-relay-{id}-XXXXXX" in the temporary folder, holding
// an empty 0600 "answer.json" (created new); the folder is removed again when
// the file can't be made.
std::expected<std::filesystem::path, platform::IoError> create_relay_answer_file(std::string_view id);
// The hook's answer: allow, with the real recipient and kRelayPrefix + text.
json::Value pre_tool_use_answer(std::string_view socket_path, std::string_view text, std::string_view id);
// The "--settings" text with the take-once hook for the answer file; fails with
// "Unusable temporary folder" for a path that isn't UTF-8 or holds a "'".
std::expected<std::string, i18n::Text> relay_take_once_command(const std::filesystem::path& answer_file);

// A tool result's "content" as text.
std::string tool_result_text(const json::Value& content);
RelayStep parse_relay_output(RelayParseState& state, const json::Value& line);

i18n::Text relay_error_text(const RelayError& error);
i18n::Text relay_failure_text(std::string_view error);

// Reads the run's output until the message is held, the output ends, an error
// shows, or (once accepted) `quiet` passes without a line. Sends the notes.
runtime::Task<std::expected<void, i18n::Text>> read_relay_output(transport::LineReader& lines, RelayParseState& state,
                                                                 std::optional<std::string>& accepted_id,
                                                                 agents::RelayNoteSender& notes,
                                                                 std::chrono::steady_clock::duration quiet);

// The whole run for the chat, with the engine's program. Drops `notes` when done.
runtime::Task<std::expected<void, i18n::Text>> relay_message_to_desktop_chat(ClaudeEngine engine,
                                                                           model::ChatSummary chat, std::string text,
                                                                           agents::RelayNoteSender notes,
                                                                           RelayLimits limits = {});

}  // namespace tovix::claude
