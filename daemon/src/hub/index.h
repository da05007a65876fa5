#pragma once
// The chat index and the workspace services as the phone's methods reach them.
//
// No agent lists its chats in this build, so the index is empty: no chat and no
// project is found, the project list is empty, and the archive only forgets.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/model.h"
#include "hub/snapshot.h"
#include "hub/store_time.h"
#include "json/value.h"
#include "lib/phone_error.h"
#include "runtime/runtime.h"

namespace tovix::hub {

inline constexpr std::string_view kArchivedChatsFile = "archived.json";
inline constexpr std::string_view kArchivedProjectsFile = "archived-projects.json";

inline constexpr i18n::TextEntry T_PROJECT_GONE{
    "This project isn't on the Mac's list anymore.",
    "这个项目已不在 Mac 的列表中。",
    "このプロジェクトはもう Mac のリストにありません。",
    "이 프로젝트는 더 이상 Mac의 목록에 없습니다."};
// {error}: the system's error text.
inline constexpr i18n::TextEntry T_ARCHIVE_NOT_SAVED{
    "Couldn't save the archive: {error}",
    "无法保存归档：{error}",
    "アーカイブを保存できませんでした: {error}",
    "보관함을 저장할 수 없습니다: {error}"};
inline constexpr i18n::TextEntry T_FOLDERS_UNAVAILABLE{
    "The folder picker isn't available on this Mac yet.",
    "这台 Mac 上还不能选择文件夹。",
    "この Mac ではまだフォルダを選べません。",
    "이 Mac에서는 아직 폴더를 선택할 수 없습니다."};

// The current index of all chats of all agents. No agent lists its chats in
// this build, so the index the daemon keeps is empty until one is stored.
struct HubIndex {
  std::vector<ChatSummary> chats;
  // Chat ids that lie in the folders of two agents.
  std::unordered_set<std::string> ambiguous_ids;
  // Chats that their agents report open on the Mac, with the holder byte.
  std::unordered_map<std::string, std::uint8_t> open_on_mac;
};

// The index as last stored (never null); the mutex is held only for the copy.
std::shared_ptr<const HubIndex> current_hub_index();
// Replaces the index.
void store_hub_index(std::shared_ptr<const HubIndex> index);
// The chat id lies in the folders of two agents.
bool is_ambiguous_chat(const ChatSummary& chat);
// The chat is among those the agents report open on the Mac.
bool is_open_on_mac(const ChatSummary& chat);
// Fills the chat's live fields from the turn engine's maps: its run state when
// the chat-state map has one. (`index` and `store_times` are what the index's
// in-use-on-Mac rule reads once agents report their chats.)
void apply_live_state(ChatSummary& chat, const HubIndex& index,
                      const std::map<std::string, std::string>& states,
                      const std::map<std::string, StoreTime>& store_times);

// The chat with this id in the current index, or none. Blocking.
std::optional<ChatSummary> find_chat(std::string_view chat_id);
// find_chat on the blocking pool.
runtime::Task<std::optional<ChatSummary>> fetch_chat(std::string chat_id);
// The chat as a turn needs it, with its open-on-Mac facts fresh; none when the
// index doesn't know it. Until the index asks the agents, the plain lookup.
runtime::Task<std::optional<ChatSummary>> fetch_chat_for_turn(std::string chat_id);
// Whether the phone may start a chat in `folder`: the path of a listed project or
// the "projectPath" of a listed chat (never "chats"), or an existing folder inside
// the home folder ($HOME) that isn't under ~/Library and has no hidden component
// (links resolved first). Blocking.
bool is_folder_for_new_chat(std::string_view folder);
// The next index read rescans the agents' files.
void request_hub_rescan();

// The list_projects answer: {"etag", "unchanged": true} when the phone's etag is
// current, else the whole list {"etag", "projects"}.
json::Value chat_list_changes(const HubSnapshot& snapshot, const std::optional<std::string>& etag,
                              bool diff);
// The project listed under this path, or its "not on the list" refusal.
std::expected<Project, core::PhoneError> find_listed_project(std::string_view path);

// The folder picker.
std::expected<json::Value, core::PhoneError> list_home_folders(
    const std::optional<std::string>& path);
std::expected<json::Value, core::PhoneError> create_home_folder(
    const std::optional<std::string>& parent, const std::optional<std::string>& name);

// Archives: id -> archive time in ms. A missing or unreadable file is empty.
std::map<std::string, std::int64_t> load_id_set(std::string_view file);
// Whether an archive entry made at `archived_at` (ms) still holds, given the newest
// activity (ms) of what it archives: it stops holding once the activity is more
// than 5,000 ms after the archive time. No archive of this build is still
// settling, so nothing else keeps it.
bool is_archived(std::string_view key, std::int64_t archived_at, bool has_activity,
                 std::int64_t last_activity);
// Removes the id (an absent one is no error) and rewrites the file.
std::expected<void, core::PhoneError> unarchive_id(std::string_view file, std::string_view id);
// unarchive for the phone: removes the chat id from the chats' archive.
std::expected<void, core::PhoneError> unarchive_from_phone(std::string_view chat_id);

}  // namespace tovix::hub
