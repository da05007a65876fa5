/*
 * Holds the texts the turn engine shows when it refuses a phone action, each given in four
 * languages in one fixed order, starting with English. Three functions fill an agent's name into
 * their entries, and one decides whether a chat may be continued now. Entries with a "{agent}" or
 * "{app}" slot must go through i18n::Text with that key so that every language gets the name;
 * entries without a slot are used as they stand.
 */
#pragma once
// The turn engine's refusals of a phone action on a chat, in four languages.
// "{agent}" is the agent's display name, "{app}" its app's name.
#include <optional>

#include "agents/agent.h"
#include "model/model.h"
#include "i18n/text.h"
#include "lib/phone_error.h"

namespace tovix::hub {

// busy_text fills the slot with the agent's display name.
inline constexpr i18n::TextEntry T_BUSY{
    "{agent} is working in this chat. Try again when it's done.",
    "{agent} 正在这个对话中工作。等它完成后再试。",
    "{agent} がこのチャットで作業中です。終わってからもう一度お試しください。",
    "{agent}이(가) 이 채팅에서 작업 중입니다. 끝난 후 다시 시도하세요."};
// For a fork asked while the chat's first turn is still running; fork_first_turn_text fills the
// name.
inline constexpr i18n::TextEntry T_FORK_FIRST_TURN{
    "{agent} is still on this chat's first turn, so there's nothing to fork yet. Try again when it's done.",
    "{agent} 还在这个对话的第一轮，暂时没有可以复制的内容。等它完成后再试。",
    "{agent} はまだこのチャットの最初のターンの途中なので、複製できるものがありません。終わってからもう一度お試しください。",
    "{agent}이(가) 아직 이 채팅의 첫 번째 턴을 진행 중이라 복제할 내용이 없습니다. 끝난 후 다시 시도하세요."};
// For a fork while a later turn runs whose start can't be found; fork_turn_start_text fills the
// name.
inline constexpr i18n::TextEntry T_FORK_TURN_START{
    "Can't tell where {agent}'s running turn starts in this chat. Try again when it's done.",
    "无法确定 {agent} 正在运行的这一轮在这个对话中从哪里开始。等它完成后再试。",
    "このチャットで {agent} の実行中のターンがどこから始まるか判断できません。終わってからもう一度お試しください。",
    "이 채팅에서 {agent}의 진행 중인 턴이 어디서 시작되는지 알 수 없습니다. 끝난 후 다시 시도하세요."};
// Has no slot: continue_refusal uses it as it stands when a chat lies in two agents' folders.
inline constexpr i18n::TextEntry T_TWO_AGENTS{
    "This chat is in the folders of two agents on your Mac, so Tovix can't tell which one to continue. Continue it on your Mac.",
    "这个对话位于你 Mac 上两个代理的文件夹中，Tovix 无法判断该用哪一个继续。请在 Mac 上继续。",
    "このチャットは Mac 上の 2 つのエージェントのフォルダにあるため、Tovix はどちらで続けるか判断できません。Mac で続けてください。",
    "이 채팅은 Mac에 있는 두 에이전트의 폴더에 있어서 Tovix가 어느 쪽으로 이어갈지 알 수 없습니다. Mac에서 이어가세요."};
// continue_refusal fills "{app}" with the app text of the chat's agent.
inline constexpr i18n::TextEntry T_APP_MAY_BE_USING{
    "Tovix can't tell right now whether {app} on your Mac is using this chat. Try again in a moment.",
    "Tovix 暂时无法确定你 Mac 上的 {app} 是否正在使用这个对话。请稍后再试。",
    "Mac の {app} がこのチャットを使用中かどうか、Tovix は今は判断できません。しばらくしてからもう一度お試しください。",
    "Tovix가 지금은 Mac의 {app}이(가) 이 채팅을 사용 중인지 알 수 없습니다. 잠시 후 다시 시도하세요."};

inline constexpr i18n::TextEntry T_CHAT_GONE{
    "This chat doesn't exist on the Mac anymore.",
    "这个对话在 Mac 上已不存在。",
    "このチャットはもう Mac にありません。",
    "이 채팅은 더 이상 Mac에 없습니다."};
// Like T_BUSY it carries an "{agent}" slot, and its user must supply that key.
inline constexpr i18n::TextEntry T_ALREADY_WORKING{
    "{agent} is already working on a message in this chat.",
    "{agent} 已经在处理这个对话中的一条消息。",
    "{agent} はこのチャットですでにメッセージを処理中です。",
    "{agent}이(가) 이 채팅에서 이미 메시지를 처리하고 있습니다."};
// {agent}: the agent id the phone named.
inline constexpr i18n::TextEntry T_AGENT_GONE{
    "This Mac doesn't know the agent {agent}.",
    "这台 Mac 不认识智能体 {agent}。",
    "この Mac はエージェント {agent} を認識できません。",
    "이 Mac은 에이전트 {agent}을(를) 알지 못합니다."};
inline constexpr i18n::TextEntry T_FOLDER_NOT_LISTED{
    "This folder isn't on the Mac's list.",
    "这个文件夹不在 Mac 的列表中。",
    "このフォルダは Mac のリストにありません。",
    "이 폴더는 Mac의 목록에 없습니다."};
inline constexpr i18n::TextEntry T_NO_PHOTOS_TO_HOLDER{
    "Photos can't go to a chat that's open on your Mac. Send text only, or fork the chat.",
    "照片无法发送到在你的 Mac 上打开的对话。请只发送文字，或复制这个对话。",
    "Mac で開いているチャットには写真を送れません。テキストだけを送るか、チャットを複製してください。",
    "Mac에서 열려 있는 채팅에는 사진을 보낼 수 없습니다. 텍스트만 보내거나 채팅을 복제하세요."};

// Each returns its entry with "{agent}" set to agent.name(), the same name in every language.
i18n::Text busy_text(const agents::Agent& agent);
i18n::Text fork_first_turn_text(const agents::Agent& agent);
i18n::Text fork_turn_start_text(const agents::Agent& agent);
// Why the phone may not continue this chat now (code "busy"): it lies in the
// folders of two agents, or its agent's app may be using it; none otherwise.
std::optional<core::PhoneError> continue_refusal(const model::ChatSummary& chat);

}  // namespace tovix::hub
