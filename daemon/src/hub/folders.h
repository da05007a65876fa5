#pragma once
// The home folder picker: list the sub-folders of a folder under the user's
// home folder (marking which are projects of the hub list) and create a new
// one. Both are confined to $HOME: nothing outside it, nothing under ~/Library
// (in any letter case: the Mac's file system ignores case) and nothing hidden
// (a path component that begins with ".") is listed, opened or created.
//
// macOS may hold a folder read behind a privacy prompt, so a listing runs on a
// thread of its own and the caller waits at most 5 s for it; a folder whose
// listing thread is still running is remembered (`slow_folder_listings`, behind
// its own mutex), and asking for it again answers the "slow" refusal at once.
//
// Folders are created with mkdirat under the parent opened component by
// component from the home folder with O_NOFOLLOW, so a link swapped in after
// the checks can't move the new folder outside $HOME.
//
// Errors are `PhoneError`s with the code "unknown". Blocking: call on the
// blocking pool; any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/text.h"
#include "json/value.h"
#include "lib/phone_error.h"

namespace tovix::hub {

inline constexpr i18n::TextEntry T_NO_HOME{
    "The Mac's home folder can't be found.",
    "找不到 Mac 的主文件夹。",
    "Mac のホームフォルダが見つかりません。",
    "Mac의 홈 폴더를 찾을 수 없습니다."};
inline constexpr i18n::TextEntry T_FOLDER_GONE{
    "This folder isn't on the Mac anymore.",
    "这个文件夹已不在 Mac 上。",
    "このフォルダはもう Mac にありません。",
    "이 폴더는 더 이상 Mac에 없습니다."};
inline constexpr i18n::TextEntry T_OUTSIDE_HOME{
    "Tovix can only open folders in your home folder.",
    "Tovix 只能打开你主文件夹中的文件夹。",
    "Tovix はホームフォルダ内のフォルダしか開けません。",
    "Tovix는 홈 폴더 안의 폴더만 열 수 있습니다."};
inline constexpr i18n::TextEntry T_FOLDER_SLOW{
    "The Mac didn't open this folder in time. macOS may be asking on the Mac whether Tovix may open it: answer "
    "there, or allow it in System Settings → Privacy & Security → Files and Folders, then try again.",
    "Mac 没有及时打开这个文件夹。macOS 可能正在 Mac 上询问是否允许 Tovix 打开它：请在那里回答，或在“系统设置”→“隐私与安全性”→“文件和文件夹”中允许，然后再试一次。",
    "Mac がこのフォルダを時間内に開けませんでした。macOS が Mac 上で Tovix に開くことを許可するか尋ねている可能性があります。そちらで答えるか、システム設定 → プライバシーとセキュリティ → ファイルとフォルダで許可してから、もう一度お試しください。",
    "Mac이 이 폴더를 제때 열지 못했습니다. macOS가 Mac에서 Tovix가 이 폴더를 열어도 되는지 묻고 있을 수 있습니다. 그곳에서 답하거나 시스템 설정 → 개인정보 보호 및 보안 → 파일 및 폴더에서 허용한 다음 다시 시도하세요."};
inline constexpr i18n::TextEntry T_FOLDER_NOT_ALLOWED{
    "The Mac didn't let Tovix read this folder. Allow it on the Mac in System Settings → Privacy & Security → "
    "Files and Folders.",
    "Mac 不允许 Tovix 读取这个文件夹。请在 Mac 的“系统设置”→“隐私与安全性”→“文件和文件夹”中允许。",
    "Mac が Tovix にこのフォルダの読み取りを許可しませんでした。Mac のシステム設定 → プライバシーとセキュリティ → ファイルとフォルダで許可してください。",
    "Mac이 Tovix가 이 폴더를 읽도록 허용하지 않았습니다. Mac의 시스템 설정 → 개인정보 보호 및 보안 → 파일 및 폴더에서 허용하세요."};
// {error}: the system's error text.
inline constexpr i18n::TextEntry T_FOLDER_UNREADABLE{
    "This folder can't be read: {error}",
    "无法读取这个文件夹：{error}",
    "このフォルダを読み取れません: {error}",
    "이 폴더를 읽을 수 없습니다: {error}"};
inline constexpr i18n::TextEntry T_BAD_FOLDER_NAME{
    "Use a folder name without slashes, colons or a dot at the start.",
    "请使用不含斜杠、冒号且不以点开头的文件夹名称。",
    "スラッシュやコロンを含まず、先頭がドットでないフォルダ名を使ってください。",
    "슬래시나 콜론이 없고 점으로 시작하지 않는 폴더 이름을 사용하세요."};
inline constexpr i18n::TextEntry T_FOLDER_NAME_CONTROL{
    "Use a folder name without control characters or line breaks.",
    "请使用不含控制字符或换行符的文件夹名称。",
    "制御文字や改行を含まないフォルダ名を使ってください。",
    "제어 문자나 줄 바꿈이 없는 폴더 이름을 사용하세요."};
inline constexpr i18n::TextEntry T_FOLDER_EXISTS{
    "A folder with this name already exists.",
    "同名的文件夹已存在。",
    "この名前のフォルダはすでにあります。",
    "이 이름의 폴더가 이미 있습니다."};

// At most this many sub-folders go to the phone.
inline constexpr std::size_t kMaxListedFolders = 1'000;

// {"folders": [{"isProject", "name", "path"}...], "isProject", "name", "parent",
// "path", "truncated"} for the folder (none: the home folder).
std::expected<json::Value, core::PhoneError> list_home_folders(const std::optional<std::string>& path);
// Creates parent/name (none: the home folder) and answers {"path"} with its
// canonical path; logs "[folders] created {}". A name holding a control
// character (a line break, an escape, U+007F to U+009F) is refused with
// T_FOLDER_NAME_CONTROL: such a name would end up in terminals and log lines.
std::expected<json::Value, core::PhoneError> create_home_folder(const std::optional<std::string>& parent,
                                                                const std::optional<std::string>& name);

// The canonical folder a phone path names, when it is a visible folder under
// the canonical home folder (none or empty: the home folder). A path holding a
// NUL names no folder (the system would cut it short there): T_FOLDER_GONE.
std::expected<std::string, core::PhoneError> resolve_home_path(const std::optional<std::string>& path);
// `path` is `home` or lies under it, not under Library, with no hidden component.
bool is_visible_home_path(std::string_view path, std::string_view home);
// The phone may start a chat in this folder: it is exactly its own canonical
// form, a directory, and visible under the home folder.
bool is_pickable_folder(std::string_view path);

// Tests: how long a listing is waited for, and a call made on the listing
// thread before it reads (none: nothing), to stand in for a blocked read.
struct FolderPickerLimits {
  std::chrono::milliseconds wait{5'000};
  std::function<void(const std::filesystem::path&)> before_read;
};
void set_folder_picker_limits(FolderPickerLimits limits);

}  // namespace tovix::hub
