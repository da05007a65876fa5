#pragma once
// The chat index and the workspace services as the phone's methods reach them.
//
// No agent lists its chats in this build, so the index is empty: no chat and no
// project is found, the project list is empty, and the archive only forgets.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hub/model.h"
#include "hub/snapshot.h"
#include "json/value.h"
#include "p2p/phone_error.h"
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

// The chat with this id in the current index, or none. Blocking.
std::optional<ChatSummary> find_chat(std::string_view chat_id);
// find_chat on the blocking pool.
runtime::Task<std::optional<ChatSummary>> fetch_chat(std::string chat_id);
// The next index read rescans the agents' files.
void request_hub_rescan();

// The list_projects answer: {"etag", "unchanged": true} when the phone's etag is
// current, else the whole list {"etag", "projects"}.
json::Value chat_list_changes(const HubSnapshot& snapshot, const std::optional<std::string>& etag,
                              bool diff);
// The project listed under this path, or its "not on the list" refusal.
std::expected<Project, p2p::PhoneError> find_listed_project(std::string_view path);

// The folder picker.
std::expected<json::Value, p2p::PhoneError> list_home_folders(const std::optional<std::string>& path);
std::expected<json::Value, p2p::PhoneError> create_home_folder(const std::optional<std::string>& parent,
                                                               const std::optional<std::string>& name);

// Archives: id -> archive time in ms. A missing or unreadable file is empty.
std::map<std::string, std::int64_t> load_id_set(std::string_view file);
// Whether an archive entry made at `archived_at` (ms) still holds, given the newest
// activity (ms) of what it archives: it stops holding once the activity is more
// than 5,000 ms after the archive time. No archive of this build is still
// settling, so nothing else keeps it.
bool is_archived(std::string_view key, std::int64_t archived_at, bool has_activity,
                 std::int64_t last_activity);
// Removes the id (an absent one is no error) and rewrites the file.
std::expected<void, p2p::PhoneError> unarchive_id(std::string_view file, std::string_view id);
// unarchive for the phone: removes the chat id from the chats' archive.
std::expected<void, p2p::PhoneError> unarchive_from_phone(std::string_view chat_id);

}  // namespace tovix::hub
