#pragma once
// Archives: the daemon's own record of the chats and projects the phone put
// away. Nothing is deleted; an archived chat or project only leaves the list.
//
// Files, in the home folder, both one compact JSON object {key: archive time in
// ms} written whole through write_home_file:
//   "archived.json"           chat id      -> archive time
//   "archived-projects.json"  project path -> archive time
// They are read anew on every use and read leniently: a missing or broken file
// (not an object, a value that isn't an integer, text after the object) reads
// as empty, so a damaged file unarchives everything rather than stopping the
// list; the next archive request overwrites it.
//
// An archive holds while nobody works on what it archived: activity more than
// 5,000 ms after the archive time brings it back by itself, and the index (for
// chats) or the snapshot (for projects) drops the stale entry.
//
// Settling: archiving a chat whose live session is still being closed would
// undo itself through the session's last writes. Such an archive "settles":
// while it does, `is_archived` keeps it whatever the activity; once the chat's
// store was quiet (or watched 10 times, 300 ms apart), the archive time moves to
// that moment.
//
// Locks: `archive_lock` (one process-wide mutex) is taken around every
// read-change-write of either file, never while another lock is held. The
// settling map has its own mutex, taken alone for one change or one test.
// Every function may be called from any thread; the synchronous ones block on
// file I/O and belong on the blocking pool. The coroutines resume on the
// caller's executor.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/project.h"
#include "model/archived.h"
#include "model/model.h"
#include "i18n/text.h"
#include "lib/phone_error.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tovix::hub {

// {error}: the system's error text.
inline constexpr i18n::TextEntry T_ARCHIVE_NOT_SAVED{
    "Couldn't save the archive: {error}",
    "无法保存归档：{error}",
    "アーカイブを保存できませんでした: {error}",
    "보관함을 저장할 수 없습니다: {error}"};
// {app}: the agent's app.
inline constexpr i18n::TextEntry T_ARCHIVED_IN_APP{
    "This chat is archived in {app}. Unarchive it there.",
    "这个对话已在 {app} 中归档。请在那里取消归档。",
    "このチャットは {app} でアーカイブされています。そちらでアーカイブを解除してください。",
    "이 채팅은 {app}에서 보관되었습니다. 그곳에서 보관을 해제하세요."};
inline constexpr i18n::TextEntry T_ARCHIVE_IN_APP{
    "Archive this chat in {app}.",
    "请在 {app} 中归档这个对话。",
    "このチャットは {app} でアーカイブしてください。",
    "이 채팅은 {app}에서 보관하세요."};
// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_ARCHIVE_WHEN_DONE{
    "{agent} is working in this chat. Archive it when it's done.",
    "{agent} 正在这个对话中工作。等它完成后再归档。",
    "{agent} がこのチャットで作業中です。終わってからアーカイブしてください。",
    "{agent}이(가) 이 채팅에서 작업 중입니다. 끝난 후 보관하세요."};
inline constexpr i18n::TextEntry T_PROJECT_GONE{
    "This project isn't on the Mac's list anymore.",
    "这个项目已不在 Mac 的列表中。",
    "このプロジェクトはもう Mac のリストにありません。",
    "이 프로젝트는 더 이상 Mac의 목록에 없습니다."};

// Drop the entries (key, archive time) of "archived.json" / "archived-projects.json"
// that came back by themselves. An entry is removed only while it still has that
// archive time, so an archive made again in the meantime stays. Failures are
// dropped: the next scan tries again.
void unarchive_chats(const std::vector<StaleArchive>& stale);
void prune_archived_projects(const std::vector<StaleArchive>& stale);

// A chat whose live session is being closed when its archive is made.
struct ArchiveSettle {
  std::string chat_id;
  // The task closing the session; awaited, its result dropped. May be empty.
  runtime::JoinHandle<void> closing;
  std::string store_path;  // the chat's store file; empty: none
};

// Archives `key` in `file` at now_ms (a new time replaces an older one) and
// asks the index to rescan. With settles, the key settles on a task of its own
// (spawned on the caller's executor) until the stores are quiet. A failed write
// answers "Couldn't save the archive: {error}" ("unknown"); the rescan and the
// settling go on as if it had been written.
runtime::Task<std::expected<void, core::PhoneError>> archive_id(std::string file, std::string key,
                                                                std::vector<ArchiveSettle> settles);
// Removes `key` from `file` (an absent key is no error) and rewrites the file;
// does not ask for a rescan. Blocking.
std::expected<void, core::PhoneError> unarchive_id(std::string_view file, std::string_view key);

// Why the phone may not archive the chat: a desktop-app chat ("read_only"), a
// chat its agent works in ("busy"); none otherwise.
std::optional<core::PhoneError> archive_refusal(const model::ChatSummary& chat);
// unarchive for the phone: a chat its desktop app archived is refused
// ("read_only"); otherwise (also for an unknown id) the id leaves
// "archived.json", the index rescans and "[archive] unarchived {}" is logged.
runtime::Task<std::expected<void, core::PhoneError>> unarchive_from_phone(std::string chat_id);
// The project listed under `path` (archived projects included), or "This
// project isn't on the Mac's list anymore." ("unknown_chat"). Blocking.
std::expected<model::Project, core::PhoneError> find_listed_project(std::string_view path);

// The settling of one archive made at `archived_at`: awaits each close, watches
// each store until it is quiet, then moves the archive time to now when it is
// still `archived_at` and none of the chats is live in the daemon again.
runtime::Task<void> settle_archive(std::string file, std::string key, std::int64_t archived_at,
                                   std::vector<ArchiveSettle> settles);

// How often a settling store is looked at (10 looks at most). Tests shorten it.
std::chrono::milliseconds settle_poll_interval();
void set_settle_poll_interval(std::chrono::milliseconds interval);

}  // namespace tovix::hub
