#pragma once
// The one-shot methods about chats, projects, folders and agents' options. Each
// checks its arguments first, then asks the chat index, the turn engine or the
// agent; a refusal of theirs is answered unchanged.
#include "lib/args.h"
#include "p2p/dispatch.h"

namespace tovix::p2p {

inline constexpr i18n::TextEntry T_NO_LONGER_WAITING{
    "This request is no longer waiting.",
    "这个请求已不在等待中。",
    "このリクエストはもう待機していません。",
    "이 요청은 더 이상 대기 중이 아닙니다."};
inline constexpr i18n::TextEntry T_ALREADY_ANSWERED{
    "This request was already answered.",
    "这个请求已经回复过了。",
    "このリクエストにはすでに回答済みです。",
    "이 요청에는 이미 응답했습니다."};
inline constexpr i18n::TextEntry T_NOTHING_RUNNING{
    "Nothing is running in this chat.",
    "这个对话中没有正在运行的内容。",
    "このチャットでは何も実行されていません。",
    "이 채팅에서 실행 중인 작업이 없습니다."};
// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_DIDNT_STOP{
    "{agent} didn't stop in time.",
    "{agent} 没有及时停止。",
    "{agent} が時間内に停止しませんでした。",
    "{agent}이(가) 제때 멈추지 않았습니다."};
inline constexpr i18n::TextEntry T_TITLE_EMPTY{
    "The title is empty.",
    "标题为空。",
    "タイトルが空です。",
    "제목이 비어 있습니다."};
inline constexpr i18n::TextEntry T_STILL_READING{
    "The Mac is still reading your chats. Try again in a moment.",
    "Mac 仍在读取你的对话。请稍后再试。",
    "Mac はまだチャットを読み込んでいます。しばらくしてからもう一度お試しください。",
    "Mac이 아직 채팅을 읽고 있습니다. 잠시 후 다시 시도하세요."};

runtime::Task<Outcome> get_messages(const core::Args& args);
runtime::Task<Outcome> get_images(const core::Args& args);
runtime::Task<Outcome> get_diff(const core::Args& args);
runtime::Task<Outcome> permission_reply(const core::Args& args);
runtime::Task<Outcome> cancel_turn(const core::Args& args);
runtime::Task<Outcome> takeover(const core::Args& args);
runtime::Task<Outcome> rename_chat(const core::Args& args);
runtime::Task<Outcome> archive_chat(const core::Args& args);
runtime::Task<Outcome> unarchive_chat(const core::Args& args);
runtime::Task<Outcome> archive_project(const core::Args& args);
runtime::Task<Outcome> unarchive_project(const core::Args& args);
runtime::Task<Outcome> open_in_app(const core::Args& args);
runtime::Task<Outcome> list_projects(const core::Args& args);
runtime::Task<Outcome> list_folders(const core::Args& args);
runtime::Task<Outcome> create_folder(const core::Args& args);
runtime::Task<Outcome> get_options(const core::Args& args);
runtime::Task<Outcome> get_usage(const core::Args& args);
runtime::Task<Outcome> fork_session(const core::Args& args);

}  // namespace tovix::p2p
