#pragma once
// Two look-ups of one place in a transcript, searching back from its end: the
// images of one message (the phone's list carries only image counts), and where
// a fork of a still running chat must start (just before the prompt that opened
// the running turn). Both block (file reads) and keep no state; any thread of
// the blocking pool.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "i18n/text.h"

namespace tovix::claude {

using agents::T_MESSAGE_GONE;
// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_FORK_FIRST_TURN{
    "{agent} is still on this chat's first turn, so there's nothing to fork yet. Try again when it's done.",
    "{agent} 仍在进行这个对话的第一轮，还没有可以分叉的内容。请在完成后再试。",
    "{agent} はまだこのチャットの最初のターンを実行中なので、分岐できるものがありません。終わってからもう一度お試しください。",
    "{agent}이(가) 아직 이 채팅의 첫 번째 턴을 진행 중이라 분기할 내용이 없습니다. 끝난 후 다시 시도하세요."};
inline constexpr i18n::TextEntry T_FORK_TURN_START{
    "Can't tell where {agent}'s running turn starts in this chat. Try again when it's done.",
    "无法确定 {agent} 正在进行的这一轮在对话中从哪里开始。请在完成后再试。",
    "このチャットで {agent} の実行中のターンがどこから始まるか分かりません。終わってからもう一度お試しください。",
    "이 채팅에서 {agent}의 진행 중인 턴이 어디서 시작되는지 알 수 없습니다. 끝난 후 다시 시도하세요."};

// (media type, base64 data).
using MessageImage = std::pair<std::string, std::string>;

// The images of the message with this id ("{uuid}:{block}"): a prompt's images,
// or the images of the result of the tool call that the block names. The error
// is the I/O error's text, or T_MESSAGE_GONE when the message (or its tool
// result) isn't there.
std::expected<std::vector<MessageImage>, i18n::Text> find_transcript_message(const std::filesystem::path& path,
                                                                           std::string_view message_id);

// Where a fork before the running turn resumes: that turn's prompt entry.
struct ForkPoint {
  std::string uuid;
  std::string parent_uuid;
  bool operator==(const ForkPoint&) const = default;
};

enum class ForkPointError {
  NotRunning,     // the last turn has ended: fork the whole chat
  FirstTurn,      // the running turn is the chat's first
  StartNotFound,  // no start found, the file unreadable, or more than 64 MiB to read
};

std::expected<ForkPoint, ForkPointError> running_turn_fork_point(const std::filesystem::path& path);

}  // namespace tovix::claude
