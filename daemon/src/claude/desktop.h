#pragma once
// The Claude desktop app's own session records: for each Claude Code chat the
// app runs, a small JSON file under its application-support folder with what
// the transcript lacks (the app's title, whether it is archived there, the
// model and effort chosen there, the origin folder of a worktree chat). Read
// only; the daemon never writes the app's files.
//
// Two app folders may exist under "$HOME/Library/Application Support":
// "Claude" and "Claude-3p". The one in use is the app of the desktop process
// that started last (from the live session files and the processes' program
// files), else the one whose records changed last.
//
// Records are read through one process-wide cache (path -> file time, size and
// parsed record) whose mutex is held for a whole load, reads included, so
// concurrent listings serialise on it; it is pruned to the current file list
// on every load and emptied when it would pass 10,000 entries. Nothing here
// reports an error: anything unreadable only drops that item. All block (file
// system); run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::json {
template <class T>
class Record;
}  // namespace tovix::json

namespace tovix::claude {

// One desktop-app session record. Every key is optional; a present key of the
// wrong type (a negative, fractional or exponent number in the times, null in
// "isArchived") makes the whole file unreadable.
struct RawSession {
  std::optional<std::string> cli_session_id;  // the Claude Code session id: the chat's id and transcript name
  std::optional<std::string> cwd;             // the folder the chat runs in
  std::optional<std::string> origin_cwd;      // the folder it was started from (worktree chats)
  std::optional<std::string> title;           // as the app shows it
  bool is_archived = false;                   // archived in the app
  std::optional<std::uint64_t> created_at;    // ms since the epoch
  std::optional<std::uint64_t> last_activity_at;
  std::optional<std::string> model;
  std::optional<std::string> effort;

  static const json::Record<RawSession>& json_record();
  bool operator==(const RawSession&) const = default;
};

// The whole file as one record (only white space may follow); none otherwise.
std::optional<RawSession> parse_raw_session(std::string_view text);

// The sessions folder ("claude-code-sessions") of the app folder in use; a path
// even when neither app is installed.
std::filesystem::path desktop_sessions_dir();
// The newest modification time (ms) of an app folder's record files, their
// folders and its "config.json"; none when none is known.
std::optional<std::int64_t> app_folder_activity(const std::filesystem::path& app_folder);
// The record files: "local_*.json" in the group folders of the account folders
// (only the account of "config.json"'s "lastKnownAccountUuid" when that names
// a folder), in listing order.
std::vector<std::filesystem::path> desktop_session_files(const std::filesystem::path& sessions_folder);
// The records of the files in order; unreadable files are left out.
std::vector<RawSession> load_desktop_sessions(const std::vector<std::filesystem::path>& paths);
// A current record has this id as its "cliSessionId".
bool is_desktop_session_chat(std::string_view chat_id);

}  // namespace tovix::claude
