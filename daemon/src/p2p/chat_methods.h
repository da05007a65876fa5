/*
 * Declares the one-shot request handlers for chats, projects, folders and agents' options, each a
 * coroutine task that takes parsed arguments and ends in an Outcome, together with the refusal
 * texts those handlers can answer with. Each text entry holds one message in English, Chinese,
 * Japanese and Korean, in that order, and entries containing {agent} carry a placeholder for the
 * name.
 */
#pragma once
// The one-shot methods about chats, projects, folders and agents' options. Each
// checks its arguments first, then asks the chat index, the turn engine or the
// agent; a refusal of theirs is answered unchanged.
#include "lib/args.h"
#include "p2p/dispatch.h"

namespace tovix::p2p {

// The refusal sent when a reply arrives for a request that is no longer pending.
inline constexpr i18n::TextEntry T_NO_LONGER_WAITING{
    "This request is no longer waiting.",
    "这个请求已不在等待中。",
    "このリクエストはもう待機していません。",
    "이 요청은 더 이상 대기 중이 아닙니다."};
// The refusal sent when a request receives a second answer.
inline constexpr i18n::TextEntry T_ALREADY_ANSWERED{
    "This request was already answered.",
    "这个请求已经回复过了。",
    "このリクエストにはすでに回答済みです。",
    "이 요청에는 이미 응답했습니다."};
// The refusal sent when an answer is not among the choices the request offered.
inline constexpr i18n::TextEntry T_NOT_OFFERED{
    "This answer isn't one of the request's choices.",
    "这个回答不是该请求提供的选项之一。",
    "この回答はリクエストの選択肢にありません。",
    "이 답변은 요청의 선택지에 없습니다."};
// The refusal sent for a cancel when the chat has no turn in progress.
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
// The refusal sent for a rename whose title is empty.
inline constexpr i18n::TextEntry T_TITLE_EMPTY{
    "The title is empty.",
    "标题为空。",
    "タイトルが空です。",
    "제목이 비어 있습니다."};
// The refusal sent while the chats are still being loaded; the phone may simply retry later.
inline constexpr i18n::TextEntry T_STILL_READING{
    "The Mac is still reading your chats. Try again in a moment.",
    "Mac 仍在读取你的对话。请稍后再试。",
    "Mac はまだチャットを読み込んでいます。しばらくしてからもう一度お試しください。",
    "Mac이 아직 채팅을 읽고 있습니다. 잠시 후 다시 시도하세요."};

// The refusal sent when the requested images exceed what can be sent to the phone.
inline constexpr i18n::TextEntry T_IMAGES_TOO_BIG{
    "These images are too big to show on the phone.",
    "这些图片太大，无法在手机上显示。",
    "これらの画像は大きすぎてスマートフォンに表示できません。",
    "이 이미지들은 너무 커서 휴대폰에 표시할 수 없습니다."};
// The refusal sent when a project is archived while an agent is still working in it.
inline constexpr i18n::TextEntry T_PROJECT_BUSY{
    "An agent is working in this project. Archive it when it's done.",
    "有代理正在这个项目中工作。等它完成后再归档。",
    "エージェントがこのプロジェクトで作業中です。終わってからアーカイブしてください。",
    "에이전트가 이 프로젝트에서 작업 중입니다. 끝난 후 보관하세요."};
// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_CANT_FORK{
    "{agent} chats can't be forked yet.",
    "{agent} 对话暂时还不能复制。",
    "{agent} のチャットはまだ複製できません。",
    "{agent} 채팅은 아직 복제할 수 없습니다."};
// An agent's refusal of a fork whose source moved on meanwhile (code "busy").
inline constexpr i18n::TextEntry T_FORK_MOVED_ON{
    "The chat moved on while it was being forked. Try again.",
    "复制期间对话有了新的进展。请再试一次。",
    "複製中にチャットが進みました。もう一度お試しください。",
    "복제하는 동안 채팅이 진행되었습니다. 다시 시도하세요."};

// Every handler takes its arguments by reference, so the arguments must stay alive until the
// returned task finishes.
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
